"""Ctrl-C during the interruptible calls, in child interpreters: a SIGINT ends an optimization at once, and one
that arrives during a call that then returns is handed on to the disposition from before the call, never lost."""
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from child_process import child_environment


def start_child(script, *args):
    """A child interpreter running `script` with the built module and the test helpers on its path."""
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_environment())


def finish(child, timeout):
    """The child's remaining output lines and its stderr; a child still running after `timeout` is killed.

    Read through the pipes' own buffers, which may already hold lines after those read one by one."""
    note = ""
    try:
        child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        note = f"\n(killed after {timeout} s)"
    return child.stdout.read().splitlines(), child.stderr.read() + note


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
    import numpy as np
    import lumenwarp as lw
    from circuit_wire import rectangular_template

    entry, runs = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(1)
    q, _ = np.linalg.qr(rng.normal(size=(6, 6)) + 1j * rng.normal(size=(6, 6)))
    state = lw.FockState([1, 1, 1, 0, 0, 0])
    source = lw.Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.9)
    lw.Config.compute_max_thread_count = 2
    clifford = lw.Clifford2017()
    clifford.set_unitary(q)
    clifford.set_input_state(state)
    slos = lw.SLOS()
    slos.set_unitary(q)
    sampling, strong = lw.SamplingSimulator(clifford), lw.StrongSimulator(slos)
    svd = lw.SVDistribution(state)
    target, _ = np.linalg.qr(rng.normal(size=(3, 3)) + 1j * rng.normal(size=(3, 3)))
    optimizer = lw.CircuitOptimizer(target, rectangular_template(3), random_seed=1)
    guess = list(rng.uniform(0, 6.28, size=9))
    real, cplx = rng.normal(size=(12, 11)), rng.normal(size=(12, 11)) + 1j * rng.normal(size=(12, 11))
    call = {
        "Clifford2017.sample": clifford.sample,
        "Clifford2017.samples": lambda: clifford.samples(100),
        "SamplingSimulator.samples(svd)": lambda: sampling.samples(svd, 100, None),
        "SamplingSimulator.samples(source)": lambda: sampling.samples(source, state, 100, None),
        "StrongSimulator.probs_svd(svd)": lambda: strong.probs_svd(svd),
        "StrongSimulator.probs_svd(source)": lambda: strong.probs_svd(source, state),
        "CircuitOptimizer.optimize(max_trials)": lambda: optimizer.optimize(1),
        "CircuitOptimizer.optimize(first_guess)": lambda: optimizer.optimize(guess),
        "sub_permanents_fl": lambda: lw.sub_permanents_fl(real),
        "sub_permanents_cx": lambda: lw.sub_permanents_cx(cplx),
    }[entry]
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

ENTRY_POINTS = ["Clifford2017.sample", "Clifford2017.samples", "SamplingSimulator.samples(svd)",
                "SamplingSimulator.samples(source)", "StrongSimulator.probs_svd(svd)",
                "StrongSimulator.probs_svd(source)", "CircuitOptimizer.optimize(max_trials)",
                "CircuitOptimizer.optimize(first_guess)", "sub_permanents_fl", "sub_permanents_cx"]


def drive_loop(entry, outcome):
    """Sends a SIGINT about 1 s into each run of the child's loop; records the delays until KeyboardInterrupt."""
    child = start_child(LOOP_CHILD, entry, RUNS)
    delays = []
    try:
        for _ in range(RUNS):
            if child.stdout.readline().strip() != "ready":
                break
            time.sleep(1.0)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            words = child.stdout.readline().split()
            delays.append(float(words[1]) - sent if words[:1] == ["raised"] else " ".join(words) or "no output")
        lines, err = finish(child, 30)
    finally:
        if child.poll() is None:
            child.kill()
    outcome[entry] = (delays, lines, err)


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
# The disposition from before the call decides what a handed-on SIGINT does; a caller's stop is no SIGINT.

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
    def progress(value, message):  # the second report asks for a stop, by Ctrl-C or by returning True
        reports.append(value)
        if len(reports) == 2 and stop == "ctrl-c":
            os.kill(os.getpid(), signal.SIGINT)
        return len(reports) == 2 and stop == "callback"
    sim.progress_callback = progress
    sim.callback_interval = 0.01
    received = []
    handler = {"record": lambda number, frame: received.append(number), "ignore": signal.SIG_IGN,
               "default": signal.SIG_DFL}[disposition]
    signal.signal(signal.SIGINT, handler)
    print("ready", flush=True)
    try:
        samples = sim.samples(svd, 2_000_000_000, None)
        print("returned", 0 < len(samples) < 2_000_000_000, flush=True)
    except KeyboardInterrupt as interrupt:
        print("interrupted", str(interrupt), flush=True)
    for _ in range(1000):  # bytecode enough for a pending signal to be handled
        pass
    print("received", len(received), signal.getsignal(signal.SIGINT) is handler, flush=True)
""")


@pytest.mark.parametrize("disposition, stop, lines, returncode", [
    # The signal reaches the handler from before the call once, right after the call returned what it drew.
    ("record", "ctrl-c", ["ready", "returned True", "received 1 True"], 0),
    # A stop asked by the progress callback is no Ctrl-C: nothing is handed on.
    ("record", "callback", ["ready", "returned True", "received 0 True"], 0),
    # An ignored SIGINT stays ignored.
    ("ignore", "ctrl-c", ["ready", "returned True", "received 0 True"], 0),
    # The default disposition ends the process, as a Ctrl-C right after the call would.
    ("default", "ctrl-c", ["ready"], -signal.SIGINT),
])
def test_a_handed_on_sigint_meets_the_disposition_from_before_the_call(disposition, stop, lines, returncode):
    child = start_child(DISPOSITION_CHILD, disposition, stop)
    output, err = finish(child, 60)
    assert (output, child.returncode) == (lines, returncode), err
