"""The interpreter exits while daemon threads are inside the module's calls, in child interpreters: the process
ends with the interpreter's own status (0, nothing on stderr) wherever the exit meets them, as it does for
pure-Python daemon threads. The exit meets them in the process's first numpy conversion, which used to give
the interpreter lock up and take it back inside a destructor (abort, status 134); in a progress callable that
gives the lock up; after a sub-interpreter, isolated or legacy, refused the module (a legacy one used to take it),
which used to make every numpy conversion such a point; and anywhere at all, in every back-end, simulator and
function of the module."""
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from child_process import finish, start_child

CHILD = textwrap.dedent("""
    import builtins, random, sys, threading, time
    import numpy as np
    import lumenwarp as lw
    from circuit_wire import rectangular_template

    meeting, name, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
    random.seed(seed)
    lw.Config.compute_max_thread_count = 2
    there = threading.Event()  # set where a daemon thread stands for the exit to meet it

    def meet_the_exit():
        # The exit then ends this thread when it next takes the lock back, as soon as the interpreter finalizes.
        there.set()
        for _ in range(400):
            time.sleep(0.0005)

    def unitary(rng, m):
        q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
        return q * (np.diag(r) / abs(np.diag(r)))

    def progress(value, message):
        if meeting == "progress callable":
            meet_the_exit()
        else:
            time.sleep(0.001)  # gives the lock up
        return False

    def call_of(name):
        # Everything is built, and every matrix converted, on the calling thread.
        rng = np.random.default_rng(seed)
        family, _, detail = name.partition(":")
        if family in ("SLOS", "SLOS_V2", "SLOS_V3", "SLAP"):
            backend, matrix, state = getattr(lw, family)(), unitary(rng, 8), lw.FockState([1] * 4 + [0] * 4)
            def call():
                backend.set_unitary(matrix)
                backend.set_input_state(state)
                backend.all_probabilities()
            return call
        if family == "StrongSimulator":
            backend = getattr(lw, detail.removesuffix("+progress").removesuffix("+source"))()
            backend.set_unitary(unitary(rng, 10))
            strong = lw.StrongSimulator(backend)
            if detail.endswith("+progress"):
                strong.progress_callback, strong.callback_interval = progress, 0.0
            if "+source" in detail:
                source = lw.Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.9)
                state = lw.FockState([1] * 3 + [0] * 7)
                return lambda: strong.probs_svd(source, state)
            # Two inputs: the run reports progress between them.
            inputs = [lw.StateVector(lw.FockState(counts)) for counts in ([1] * 5 + [0] * 5, [0] * 5 + [1] * 5)]
            svd = lw.SVDistribution({inputs[0]: 0.5, inputs[1]: 0.5})
            return lambda: strong.probs_svd(svd)
        if family in ("Clifford2017", "SamplingSimulator"):
            clifford = lw.Clifford2017()
            clifford.set_unitary(unitary(rng, 12))
            state = lw.FockState([1] * 6 + [0] * 6)
            clifford.set_input_state(state)
            if family == "Clifford2017":
                return lambda: clifford.samples(300)
            sampling = lw.SamplingSimulator(clifford)
            if detail.endswith("+progress"):
                sampling.progress_callback, sampling.callback_interval = progress, 0.0
            if detail.startswith("source"):
                source = lw.Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.9)
                return lambda: sampling.samples(source, state, 300, None)
            svd = lw.SVDistribution(state)
            return lambda: sampling.samples(svd, 300, None)
        if family == "CircuitOptimizer":
            optimizer = lw.CircuitOptimizer(unitary(rng, 4), rectangular_template(4), random_seed=1)
            return lambda: optimizer.optimize(1)
        real = rng.normal(size=(12, 12))
        if family.startswith("sub_permanents"):
            matrix = np.vstack([real, real[:1]])
            matrix = matrix if family.endswith("fl") else matrix + 1j * matrix
            return lambda: getattr(lw, family)(matrix)
        matrix = {"permanent_in": rng.integers(-3, 4, size=(12, 12)), "permanent_fl": real,
                  "permanent_cx": real + 1j * real, "estimate_permanent_fl": real,
                  "estimate_permanent_cx": real + 0j}[family]
        extra = {"permanent_cx": ("glynn",), "estimate_permanent_fl": (2000,), "estimate_permanent_cx": (2000,)}
        return lambda: getattr(lw, family)(matrix, *extra.get(family, ()))

    if meeting == "first conversion":
        # A daemon thread that imports the module of numpy's C interface is in the process's first numpy
        # conversion, which looks the interface up: the import gives the lock up there for the exit to meet it.
        import_module = builtins.__import__
        def import_and_wait(module, *args, **kwargs):
            if module.endswith("core.multiarray") and threading.current_thread() is not threading.main_thread():
                meet_the_exit()
            return import_module(module, *args, **kwargs)
        builtins.__import__ = import_and_wait
    started = False
    if meeting.startswith("after a refused"):
        import _xxsubinterpreters as interpreters
        refusing = interpreters.create(isolated="legacy" not in meeting)
        try:
            interpreters.run_string(refusing, "import lumenwarp")
        except interpreters.RunFailedError:
            pass
        interpreters.destroy(refusing)
        lw.SLOS().set_unitary(np.eye(2))  # a conversion on the main thread first

    def loop():
        global started
        call = call_of(name)
        while True:
            started = True
            call()

    for _ in range(2):
        threading.Thread(target=loop, daemon=True).start()
    if meeting in ("first conversion", "progress callable"):
        print("met" if there.wait(0.3) else "missed", flush=True)
    elif meeting.startswith("after a refused"):
        while not started:  # takes the lock whenever a daemon thread gives it up
            pass
    else:
        time.sleep(random.uniform(0.0, 0.2))
""")

BACKENDS = ["SLOS", "SLOS_V2", "SLOS_V3", "SLAP"]
FUNCTIONS = ["permanent_in", "permanent_fl", "permanent_cx", "estimate_permanent_fl", "estimate_permanent_cx",
             "sub_permanents_fl", "sub_permanents_cx"]
CALLS = (BACKENDS + [f"StrongSimulator:{backend}{progress}" for backend in BACKENDS for progress in ("", "+progress")]
         + ["StrongSimulator:SLOS+source+progress", "Clifford2017", "SamplingSimulator:svd",
            "SamplingSimulator:svd+progress", "SamplingSimulator:source+progress", "CircuitOptimizer"] + FUNCTIONS)

# (where the exit meets the daemon threads, the calls they loop over, runs of each)
MEETINGS = [
    ("first conversion", BACKENDS + ["StrongSimulator:SLOS", "Clifford2017", "SamplingSimulator:svd",
                                     "CircuitOptimizer", "permanent_fl", "sub_permanents_cx"], 2),
    ("progress callable", [name for name in CALLS if name.endswith("+progress")], 2),
    ("after a refused sub-interpreter", ["SLOS", "permanent_cx"], 8),
    ("after a refused legacy sub-interpreter", ["SLOS", "permanent_fl", "permanent_cx"], 10),
    ("anywhere", CALLS, 2),
]
CASES = [(meeting, name) for meeting, names, _ in MEETINGS for name in names]


def exit_of(run):
    meeting, name, seed = run
    child = start_child(CHILD, meeting, name, seed)
    lines, err = finish(child, 60)
    return child.returncode, err[-500:], lines


@pytest.fixture(scope="module")
def exits():
    runs = [(meeting, name, seed) for meeting, names, count in MEETINGS for name in names for seed in range(count)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(exit_of, runs))
    found = {}
    for (meeting, name, _), outcome in zip(runs, outcomes):
        found.setdefault((meeting, name), []).append(outcome)
    return found


@pytest.mark.parametrize("meeting, name", CASES)
def test_the_interpreter_exits_with_its_own_status_wherever_it_meets_a_daemon_thread(exits, meeting, name):
    outcomes = exits[meeting, name]
    assert [(status, err) for status, err, _ in outcomes] == [(0, "")] * len(outcomes), outcomes
    if meeting == "progress callable":  # the exit met a thread inside the callable
        assert [lines for _, _, lines in outcomes] == [["met"]] * len(outcomes)
