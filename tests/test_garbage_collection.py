"""Reference cycles through objects of the module are freed by Python's garbage collector: simulators holding
progress callables (a sampling back-end holds none of its simulators' callables), iterators and views holding
their containers. What is still in
use is never freed, a collection inside a callback leaves the running callable alone, an object cleared by the
collector works on without what it held, and a daemon thread that drops the last reference to a callable at
interpreter exit ends quietly."""
import gc
import textwrap
import tracemalloc
import weakref
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import lumenwarp as lw
from child_process import finish, run_isolated, start_child

HADAMARD = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
STATE = lw.FockState([1, 0])


def strong_simulator():
    backend = lw.SLOS_V2()
    backend.set_unitary(HADAMARD)
    return lw.StrongSimulator(backend)


def clifford():
    backend = lw.Clifford2017()
    backend.set_unitary(HADAMARD)
    return backend


def sampling_simulator(backend=None):
    return lw.SamplingSimulator(backend or clifford())


def run(simulator):
    """One run: a perfect sampling run for a sampling simulator (served by the back-end, with the simulator's
    callable), an exact distribution for a strong one."""
    if isinstance(simulator, lw.SamplingSimulator):
        return simulator.samples(lw.SVDistribution(STATE), 5, None)
    return simulator.probs_svd(lw.SVDistribution(STATE))


class Holder:
    """An object that holds a simulator (and maybe its back-end) and reports its progress, the ordinary way:
    `self.simulator.progress_callback = self.on_progress`."""

    def __init__(self, simulator, backend=None, runs=0, payload=0):
        self.payload = bytearray(payload)
        self.simulator = simulator
        if backend is not None:
            self.backend = backend
        self.simulator.progress_callback = self.on_progress
        for _ in range(runs):
            run(self.simulator)

    def on_progress(self, progress, message):
        return False


def lambda_over(simulator, runs=0):
    simulator.progress_callback = lambda progress, message, simulator=simulator: False
    for _ in range(runs):
        run(simulator)
    return simulator


class ReportingSimulator(lw.StrongSimulator):
    """A Python subclass whose callback is a bound method of its own."""

    def on_progress(self, progress, message):
        return False


def reporting_subclass():
    backend = lw.SLOS_V2()
    backend.set_unitary(HADAMARD)
    simulator = ReportingSimulator(backend)
    simulator.progress_callback = simulator.on_progress
    run(simulator)
    return simulator


def backend_with_a_lambda_over_itself():
    """A Clifford2017 that served a finished simulator's perfect run, whose callable closed over the back-end."""
    backend = clifford()
    simulator = sampling_simulator(backend)
    simulator.progress_callback = lambda progress, message, backend=backend: False
    run(simulator)
    return backend


def backend_left_with_a_callable():
    """A Clifford2017 held by an object whose method reported a finished simulator's perfect run on it."""
    backend = clifford()
    holder = Holder(sampling_simulator(backend), runs=1)
    holder.backend = backend
    del holder.simulator
    return holder


CYCLES = {
    "StrongSimulator, lambda over itself": lambda: lambda_over(strong_simulator()),
    "StrongSimulator, method of its holder": lambda: Holder(strong_simulator()),
    "StrongSimulator, method of its holder, after runs": lambda: Holder(strong_simulator(), runs=2),
    "StrongSimulator subclass, method of its own, after a run": reporting_subclass,
    "SamplingSimulator, lambda over itself": lambda: lambda_over(sampling_simulator()),
    "SamplingSimulator, lambda over itself, after a perfect run": lambda: lambda_over(sampling_simulator(), runs=1),
    "SamplingSimulator, method of its holder": lambda: Holder(sampling_simulator()),
    "SamplingSimulator, method of its holder, after perfect runs": lambda: Holder(sampling_simulator(), runs=2),
    "SamplingSimulator and back-end both held, after a perfect run":
        lambda: (lambda backend: Holder(sampling_simulator(backend), backend, runs=1))(clifford()),
    "Clifford2017, lambda over itself, kept from a finished simulator": backend_with_a_lambda_over_itself,
    "Clifford2017, method of its holder, kept from a finished simulator": backend_left_with_a_callable,
}


@pytest.mark.parametrize("name", CYCLES)
def test_a_cycle_through_a_held_callable_is_collected(name):
    gc.collect()
    cycle = CYCLES[name]()
    watched = [weakref.ref(cycle)] + [weakref.ref(value) for value in getattr(cycle, "__dict__", {}).values()
                                      if isinstance(value, (lw.StrongSimulator, lw.SamplingSimulator, lw.Clifford2017))]
    del cycle
    gc.collect()
    assert [ref() for ref in watched] == [None] * len(watched)
    assert gc.garbage == []


@pytest.mark.parametrize("make", [lambda: strong_simulator(), lambda: sampling_simulator()],
                         ids=["StrongSimulator", "SamplingSimulator"])
def test_a_thousand_simulators_on_cycles_leave_nothing_behind(make):
    # Each holder carries 16 KiB of its own: 16 MiB in all, all of which the collection gives back.
    count, payload = 1000, 16 * 1024
    gc.collect()
    tracemalloc.start()
    gc.disable()  # one collection, at the end
    try:
        before = tracemalloc.get_traced_memory()[0]
        holders = [weakref.ref(Holder(make(), runs=1, payload=payload)) for _ in range(count)]
        held = tracemalloc.get_traced_memory()[0] - before
        gc.collect()
        kept = tracemalloc.get_traced_memory()[0] - before
    finally:
        gc.enable()
        tracemalloc.stop()
    assert held > count * payload
    assert sum(ref() is not None for ref in holders) == 0
    assert kept < count * payload / 50, kept


def distribution():
    return lw.FSDistribution(STATE)


# (container class, its constructor's arguments, what an attribute of it keeps)
KEPT_IN_AN_ATTRIBUTE = {
    "iter(FSDistribution)": (lw.FSDistribution, (STATE,), iter),
    "FSDistribution.items()": (lw.FSDistribution, (STATE,), lambda c: c.items()),
    "iter(FSFunction)": (lw.FSFunction, ({STATE: 1.0},), iter),
    "SVDistribution.values()": (lw.SVDistribution, (lw.StateVector(STATE),), lambda c: c.values()),
    "iter(BSCount)": (lw.BSCount, ({STATE: 2},), iter),
    "BSCount.keys()": (lw.BSCount, ({STATE: 2},), lambda c: c.keys()),
    "BSCount.values()": (lw.BSCount, ({STATE: 2},), lambda c: c.values()),
    "iter(BSCount.items())": (lw.BSCount, ({STATE: 2},), lambda c: iter(c.items())),
    "iter(BSSamples)": (lw.BSSamples, ([STATE],), iter),
    "iter(Annotation)": (lw.Annotation, ("P:H",), iter),
    "iter(FSArray)": (lw.FSArray, (2, 1), iter),
}


@pytest.mark.parametrize("name", KEPT_IN_AN_ATTRIBUTE)
def test_an_iterator_or_view_kept_by_the_subclass_object_it_walks_is_collected(name):
    cls, arguments, keep = KEPT_IN_AN_ATTRIBUTE[name]
    subclass = type("Kept", (cls,), {})
    container = subclass(*arguments)
    container.kept = keep(container)
    watched = weakref.ref(container)
    del container
    gc.collect()
    assert watched() is None


# What the child scripts below sample with: a balanced beam splitter and one photon, a back-end made anew.
PERFECT_SAMPLING = """
    import numpy as np
    hadamard = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    state = FockState([1, 0])
    perfect = SVDistribution(state)

    def clifford():
        backend = Clifford2017()
        backend.set_unitary(hadamard)
        return backend
"""

STILL_IN_USE = PERFECT_SAMPLING + """
    import functools, gc, weakref

    class Holder:
        def __init__(self, simulator, backend=None):
            self.simulator, self.backend, self.reports = simulator, backend, []
            simulator.progress_callback = self.on_progress
        def on_progress(self, progress, message):
            self.reports.append(progress)
            return False

    # A forwarder read back from a simulator on a dropped cycle still reaches the callable.
    holder = Holder(StrongSimulator(SLOS()))
    forwarder, reports = holder.simulator.progress_callback, holder.reports
    del holder
    gc.collect()
    print("forwarder", forwarder(0.5, "x"), reports)

    # A back-end kept after its simulator's cycle was dropped reports to nobody: the simulator's callable
    # served the simulator's runs alone.
    backend = clifford()
    holder = Holder(SamplingSimulator(backend))
    holder.simulator.samples(perfect, 3, None)
    reports = holder.reports
    del holder
    gc.collect()
    reports.clear()
    print("back-end", len(backend.samples(3)), reports)

    # A simulator kept after its back-end's Python object was freed on a cycle still samples with its back-end
    # and reports.
    holder = Holder(StrongSimulator(SLOS()), clifford())
    simulator = SamplingSimulator(holder.backend)
    simulator.progress_callback = holder.on_progress
    simulator.samples(perfect, 3, None)
    reports = []
    simulator.progress_callback = lambda progress, message: reports.append(progress)
    watched = weakref.ref(holder)
    del holder
    gc.collect()
    print("simulator", watched() is None, len(simulator.samples(perfect, 3, None)), reports[0], reports[-1])

    # A collection inside a callback whose simulator has let it go: the callable, kept alive by nothing but the
    # run and a cycle through the back-end's Python object, runs to the end of the run.
    reports = []
    def report(progress, message):
        simulator.progress_callback = None
        gc.collect()
        reports.append(progress)
        return False
    callable_ = functools.partial(report)
    callable_.backend = clifford()  # the back-end's Python object is on the callable's cycle only
    simulator = SamplingSimulator(callable_.backend)
    simulator.progress_callback = callable_
    del callable_
    print("inside", len(simulator.samples(perfect, 200, None)), reports[0], reports[-1])
"""


def test_a_collection_frees_nothing_still_in_use():
    assert run_isolated(STILL_IN_USE) == ["forwarder False [0.5]", "back-end 3 []", "simulator True 3 0.0 1.0",
                                          "inside 200 0.0 1.0"]


# The collector's own entry points, called as the collector calls them (through the type's slots, with the
# interpreter lock held).
COLLECTOR = PERFECT_SAMPLING + """
    import ctypes, gc, weakref
    from module_objects import binding_library_iterators

    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
    def tp_clear(value):
        slot = get_slot(type(value), 51)  # Py_tp_clear
        return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot)(value) if slot else None

    class Reporter:
        def __init__(self):
            self.calls = 0
        def __call__(self, progress, message):
            self.calls += 1
            return False

    def names(values):
        return [getattr(value, "__name__", type(value).__name__) for value in values]

    # What each object visits: exactly the references its value owns.
    reporter = Reporter()
    strong = StrongSimulator(SLOS())
    strong.progress_callback = reporter
    sole = SamplingSimulator(clifford())  # its back-end is the simulator's alone
    sole.progress_callback = reporter
    sole.samples(perfect, 2, None)
    backend = clifford()
    shared = SamplingSimulator(backend)
    shared.progress_callback = reporter
    shared.samples(perfect, 2, None)
    counts = BSCount({state: 1})
    distribution = FSDistribution(state)
    for name, value in [("strong", strong), ("sole", sole), ("shared", shared), ("backend", backend),
                        ("iter(BSCount)", iter(counts)), ("BSCount.keys()", counts.keys()),
                        ("iter(FSDistribution)", iter(distribution))]:
        print(name, names(gc.get_referents(value)))

    # A cleared simulator works on as without a callback, and the callable is released at once.
    for simulator in (StrongSimulator(SLOS()), SamplingSimulator(clifford())):
        reporter = Reporter()
        released = weakref.ref(reporter)
        simulator.progress_callback, reporter = reporter, None
        outcome = tp_clear(simulator)
        print(type(simulator).__name__, outcome, released() is None, simulator.progress_callback)

    # A sampling simulator cleared after a perfect run releases its callable: the back-end kept none.
    reporter = Reporter()
    released = weakref.ref(reporter)
    simulator = SamplingSimulator(clifford())
    simulator.progress_callback, reporter = reporter, None
    simulator.samples(perfect, 2, None)
    print("sole back-end", tp_clear(simulator), released() is None, len(simulator.samples(perfect, 4, None)))

    # A back-end that served a simulator's run holds nothing of it once the simulator is gone, and samples on
    # without reports.
    reporter = Reporter()
    released = weakref.ref(reporter)
    backend = clifford()
    simulator = SamplingSimulator(backend)
    simulator.progress_callback, reporter = reporter, None
    simulator.samples(perfect, 2, None)
    del simulator
    print("back-end", released() is None, len(backend.samples(4)))

    # A cleared entry iterator stops and releases its container.
    container = type("Distribution", (FSDistribution,), {})(state)
    released = weakref.ref(container)
    iterator, container = iter(container), None
    print("entry iterator", tp_clear(iterator), released() is None, next(iterator, "stopped"))

    # Objects without a value, made by __new__: they visit their class only, and clearing them changes nothing.
    classes = {"StrongSimulator": StrongSimulator, "SamplingSimulator": SamplingSimulator,
               "Clifford2017": Clifford2017, "FSDistribution.Iterator": FSDistribution.Iterator,
               "SVDistribution.Iterator": SVDistribution.Iterator, "KeysView": type(counts.keys()),
               "subclass": type("Derived", (StrongSimulator,), {}),
               **{name: type(value) for name, value in binding_library_iterators().items()}}
    empty = {name: cls.__new__(cls) for name, cls in classes.items()}
    gc.collect()
    print("uninitialised", all(gc.get_referents(value) == [type(value)] for value in empty.values()
                               if gc.is_tracked(value)),
          sorted(name for name, value in empty.items() if not gc.is_tracked(value)),
          {tp_clear(value) for value in empty.values()})
"""


def test_the_collector_visits_what_each_object_owns_and_a_cleared_object_works_on():
    lines = run_isolated(COLLECTOR)
    assert lines == [
        "strong ['StrongSimulator', 'Reporter']",
        "sole ['SamplingSimulator', 'Reporter']",
        "shared ['SamplingSimulator', 'Reporter']",
        "backend []",  # no Python reference of its own: not tracked by the collector
        "iter(BSCount) ['iterator', 'BSCount']",
        "BSCount.keys() ['KeysView', 'BSCount']",
        "iter(FSDistribution) ['Iterator', 'FSDistribution']",
        "StrongSimulator 0 True None",
        "SamplingSimulator 0 True None",
        "sole back-end 0 True 4",
        "back-end True 4",
        "entry iterator 0 True stopped",
        # Clifford2017 holds no Python object; iter(StateVector) is a snapshot, holding none either.
        "uninitialised True ['Clifford2017', 'iter(StateVector)'] {0, None}",
    ]


FIRST_ITERATORS = """
    import gc
    state = FockState([1, 0])
    annotation = Annotation("P:H,Q:V")
    counts = BSCount({state: 2, FockState([0, 1]): 3})
    samples = BSSamples([state, FockState([0, 1]), state])
    array = FSArray(3, 2)
    source_walk = Source().create_simple_iterator(state)
    # The first iterator of each class, made before any other of its class, walked across collections.
    for name, make in [("Annotation", lambda: iter(annotation)), ("BSCount", lambda: iter(counts)),
                       ("BSCount.keys()", lambda: iter(counts.keys())),
                       ("BSCount.values()", lambda: iter(counts.values())),
                       ("BSCount.items()", lambda: iter(counts.items())), ("BSSamples", lambda: iter(samples)),
                       ("FSArray", lambda: iter(array)), ("SimpleSourceIterator", lambda: iter(source_walk))]:
        iterator = make()
        walked = [next(iterator)]
        gc.collect()
        walked += list(iterator)
        del iterator
        gc.collect()
        print(name, walked == list(make()))
"""


def test_the_first_iterator_of_each_class_walks_its_container_across_collections():
    assert all(line.endswith(" True") for line in run_isolated(FIRST_ITERATORS))


# A daemon thread's run holds the last reference to its callable (the callable let the simulator's own go) and
# gives the interpreter lock up inside it when the interpreter exits: the thread ends as a pure-Python one, the
# reference left to the interpreter.
LAST_REFERENCE_AT_EXIT = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    import lumenwarp as lw

    rng = np.random.default_rng(1)
    unitary, _ = np.linalg.qr(rng.normal(size=(14, 14)) + 1j * rng.normal(size=(14, 14)))
    lw.Config.compute_max_thread_count = 2
    state = lw.FockState([1] * 7 + [0] * 7)
    if sys.argv[1] == "StrongSimulator":
        backend = lw.SLOS()
        backend.set_unitary(unitary)
        simulator = lw.StrongSimulator(backend)
        call = lambda: simulator.probs_svd(lw.SVDistribution(state))
    else:
        backend = lw.Clifford2017()
        backend.set_unitary(unitary)
        simulator = lw.SamplingSimulator(backend)
        source = lw.Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.9)
        call = lambda: simulator.samples(source, state, 10000, None)

    def progress(value, message):
        simulator.progress_callback = None  # the run's own copy now holds the last reference
        time.sleep(0.001)  # gives the interpreter lock up
        return False

    def calls():
        while True:
            simulator.progress_callback = lambda value, message: progress(value, message)
            simulator.callback_interval = 0.0
            call()
    threading.Thread(target=calls, daemon=True).start()
    time.sleep(0.3)
""")


def exit_with_daemon(simulator):
    child = start_child(LAST_REFERENCE_AT_EXIT, simulator)
    _, err = finish(child, 60)
    return child.returncode, err[-500:]


@pytest.mark.parametrize("simulator", ["StrongSimulator", "SamplingSimulator"])
def test_a_daemon_thread_holding_the_last_reference_to_a_callable_at_exit_ends_quietly(simulator):
    with ThreadPoolExecutor(max_workers=4) as pool:
        exits = list(pool.map(exit_with_daemon, [simulator] * 4))
    assert exits == [(0, "")] * 4
