"""Children forked while the module works (os.fork, and the fork start method of multiprocessing, Python 3.12's
default on Linux): a child starts with no call running, no thread of the module's and Python's own SIGINT handling,
so it computes, takes a Ctrl-C, and computes again. Once the module's calls have ended, the process has its threads
back soon after, and forks without Python's warning about threads. Each case runs in a child interpreter, which
forks in turn."""
import textwrap

import pytest

from child_process import finish, start_child

FORKING_CHILD = textwrap.dedent("""
    import multiprocessing, os, signal, subprocess, sys, threading, time
    import numpy as np
    import lumenwarp as lw

    rng = np.random.default_rng(1)
    small, long = rng.normal(size=(9, 8)), rng.normal(size=(32, 31))  # microseconds, seconds

    def call(matrix):
        try:
            lw.sub_permanents_fl(matrix)
            return "completed"
        except KeyboardInterrupt:
            return "stopped"

    def compute_ctrl_c_compute(_=None):
        # A fork pool's workers take signals as their parent does; the Ctrl-C comes from a thread of this child.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        before = call(small)
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        interrupted = call(long)
        after = [call(small) for _ in range(3)]
        return " ".join([before, interrupted, *after])

    def stopped_probs_svd():
        # A Ctrl-C from another process stops a large probs_svd, whose maps are then freed in the background.
        q, _ = np.linalg.qr(rng.normal(size=(18, 18)) + 1j * rng.normal(size=(18, 18)))
        slos = lw.SLOS()
        slos.set_unitary(q)
        subprocess.Popen(["sh", "-c", f"sleep 0.5; kill -INT {os.getpid()}"])
        try:
            lw.StrongSimulator(slos).probs_svd(lw.SVDistribution(lw.FockState([1] * 9 + [0] * 9)))
            return "probs_svd completed"
        except KeyboardInterrupt:
            return "probs_svd stopped"

    how, when = sys.argv[1], sys.argv[2]
    if when == "during a call":
        threading.Thread(target=lambda: [lw.sub_permanents_fl(long) for _ in range(100)], daemon=True).start()
        time.sleep(0.3)
    else:
        print(stopped_probs_svd(), flush=True)
    if how == "os.fork":
        child = os.fork()
        if child == 0:
            signal.alarm(60)
            threads_at_fork = len(os.listdir("/proc/self/task"))  # nothing started while forking
            print(threads_at_fork, compute_ctrl_c_compute(), flush=True)
            os._exit(0)
        print("exit", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), flush=True)
    else:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            for outcome in pool.map(compute_ctrl_c_compute, range(2), chunksize=1):
                print(outcome, flush=True)
        print("exit 0", flush=True)
""")

EXPECTED = "completed stopped completed completed completed"


@pytest.mark.parametrize("when", ["during a call", "after a stopped probs_svd"])
@pytest.mark.parametrize("how", ["os.fork", "fork pool"])
def test_a_forked_child_computes_takes_a_ctrl_c_and_computes_again(how, when):
    child = start_child(FORKING_CHILD, how, when)
    lines, err = finish(child, 120)
    outcomes = ["1 " + EXPECTED] if how == "os.fork" else [EXPECTED] * 2
    svd_line = ["probs_svd stopped"] if when != "during a call" else []
    assert (lines, child.returncode) == (svd_line + outcomes + ["exit 0"], 0), err


THREADS_BACK_CHILD = textwrap.dedent("""
    import os, time, warnings
    os.environ["OPENBLAS_NUM_THREADS"] = "1"  # numpy's own threads would hide the module's
    import numpy as np
    import lumenwarp as lw
    from interruptible_calls import NAMES, entry_point

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    for name in NAMES:  # on 2 threads: the samplers, the optimizer and the permanents start tasks
        call, _ = entry_point(name)
        for _ in range(3):
            call()
    lw.estimate_permanent_fl(np.ones((8, 8)), 200000)
    # A large probs_svd stopped by its callback: its maps are freed in the background.
    started = time.monotonic()
    call, _ = entry_point("StrongSimulator.probs_svd(svd)", long=True,
                          progress=lambda value, message: time.monotonic() - started > 0.1)
    try:
        call()
    except KeyboardInterrupt:
        pass
    ended = time.monotonic()
    while threads() != before and time.monotonic() - ended < 5:
        time.sleep(0.01)
    print("threads", before, threads(), flush=True)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")  # Python warns when a process with more than one thread forks
        child = os.fork()
        if child == 0:
            os._exit(0)
    print("forked, exit", os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]), [str(w.message) for w in warned])
""")


def test_once_the_calls_end_the_process_has_its_threads_back_and_forks_without_a_warning():
    child = start_child(THREADS_BACK_CHILD)
    lines, err = finish(child, 120)
    assert (lines, child.returncode) == (["threads 1 1", "forked, exit 0 []"], 0), err
