"""Ctrl-C and interruptible calls on other threads, in child interpreters: the main thread raises KeyboardInterrupt
at once wherever it waits, a SIGINT disposition set during a worker's calls is kept, and daemon threads inside the
module's calls let the interpreter exit as it does without the module."""
import os
import signal
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from child_process import delay_until_raised, finish, finish_reading, interrupt_each_run, line_reader, start_child
from interruptible_calls import NAMES as ENTRY_POINTS

RUNS = 5


# ----------------------------------------------------------------------------------------------------------
# A worker thread loops over an interruptible entry point while the main thread waits: a Ctrl-C stops the
# worker's call and raises KeyboardInterrupt in the main thread at once, as it does without the module.

WORKER_CHILD = textwrap.dedent("""
    import sys, threading, time
    from interruptible_calls import entry_point

    entry, wait, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    call, _ = entry_point(entry)
    call()
    for run in range(runs):
        stop, finished = threading.Event(), threading.Event()
        def work():
            while not stop.is_set():
                try:
                    call()
                except KeyboardInterrupt:  # the worker's own call stopped too
                    pass
            finished.set()
        worker = threading.Thread(target=work)
        worker.start()
        print("ready", flush=True)
        try:
            if wait == "join":
                worker.join()
            else:
                time.sleep(30)
            print("waited on", flush=True)
        except KeyboardInterrupt:
            print("raised", time.monotonic(), flush=True)
        stop.set()
        finished.wait()  # Thread.join, once interrupted, no longer waits
""")

BUSY_LOOP = "while True: pass"


def drive_worker(entry, wait, cores=None):
    """Sends a SIGINT 0.3 s into each run; the delays until the main thread raised (or what it did instead)."""
    child = start_child(WORKER_CHILD, entry, wait, RUNS, cores=cores)
    next_line = line_reader(child.stdout)
    try:
        # A main thread that did not hear the signal waits on: its answer is given up after 10 s.
        answers = interrupt_each_run(child, next_line, RUNS, pause=0.3, answer_timeout=10)
    finally:
        lines, err = finish_reading(child, next_line, 30)
    return [delay_until_raised(sent, words) for sent, words in answers], lines, err


WORKER_CASES = [(entry, wait, "idle") for wait in ("join", "sleep") for entry in ENTRY_POINTS] + \
               [(entry, "join", "busy") for entry in ENTRY_POINTS]


@pytest.fixture(scope="module")
def worker_outcomes():
    """Every case at once: the idle ones on all cores but the first two, the busy ones two at a time on the first
    two, beside two busy loops on the same cores."""
    cores = sorted(os.sched_getaffinity(0))
    busy_cores = set(cores[:2])
    idle_cores = set(cores[2:]) or None
    idle = [case for case in WORKER_CASES if case[2] == "idle"]
    busy = [case for case in WORKER_CASES if case[2] == "busy"]
    loops = [start_child(BUSY_LOOP, cores=busy_cores) for _ in range(2)]
    try:
        with ThreadPoolExecutor(max_workers=6) as idle_pool, ThreadPoolExecutor(max_workers=2) as busy_pool:
            idle_runs = idle_pool.map(lambda case: drive_worker(case[0], case[1], idle_cores), idle)
            busy_runs = busy_pool.map(lambda case: drive_worker(case[0], case[1], busy_cores), busy)
            outcomes = dict(zip(idle, idle_runs))
            outcomes.update(zip(busy, busy_runs))
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    return outcomes


@pytest.mark.parametrize("entry, wait, load", WORKER_CASES)
def test_ctrl_c_reaches_the_main_thread_while_a_worker_computes(worker_outcomes, entry, wait, load):
    delays, lines, err = worker_outcomes[entry, wait, load]
    assert len(delays) == RUNS, (delays, err)
    # Milliseconds in practice; a signal that only the worker's call heard leaves the main thread waiting.
    assert all(isinstance(delay, float) and delay < 2.0 for delay in delays), (delays, err)
    assert lines == [] and err == "", err


# ----------------------------------------------------------------------------------------------------------
# A call that starts on one thread never clears a stop that a call running on another has not seen yet.

OVERLAPPING_CHILD = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    import lumenwarp as lw

    rng = np.random.default_rng(1)
    long_matrix, short_matrix = rng.normal(size=(36, 35)), rng.normal(size=(9, 8))  # minutes, microseconds
    for run in range(int(sys.argv[1])):
        ended, done, stop = {}, threading.Event(), threading.Event()
        def long_call():
            try:
                lw.sub_permanents_fl(long_matrix)
            except KeyboardInterrupt:
                ended["long"] = time.monotonic()
            done.set()
        def short_calls():
            while not stop.is_set():
                try:
                    lw.sub_permanents_fl(short_matrix)
                except KeyboardInterrupt:
                    pass
        threads = [threading.Thread(target=long_call, daemon=True), threading.Thread(target=short_calls)]
        for thread in threads:
            thread.start()
        print("ready", flush=True)
        try:  # Thread.join, interrupted, would count the long call as ended
            done.wait(10)
        except KeyboardInterrupt:
            done.wait(10)
        stop.set()
        threads[1].join()
        print("long call stopped", ended.get("long", "never"), flush=True)
""")


def test_a_call_starting_on_another_thread_leaves_the_stop_to_a_running_call():
    child = start_child(OVERLAPPING_CHILD, RUNS)
    next_line = line_reader(child.stdout)
    answers = interrupt_each_run(child, next_line, RUNS, pause=0.3, answer_timeout=30)
    delays = [float(words[-1]) - sent if words and words[-1] != "never" else words[-1:] for sent, words in answers]
    lines, err = finish_reading(child, next_line, 30)
    assert len(delays) == RUNS and all(isinstance(delay, float) and delay < 2.0 for delay in delays), (delays, err)


# ----------------------------------------------------------------------------------------------------------
# A SIGINT disposition that the main thread sets while workers compute without the interpreter lock stays when
# their calls end.

DISPOSITION_SET_DURING_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import lumenwarp as lw

    matrix = np.random.default_rng(1).normal(size=(14, 13))
    end = time.monotonic() + 1.0
    def work():
        while time.monotonic() < end:
            lw.sub_permanents_fl(matrix)
    workers = [threading.Thread(target=work) for _ in range(2)]
    for worker in workers:
        worker.start()
    time.sleep(0.3)
    received = []
    handler = {"ignore": signal.SIG_IGN, "default": signal.SIG_DFL,
               "record": lambda number, frame: received.append(number)}[sys.argv[1]]
    signal.signal(signal.SIGINT, handler)
    for worker in workers:
        worker.join()
    print("calls ended", flush=True)
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(1000):  # bytecode enough for a pending signal to be handled
        pass
    print("received", len(received), signal.getsignal(signal.SIGINT) is handler, flush=True)
""")


@pytest.mark.parametrize("disposition, lines, returncode", [
    ("ignore", ["calls ended", "received 0 True"], 0),
    ("record", ["calls ended", "received 1 True"], 0),
    ("default", ["calls ended"], -signal.SIGINT),
])
def test_a_disposition_set_during_a_workers_calls_is_kept(disposition, lines, returncode):
    child = start_child(DISPOSITION_SET_DURING_CHILD, disposition)
    output, err = finish(child, 60)
    assert (output, child.returncode, err) == (lines, returncode, ""), err


# ----------------------------------------------------------------------------------------------------------
# The interpreter exits while a daemon thread is inside a call that runs without the interpreter lock, starts
# tasks, or calls a progress callback that gives the lock up: the process ends as it does without the module. So
# it does after a sub-interpreter has come and gone, which turns off the interpreter's own check of which thread
# holds its lock.

DAEMON_CHILD = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    import lumenwarp as lw
    from interruptible_calls import entry_point

    name, after_sub_interpreter = sys.argv[1], sys.argv[2] == "True"
    if after_sub_interpreter:
        import _xxsubinterpreters as interpreters
        interpreters.destroy(interpreters.create())
    rng = np.random.default_rng(1)
    real = rng.normal(size=(14, 14))
    integer = rng.integers(-3, 4, size=(14, 14))
    def progress(value, message):
        time.sleep(0.001)  # gives the interpreter lock up
        return False
    calls = {
        "permanent_in": lambda: lw.permanent_in(integer),
        "permanent_fl": lambda: lw.permanent_fl(real),
        "permanent_cx": lambda: lw.permanent_cx(real + 1j * real, "glynn"),
        "estimate_permanent_fl": lambda: lw.estimate_permanent_fl(real, 20000),
        "estimate_permanent_cx": lambda: lw.estimate_permanent_cx(real + 0j, 20000),
    }
    call = calls[name] if name in calls else entry_point(name, long=True, progress=progress)[0]
    threading.Thread(target=lambda: [call() for _ in iter(int, 1)], daemon=True).start()
    time.sleep(0.3)
""")

DAEMON_CALLS = ["permanent_in", "permanent_fl", "permanent_cx", "estimate_permanent_fl", "estimate_permanent_cx",
                "sub_permanents_fl", "sub_permanents_cx", "Clifford2017.samples", "SamplingSimulator.samples(source)",
                "StrongSimulator.probs_svd(source)", "CircuitOptimizer.optimize(max_trials)"]


# The calls whose progress callbacks the interpreter's exit can end inside, also after a sub-interpreter.
DAEMON_CASES = [(name, False) for name in DAEMON_CALLS] + \
               [(name, True) for name in ["SamplingSimulator.samples(source)", "StrongSimulator.probs_svd(source)"]]


def exit_with_daemon(case):
    child = start_child(DAEMON_CHILD, *case)
    lines, err = finish(child, 60)
    return child.returncode, err[-500:]


@pytest.fixture(scope="module")
def daemon_exits():
    cases = [case for case in DAEMON_CASES for _ in range(RUNS)]
    with ThreadPoolExecutor(max_workers=6) as pool:
        exits = list(pool.map(exit_with_daemon, cases))
    return {case: [exit for run, exit in zip(cases, exits) if run == case] for case in DAEMON_CASES}


@pytest.mark.parametrize("name, after_sub_interpreter", DAEMON_CASES)
def test_the_interpreter_exits_while_a_daemon_thread_is_inside_a_call(daemon_exits, name, after_sub_interpreter):
    assert daemon_exits[name, after_sub_interpreter] == [(0, "")] * RUNS


# ----------------------------------------------------------------------------------------------------------
# A Ctrl-C stops the calls running at that moment and none that starts after it, while other threads keep
# calling and the main thread catches the KeyboardInterrupt and goes on (as a REPL or a notebook kernel does).

KEEP_CALLING_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import lumenwarp as lw

    thread_count, handler = int(sys.argv[1]), sys.argv[2]
    matrix = np.random.default_rng(1).normal(size=(17, 16))
    stop = threading.Event()
    calls = [[] for _ in range(thread_count)]  # (monotonic time at the call, completed)
    def keep_calling(own):
        while not stop.is_set():
            started = time.monotonic()
            try:
                lw.sub_permanents_fl(matrix)
                own.append((started, True))
            except KeyboardInterrupt:
                own.append((started, False))
    workers = [threading.Thread(target=keep_calling, args=(own,)) for own in calls]
    for worker in workers:
        worker.start()
    if handler == "quiet":
        signal.signal(signal.SIGINT, lambda number, frame: None)
    time.sleep(0.3)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)
    except KeyboardInterrupt:
        pass
    handled = time.monotonic()
    time.sleep(1.5)
    stop.set()
    for worker in workers:
        worker.join()
    for own in calls:
        later = [completed for started, completed in own if started > handled]
        print(sum(later), len(later) - sum(later), sum(not completed for _, completed in own))
""")


@pytest.mark.parametrize("thread_count", [2, 3])
@pytest.mark.parametrize("handler", ["python", "quiet"])
def test_a_ctrl_c_stops_no_call_that_starts_after_it(thread_count, handler):
    child = start_child(KEEP_CALLING_CHILD, thread_count, handler)
    lines, err = finish(child, 60)
    assert child.returncode == 0 and len(lines) == thread_count, err
    for line in lines:
        completed_after, stopped_after, stopped_in_all = map(int, line.split())
        assert completed_after > 0 and stopped_after == 0, lines
        assert stopped_in_all <= 1, lines  # the call running at the Ctrl-C, at most


# ----------------------------------------------------------------------------------------------------------
# A progress callback's stop ends its own sampler and reaches no call of another thread.

CALLBACK_STOP_CHILD = textwrap.dedent("""
    import threading, time
    import numpy as np
    import lumenwarp as lw
    from interruptible_calls import _clifford

    rng = np.random.default_rng(1)
    simulator = lw.SamplingSimulator(_clifford(rng, 3, 6))
    svd = lw.SVDistribution(lw.FockState([1, 1, 1, 0, 0, 0]))
    matrix = rng.normal(size=(17, 16))
    stop, counts = threading.Event(), {"completed": 0, "stopped": 0}
    def keep_calling():
        while not stop.is_set():
            try:
                lw.sub_permanents_fl(matrix)
                counts["completed"] += 1
            except KeyboardInterrupt:
                counts["stopped"] += 1
    other = threading.Thread(target=keep_calling)
    other.start()
    simulator.callback_interval = 0.02
    for run in range(3):
        started = time.monotonic()
        simulator.progress_callback = lambda progress, message: time.monotonic() - started > 0.2
        try:
            simulator.samples(svd, 10**9, None)
        except KeyboardInterrupt:
            pass
        time.sleep(0.1)
    stop.set()
    other.join()
    print(counts["completed"], counts["stopped"])
""")


def test_a_callback_stop_reaches_no_call_of_another_thread():
    child = start_child(CALLBACK_STOP_CHILD)
    lines, err = finish(child, 60)
    assert child.returncode == 0 and len(lines) == 1, err
    completed, stopped = map(int, lines[0].split())
    assert completed > 0 and stopped == 0, lines


# ----------------------------------------------------------------------------------------------------------
# A handler that the main thread sets while a worker's call runs takes the Ctrl-C that follows, and the call
# still hears it; an ignored SIGINT stays ignored.

HANDLER_SET_DURING_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import lumenwarp as lw

    matrix = np.random.default_rng(1).normal(size=(30, 29))  # about a second of work, more on a busy machine
    outcome = {}
    def work():
        try:
            lw.sub_permanents_fl(matrix)
            outcome["worker"] = "completed"
        except KeyboardInterrupt:
            outcome["worker"] = "stopped"
    worker = threading.Thread(target=work)
    worker.start()
    time.sleep(0.1)
    heard = []
    def quiet(number, frame):
        heard.append(number)
    def raising(number, frame):
        raise RuntimeError("mine")
    handler = {"python": signal.default_int_handler, "raising": raising, "quiet": quiet,
               "ignore": signal.SIG_IGN}[sys.argv[1]]
    signal.signal(signal.SIGINT, handler)
    time.sleep(0.2)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        worker.join()
    except BaseException as exception:
        outcome["main"] = type(exception).__name__
        worker.join()
    print(outcome.get("main", "-"), outcome["worker"], len(heard))
""")


@pytest.mark.parametrize("handler, line", [
    ("python", "KeyboardInterrupt stopped 0"),
    ("raising", "RuntimeError stopped 0"),
    ("quiet", "- stopped 1"),
    ("ignore", "- completed 0"),
])
def test_a_handler_set_during_a_workers_call_lets_it_hear_ctrl_c(handler, line):
    child = start_child(HANDLER_SET_DURING_CHILD, handler)
    lines, err = finish(child, 60)
    assert (lines, child.returncode) == ([line], 0), err


# ----------------------------------------------------------------------------------------------------------
# The module's watcher thread, which runs while calls do, blocks every signal: a SIGINT sent to the process is
# taken by a thread that acts on it, never by the watcher.

WATCHER_MASK_CHILD = textwrap.dedent("""
    import os, signal, threading, time
    import numpy as np
    import lumenwarp as lw

    def blocked_by_name():
        found = {}
        for task in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{task}/status") as status:
                fields = dict(line.split(":", 1) for line in status.read().splitlines())
            mask = int(fields["SigBlk"], 16)
            found[fields["Name"].strip()] = {number for number in range(1, 65) if mask >> (number - 1) & 1}
        return found

    matrix = np.random.default_rng(1).normal(size=(31, 30))  # seconds
    def work():
        try:
            lw.sub_permanents_fl(matrix)
        except KeyboardInterrupt:
            pass
    worker = threading.Thread(target=work)
    worker.start()
    time.sleep(0.3)
    masks = blocked_by_name()
    try:
        os.kill(os.getpid(), signal.SIGINT)
        worker.join()
    except KeyboardInterrupt:
        worker.join()
    # Every signal a thread can block: all but SIGKILL, SIGSTOP and those the C library keeps for itself.
    blockable = set(range(1, 65)) - {signal.SIGKILL, signal.SIGSTOP} - set(range(32, signal.SIGRTMIN))
    watcher = masks.get("lumenwarp watch")
    print("no watcher" if watcher is None else sorted(blockable - watcher), flush=True)
""")


def test_the_watcher_thread_blocks_every_signal():
    child = start_child(WATCHER_MASK_CHILD)
    lines, err = finish(child, 60)
    assert (lines, child.returncode) == (["[]"], 0), err
