"""Ctrl-C during the interruptible calls on the main thread, in child interpreters: a SIGINT ends an optimization
at once, reaches Python's handler exactly once whether the call returns or raises, and stops nothing where SIGINT is
ignored."""
import signal
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from child_process import (child_environment, delay_until_raised, finish, finish_reading, interrupt_each_run,
                           line_reader, start_child)
from interruptible_calls import NAMES as ENTRY_POINTS


# ----------------------------------------------------------------------------------------------------------
# The optimizer: no trial starts after a Ctrl-C, the running ones stop at their next evaluation.

OPTIMIZER_CHILD = textwrap.dedent("""
    import os, sys, time
    import lumenwarp as lw
    from circuit_wire import decode, rectangular_template, unitary
    from test_circuit_optimizer import fidelity, reachable_target

    lw.Config.compute_max_thread_count = 6
    target = reachable_target(20, 5)
    optimizer = lw.CircuitOptimizer(target, rectangular_template(20), random_seed=1)
    optimizer.set_threshold(-1.0)  # never reached: the trials run on until the Ctrl-C
    # The first interruptible call starts the one thread that the module keeps (it watches the SIGINT
    # disposition while calls run): counted before the optimization's own threads.
    lw.sub_permanents_fl(target.real[:3, :2].copy())
    threads_before = len(os.listdir("/proc/self/task"))
    print("ready", flush=True)
    try:
        optimizer.optimize(int(sys.argv[1]))
        print("returned", flush=True)
    except KeyboardInterrupt as stop:
        print("interrupted", time.monotonic(), str(stop), flush=True)
    except RuntimeError as error:
        print("failed", time.monotonic(), str(error), flush=True)
    print("threads left", len(os.listdir("/proc/self/task")) - threads_before, flush=True)
    # The same object fits as usual afterwards (to a looser threshold, which takes a fraction of a second).
    optimizer.set_threshold(1e-3)
    result = unitary(decode(optimizer.optimize(2)))
    print("fits again", optimizer.fidelity >= 1 - 1e-3, abs(fidelity(target, result) - optimizer.fidelity) < 1e-9,
          flush=True)
""")


@pytest.mark.parametrize("trials", [100000, 4])
def test_ctrl_c_ends_an_optimization_at_once(trials):
    # Many trials: launching every remaining one, each stopping at its first evaluation, used to take minutes.
    # Four trials on six threads: the interrupted descents used to end as "No trial converged.".
    child = start_child(OPTIMIZER_CHILD, trials)
    assert child.stdout.readline().strip() == "ready", finish(child, 10)[1]
    time.sleep(1.0)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    lines, err = finish(child, 120)
    assert len(lines) == 3, err
    outcome, at, message = lines[0].split(maxsplit=2)
    assert (outcome, message) == ("interrupted", "Process interrupted by user."), err
    assert float(at) - sent < 2.0  # milliseconds in practice; generous for a loaded machine
    assert lines[1:] == ["threads left 0", "fits again True True"]


# ----------------------------------------------------------------------------------------------------------
# A SIGINT is never lost: loops of short calls of every interruptible entry point, the usual shape of a
# parameter sweep, raise KeyboardInterrupt at once whether the signal came during a call or between two.

RUNS = 5

LOOP_CHILD = textwrap.dedent("""
    import signal, sys, time
    from interruptible_calls import entry_point

    entry, runs = sys.argv[1], int(sys.argv[2])
    call, _ = entry_point(entry)
    call()
    for run in range(runs):
        print("ready", flush=True)
        started = time.monotonic()
        try:
            while time.monotonic() - started < 5.0:
                call()
            print("ran on", flush=True)
        except KeyboardInterrupt:
            print("raised", time.monotonic(), flush=True)
    # Between calls, Ctrl-C is Python's own.
    try:
        signal.raise_signal(signal.SIGINT)
        print("plain ctrl-c ignored", flush=True)
    except KeyboardInterrupt:
        print("plain ctrl-c raises", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
""")


def drive_loop(entry, outcome):
    """Sends a SIGINT about 1 s into each run of the child's loop; records the delays until KeyboardInterrupt."""
    child = start_child(LOOP_CHILD, entry, RUNS)
    next_line = line_reader(child.stdout)
    try:
        answers = interrupt_each_run(child, next_line, RUNS, pause=1.0, answer_timeout=30)
    finally:
        lines, err = finish_reading(child, next_line, 30)
    outcome[entry] = ([delay_until_raised(sent, words) for sent, words in answers], lines, err)


@pytest.fixture(scope="module")
def loop_outcomes():
    # The entry points run at the same time, one child each, to keep the wall time to a few seconds.
    outcome = {}
    drivers = [threading.Thread(target=drive_loop, args=(entry, outcome)) for entry in ENTRY_POINTS]
    for driver in drivers:
        driver.start()
    for driver in drivers:
        driver.join()
    return outcome


@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_ctrl_c_in_a_loop_of_short_calls_always_raises(loop_outcomes, entry):
    delays, lines, err = loop_outcomes[entry]
    assert len(delays) == RUNS, (delays, err)
    # A lost signal shows as "ran on"; a delivered one raises within milliseconds (generous bound for CI).
    assert all(isinstance(delay, float) and delay < 1.0 for delay in delays), (delays, err)
    assert lines == ["plain ctrl-c raises True"], err


# ----------------------------------------------------------------------------------------------------------
# A SIGINT reaches Python's handler once, when it comes; the call stops, and what the handler does decides the
# outcome: its exception, or the call's own (a sampler stopped between samples returns them).

HANDLER_CHILD = textwrap.dedent("""
    import signal, sys
    import numpy as np
    import lumenwarp as lw

    call_name, handler_name = sys.argv[1], sys.argv[2]
    lw.Config.compute_max_thread_count = 2
    if call_name == "sub_permanents_fl":
        matrix = np.random.default_rng(1).normal(size=(31, 30))  # about 2 s without the interpreter lock
        call, complete = (lambda: lw.sub_permanents_fl(matrix)), (lambda values: len(values) == 31)
    else:  # two photons: the runners always stop between two samples
        clifford = lw.Clifford2017()
        clifford.set_unitary(np.fft.fft(np.eye(4)) / 2)
        clifford.set_input_state(lw.FockState([1, 1, 0, 0]))
        call, complete = (lambda: clifford.samples(10_000_000)), (lambda samples: len(samples) == 10_000_000)
    received = []
    def record(number, frame):
        received.append(number)
    def refuse(number, frame):
        received.append(number)
        raise ValueError("refused")
    handler = {"default": signal.default_int_handler, "record": record, "raise": refuse,
               "ignore": signal.SIG_IGN}[handler_name]
    signal.signal(signal.SIGINT, handler)
    print("ready", flush=True)
    try:
        print("returned", "complete" if complete(call()) else "partial", flush=True)
    except (KeyboardInterrupt, ValueError) as stop:
        print("raised", type(stop).__name__, repr(str(stop)), flush=True)
    for _ in range(1000):  # bytecode enough for a pending signal to be handled
        pass
    print("received", len(received), signal.getsignal(signal.SIGINT) is handler, flush=True)
""")

STOPPED = "raised KeyboardInterrupt 'Process interrupted by user.'"


@pytest.mark.parametrize("call, handler, outcome, received", [
    # Python's default handler: one KeyboardInterrupt, with the module's message, also where the call returned.
    ("sub_permanents_fl", "default", STOPPED, 0),
    ("Clifford2017.samples", "default", STOPPED, 0),
    # A handler that raises: its exception is the call's outcome.
    ("sub_permanents_fl", "raise", "raised ValueError 'refused'", 1),
    # A handler that does not raise: the call still stops; a sampler returns what it drew.
    ("sub_permanents_fl", "record", STOPPED, 1),
    ("Clifford2017.samples", "record", "returned partial", 1),
    # An ignored SIGINT neither stops nor shortens the call.
    ("sub_permanents_fl", "ignore", "returned complete", 0),
    ("Clifford2017.samples", "ignore", "returned complete", 0),
])
def test_a_sigint_during_a_call_reaches_the_python_handler_once(call, handler, outcome, received):
    child = start_child(HANDLER_CHILD, call, handler)
    assert child.stdout.readline().strip() == "ready", finish(child, 10)[1]
    time.sleep(0.5)
    child.send_signal(signal.SIGINT)
    lines, err = finish(child, 60)
    assert lines == [outcome, f"received {received} True"], err


# ----------------------------------------------------------------------------------------------------------
# The same for a sampler, whose progress callback presses Ctrl-C; a caller's stop is no SIGINT.

DISPOSITION_CHILD = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    import lumenwarp as lw

    disposition, stop = sys.argv[1], sys.argv[2]
    lw.Config.compute_max_thread_count = 2
    q, _ = np.linalg.qr(np.random.default_rng(1).normal(size=(8, 8)) + 0j)
    clifford = lw.Clifford2017()
    clifford.set_unitary(q)
    sim = lw.SamplingSimulator(clifford)
    svd = lw.SVDistribution(lw.FockState([1, 1] + [0] * 6))  # two photons: the workers stop between samples
    reports = []
    def progress(value, message):  # the second report presses Ctrl-C; a stop is asked at the second or fourth
        reports.append(value)
        if len(reports) == 2 and stop == "ctrl-c":
            os.kill(os.getpid(), signal.SIGINT)
        return len(reports) == (2 if stop == "callback" else 4)
    sim.progress_callback = progress
    sim.callback_interval = 0.01
    received = []
    handler = {"record": lambda number, frame: received.append(number), "ignore": signal.SIG_IGN,
               "default": signal.SIG_DFL}[disposition]
    signal.signal(signal.SIGINT, handler)
    print("ready", flush=True)
    try:
        samples = sim.samples(svd, 2_000_000_000, None)
        # The count of reports before the last one, which reports the end at 1.0.
        print("returned", 0 < len(samples) < 2_000_000_000, "after report", len(reports) - 1, flush=True)
    except KeyboardInterrupt as interrupt:
        print("interrupted", str(interrupt), flush=True)
    for _ in range(1000):  # bytecode enough for a pending signal to be handled
        pass
    print("received", len(received), signal.getsignal(signal.SIGINT) is handler, flush=True)
""")


@pytest.mark.parametrize("disposition, stop, lines, returncode", [
    # The handler hears the signal once; the call stops at once and returns what it drew.
    ("record", "ctrl-c", ["ready", "returned True after report 2", "received 1 True"], 0),
    # A stop asked by the progress callback is no Ctrl-C: the handler hears nothing.
    ("record", "callback", ["ready", "returned True after report 2", "received 0 True"], 0),
    # An ignored SIGINT stays ignored: the call runs on until the callback stops it.
    ("ignore", "ctrl-c", ["ready", "returned True after report 4", "received 0 True"], 0),
    # The default disposition ends the process, as it does without the module.
    ("default", "ctrl-c", ["ready"], -signal.SIGINT),
])
def test_the_disposition_in_place_decides_what_a_sigint_does(disposition, stop, lines, returncode):
    child = start_child(DISPOSITION_CHILD, disposition, stop)
    output, err = finish(child, 60)
    assert (output, child.returncode) == (lines, returncode), err


# ----------------------------------------------------------------------------------------------------------
# With SIGINT ignored (set by the program, or inherited, as by the background jobs of a shell script), Ctrl-C
# neither stops nor shortens any interruptible call.

IGNORED_CHILD = textwrap.dedent("""
    import signal, sys, time
    if sys.argv[2] == "set":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    from interruptible_calls import entry_point

    call, complete = entry_point(sys.argv[1], long=True)
    call()
    print("ready", signal.getsignal(signal.SIGINT) is signal.SIG_IGN, flush=True)
    calls = incomplete = 0
    try:
        started = time.monotonic()
        while time.monotonic() - started < 2.0:
            incomplete += not complete(call())
            calls += 1
        print("incomplete", incomplete, "of", "some" if calls > 0 else "none", flush=True)
    except KeyboardInterrupt as stop:
        print("raised", repr(str(stop)), flush=True)
    print("still ignored", signal.getsignal(signal.SIGINT) is signal.SIG_IGN, flush=True)
""")


def run_ignoring(entry, how):
    """Three SIGINTs to a child that calls `entry` in a loop for 2 s with SIGINT ignored; its output lines."""
    ignore_at_start = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if how == "inherited" else None
    child = subprocess.Popen([sys.executable, "-c", IGNORED_CHILD, entry, how], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_environment(), preexec_fn=ignore_at_start)
    first = child.stdout.readline().strip()
    for _ in range(3):
        time.sleep(0.4)
        child.send_signal(signal.SIGINT)
    lines, err = finish(child, 60)
    return [first] + lines, err


IGNORED_CASES = [(entry, "set") for entry in ENTRY_POINTS] + [("Clifford2017.samples", "inherited"),
                                                              ("sub_permanents_cx", "inherited")]


@pytest.fixture(scope="module")
def ignored_outcomes():
    with ThreadPoolExecutor(max_workers=6) as pool:
        return dict(zip(IGNORED_CASES, pool.map(lambda case: run_ignoring(*case), IGNORED_CASES)))


@pytest.mark.parametrize("entry, how", IGNORED_CASES)
def test_an_ignored_sigint_stays_ignored(ignored_outcomes, entry, how):
    lines, err = ignored_outcomes[entry, how]
    assert lines == ["ready True", "incomplete 0 of some", "still ignored True"], err


# ----------------------------------------------------------------------------------------------------------
# A stopped sampler returns the samples it drew, also when the stop reaches its runners inside a draw (three
# photons or more, nearly always with several threads): by its progress callback, or by a Ctrl-C under a SIGINT
# handler that does not raise.

STOPPED_SAMPLER_CHILD = textwrap.dedent("""
    import os, signal, subprocess, sys, time
    import numpy as np
    import lumenwarp as lw

    kind, photons, threads, stop = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    modes = 2 * photons
    lw.Config.compute_max_thread_count = threads
    q, _ = np.linalg.qr(np.random.default_rng(photons).normal(size=(modes, modes)) + 0j)
    clifford = lw.Clifford2017()
    clifford.set_unitary(q)
    state = lw.FockState([1] * photons + [0] * (modes - photons))
    clifford.set_input_state(state)
    # The back-end called without a progress callback must be able to hold every sample asked for: 50 million
    # (800 MB of result, barely touched before the stop) are seconds of work on every core.
    wanted = 50_000_000 if kind == "Clifford2017.samples" else 2_000_000_000
    if kind == "Clifford2017.samples":
        call = lambda: clifford.samples(wanted)
    else:  # the perfect path hands the run to the back-end; a herald sends it to the simulator's workers
        sim = lw.SamplingSimulator(clifford)
        if kind == "SamplingSimulator.samples(heralded)":
            sim.heralds = {modes - 1: 0}
        svd = lw.SVDistribution(state)
        call = lambda: sim.samples(svd, wanted, None)
        started = []
        def stop_after_a_while(progress, message):
            started.append(time.monotonic())
            return stop == "callback" and started[-1] - started[0] > 0.2
        sim.progress_callback, sim.callback_interval = stop_after_a_while, 0.01
    received = []
    signal.signal(signal.SIGINT, lambda number, frame: received.append(number))
    if stop == "ctrl-c":  # from another process: the call holds the interpreter lock
        subprocess.Popen(["sh", "-c", f"sleep 0.2; kill -INT {os.getpid()}"])
    try:
        samples = call()
        print("returned", 0 < len(samples) < wanted, all(s.n == photons for s in samples), flush=True)
    except KeyboardInterrupt as interrupt:
        print("raised", repr(str(interrupt)), flush=True)
    for _ in range(1000):  # bytecode enough for a pending signal to be handled
        pass
    print("received", len(received), flush=True)
""")

STOPPED_SAMPLER_CASES = [(kind, photons, threads, stop)
                         for kind, stops in [("Clifford2017.samples", ["ctrl-c"]),
                                             ("SamplingSimulator.samples", ["callback", "ctrl-c"]),
                                             ("SamplingSimulator.samples(heralded)", ["callback", "ctrl-c"])]
                         for stop in stops for photons in (2, 3, 4) for threads in (1, 0)]


def run_stopped_sampler(case):
    kind, photons, threads, stop = case
    child = start_child(STOPPED_SAMPLER_CHILD, kind, photons, threads, stop)
    return finish(child, 60)


@pytest.fixture(scope="module")
def stopped_sampler_outcomes():
    with ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(STOPPED_SAMPLER_CASES, pool.map(run_stopped_sampler, STOPPED_SAMPLER_CASES)))


@pytest.mark.parametrize("kind, photons, threads, stop", STOPPED_SAMPLER_CASES)
def test_a_stopped_sampler_returns_the_samples_it_drew(stopped_sampler_outcomes, kind, photons, threads, stop):
    lines, err = stopped_sampler_outcomes[kind, photons, threads, stop]
    assert lines == ["returned True True", f"received {int(stop == 'ctrl-c')}"], err
