"""Module frame: import (also interrupted, or without numpy), version, exception translation and the refusal of
other interpreters and of sub-interpreters."""
import glob
import os
import pathlib
import shutil
import subprocess
import sys

import copy
import json
import pickle
import re
import textwrap

import pytest

import lumenwarp as lw
from child_process import finish, run_isolated, start_child
from module_objects import binding_library_iterators, module_classes, one_object_of_each_class


def test_version_and_docstring():
    assert lw.__version__ == "1.4.1"
    assert lw.__doc__ and "\n" not in lw.__doc__


def test_reimport_returns_the_cached_module():
    first = sys.modules.pop("lumenwarp")
    import lumenwarp as again
    assert again is first
    assert again.Config is first.Config


def test_definition_order_starts_after_version():
    names = [name for name in vars(lw) if not name.startswith("__")]
    assert names.index("logging") < names.index("Config") < names.index("set_seed")


def _other_interpreter():
    pyenv_root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates = sorted(glob.glob(os.path.join(pyenv_root, "versions", "3.11.*", "bin", "python3.11")))
    candidates += [shutil.which("python3.11")] if shutil.which("python3.11") else []
    return candidates[0] if candidates else None


def test_other_interpreter_is_refused(tmp_path):
    interpreter = _other_interpreter()
    if interpreter is None:
        pytest.skip("no CPython 3.11 on this machine")
    built = pathlib.Path(lw.__file__)
    shutil.copy(built, tmp_path / "lumenwarp.so")
    script = (
        "import os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "try:\n"
        "    import lumenwarp\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([interpreter, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    running = subprocess.run([interpreter, "-c", "import sys; print(sys.version)"], capture_output=True,
                             text=True).stdout.strip()
    expected = ("Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
                f"incompatible: {running}.")
    assert result.stdout.strip() == expected


SUB_INTERPRETER_SCRIPT = textwrap.dedent("""
    import sys
    import _xxsubinterpreters as interpreters
    import numpy as np
    isolated, main_first = sys.argv[1] == "isolated", sys.argv[2] == "main first"
    if main_first:
        import lumenwarp
    for _ in range(2):
        sub = interpreters.create(isolated=isolated)
        try:
            interpreters.run_string(sub, "import lumenwarp")
            print("imported")
        except interpreters.RunFailedError as error:
            print(error)
        interpreters.destroy(sub)
    from lumenwarp import SLOS, FockState
    backend = SLOS()
    backend.set_unitary(np.array([[0, 1], [1, 0]]))
    backend.set_input_state(FockState([1, 0]))
    print(backend.all_probabilities())
""")


@pytest.mark.parametrize("kind", ["isolated", "legacy"])
@pytest.mark.parametrize("order", ["main first", "sub-interpreter first"])
def test_a_sub_interpreter_refuses_the_module_and_the_main_one_keeps_it(kind, order):
    # A legacy sub-interpreter (sharing the main one's lock) used to take the module, after which an exit
    # that met a daemon thread in a numpy conversion aborted the process (test_interpreter_exit.py).
    child = start_child(SUB_INTERPRETER_SCRIPT, kind, order)
    lines, err = finish(child, 60)
    assert (child.returncode, err) == (0, "")
    assert lines == ["<class 'ImportError'>: module lumenwarp does not support loading in subinterpreters"] * 2 + [
        "[0.0, 1.0]"]


# A signal handler raises during the module's import, before numpy was imported: at the import of numpy itself,
# halfway through it (numpy's core is loaded by then), inside the import of numpy's core (which the interpreter
# reports as an ImportError of its own), or once numpy is imported, while the module looks up its C interface
# (which reads numpy's version). Then the module is imported again, and two daemon threads convert arrays while
# the interpreter exits, as in test_interpreter_exit.py: had the lookup not been done at import, a daemon thread
# would do it in its first conversion, and the exit would meet it there.
INTERRUPTED_IMPORT_SCRIPT = textwrap.dedent("""
    import builtins, importlib.abc, signal, sys, threading, time
    stage, handler = sys.argv[1], sys.argv[2]

    class Raised(Exception):
        pass

    def handle(signum, frame):
        if handler == "raising":
            raise Raised("from a signal handler")
        sys.exit(3)

    if handler != "default":
        signal.signal(signal.SIGINT, handle)

    def interrupt():
        signal.raise_signal(signal.SIGINT)  # the handler runs here, at once

    class InterruptAt(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == stage:
                sys.meta_path.remove(self)
                interrupt()
            return None

    if stage == "numpy's version":
        import numpy.lib
        version_of = numpy.lib.NumpyVersion
        def interrupting(text):
            numpy.lib.NumpyVersion = version_of
            interrupt()
        numpy.lib.NumpyVersion = interrupting
    else:
        sys.meta_path.insert(0, InterruptAt())
    try:
        import lumenwarp
        print("imported")
    except BaseException as error:
        print("raised", type(error).__name__, "lumenwarp" in sys.modules)

    try:
        import numpy as np
    except ImportError as error:
        # numpy's core refuses to be loaded twice, as after an interrupted `import numpy`: the module refuses alike.
        try:
            import lumenwarp
        except ImportError as again:
            print("numpy and the module refuse a second import:", str(again) == str(error))
        sys.exit()
    import lumenwarp as lw
    print("imported again")
    there = threading.Event()
    import_module = builtins.__import__
    def import_and_wait(module, *args, **kwargs):
        if module.endswith("core.multiarray") and threading.current_thread() is not threading.main_thread():
            there.set()
            for _ in range(400):
                time.sleep(0.0005)
        return import_module(module, *args, **kwargs)
    builtins.__import__ = import_and_wait
    matrix = np.random.default_rng(1).normal(size=(8, 8))
    def loop():
        while True:
            lw.permanent_fl(matrix)
    for _ in range(2):
        threading.Thread(target=loop, daemon=True).start()
    print("met" if there.wait(0.3) else "missed", flush=True)

    # The exception translators, registered once.
    backend = lw.SLOS()
    backend.set_unitary(np.eye(2))
    strong = lw.StrongSimulator(backend)
    strong.progress_callback, strong.callback_interval = (lambda progress, message: True), 0.0
    try:
        inputs = [lw.StateVector(lw.FockState(counts)) for counts in ([1, 0], [0, 1])]
        strong.probs_svd(lw.SVDistribution({inputs[0]: 0.5, inputs[1]: 0.5}))
    except KeyboardInterrupt as error:
        print(type(error).__name__, error)
""")


AFTERWARDS = ["imported again", "missed", "KeyboardInterrupt Cancel requested."]


@pytest.mark.parametrize("stage, handler, expected", [
    ("numpy", "default", ["raised KeyboardInterrupt False"] + AFTERWARDS),
    ("numpy.linalg", "default", ["raised KeyboardInterrupt False"] + AFTERWARDS),
    ("numpy's version", "default", ["raised KeyboardInterrupt False"] + AFTERWARDS),
    ("numpy", "raising", ["raised Raised False"] + AFTERWARDS),
    ("numpy's version", "raising", ["raised Raised False"] + AFTERWARDS),
    ("numpy", "exiting", ["raised SystemExit False"] + AFTERWARDS),
    ("datetime", "default", ["raised ImportError False", "numpy and the module refuse a second import: True"]),
], ids=lambda value: value if isinstance(value, str) else value[0].split()[1])
def test_what_a_signal_handler_raises_during_numpys_import_ends_the_import_and_a_second_import_works(
        stage, handler, expected):
    # The module used to discard the exception and import without numpy's C interface: the Ctrl-C was lost, the
    # first conversion (here on a daemon thread) looked the interface up, and the exit aborted the process.
    child = start_child(INTERRUPTED_IMPORT_SCRIPT, stage, handler)
    lines, err = finish(child, 60)
    assert lines == expected
    assert (child.returncode, err) == (0, "")


CTRL_C_DURING_IMPORT_SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time
    try:
        threading.Timer(float(sys.argv[1]), lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        import lumenwarp
        time.sleep(2.0)  # the Ctrl-C comes here when it came after the import
        print("lost")
    except KeyboardInterrupt:
        print("heard", "lumenwarp" in sys.modules)
    except ImportError:  # numpy's, for a Ctrl-C inside the import of its core
        print("heard as numpy's ImportError", "lumenwarp" in sys.modules)
    try:
        import numpy
    except ImportError:
        print("numpy cannot be imported again")
    else:
        import lumenwarp
        print("imported")
""")


def test_a_ctrl_c_during_the_import_is_heard():
    # Real Ctrl-Cs at delays that fall into numpy's import, the module's own steps and after them (most used to be
    # lost). One that falls inside numpy's import can break numpy itself, as in `import numpy` alone: its core then
    # refuses to be loaded again, and so does the module.
    delays = [0.001, 0.005, 0.01, 0.02, 0.03, 0.05, 0.08, 0.12, 0.2, 0.4]
    children = [start_child(CTRL_C_DURING_IMPORT_SCRIPT, delay) for delay in delays]
    outcomes = [(finish(child, 60), child.returncode) for child in children]
    for delay, ((lines, err), status) in zip(delays, outcomes):
        assert status == 0, (delay, err)
        if lines == ["lost", "imported"]:
            # The interpreter ignores what a weakref callback raises, as those of its import locks, and says so on
            # stderr: a Ctrl-C whose handler runs there is lost in any import, the module's or not.
            assert re.search(r"^Exception ignored in: .*^KeyboardInterrupt", err, re.MULTILINE | re.DOTALL), err
            continue
        assert err == "", (delay, err)
        assert lines in (["heard False", "imported"], ["heard True", "imported"], ["heard False", "numpy cannot be "
                         "imported again"], ["heard as numpy's ImportError False", "numpy cannot be imported again"]), (
            delay, lines)


# A signal whose handler was set before, while the module sets itself up, numpy imported before: at the end of the
# set-up (the exec step reads the module's `__spec__.name` once every class is defined: the finder below hands it
# an object of its own that counts those reads), in a garbage collection that the set-up's calls run (through a
# callback of the collector's, at the first one), or in the set-up's own code (a SIGALRM set at that first
# collection, or, for another signal, raised by its handler). The signal is real, raised from Python code that the
# set-up runs or by the alarm. Then the module is imported again and used.
SIGNAL_DURING_SETUP_SCRIPT = textwrap.dedent("""
    import gc, importlib.abc, importlib.machinery, signal, sys
    import numpy as np
    point, handler, signum = sys.argv[1], sys.argv[2], getattr(signal, sys.argv[3])

    class Raised(Exception):
        pass

    calls = []
    def handle(number, frame):
        calls.append(number)
        if handler == "raising":
            raise Raised("from a signal handler")
        if handler == "exiting":
            sys.exit(3)
    if handler != "default":
        signal.signal(signum, handle)
    elif signum != signal.SIGINT:  # Python's SIGINT handler, there for another signal
        signal.signal(signum, signal.default_int_handler)

    interrupted = []
    def interrupt():
        interrupted.append(True)
        signal.raise_signal(signum)

    class CountedName(importlib.machinery.ModuleSpec):
        # Reads of the name by the exec step (which runs no Python code of its own): the first comes right before
        # the set-up, the second once it is done.
        reads = 0
        @property
        def name(self):
            if "lumenwarp" in sys.modules and sys._getframe(1).f_code.co_name == "_call_with_frames_removed":
                CountedName.reads += 1
                if CountedName.reads == 2 and point == "end of the set-up":
                    interrupt()
            return self._name
        @name.setter
        def name(self, value):
            self._name = value

    class Finder(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name != "lumenwarp":
                return None
            sys.meta_path.remove(self)
            found = importlib.machinery.PathFinder.find_spec(name, path)
            return CountedName(found.name, found.loader, origin=found.origin)

    def collecting(phase, info):
        if phase != "start" or interrupted or CountedName.reads != 1:
            return
        if point == "in a collection during the set-up":
            interrupt()
        else:  # the alarm comes in the set-up's own code, where the interpreter runs its handler at the next check
            interrupted.append(signum == signal.SIGALRM)  # before the alarm, which may come at once on a busy machine
            if signum != signal.SIGALRM:
                signal.signal(signal.SIGALRM, lambda *_: interrupt())
            signal.setitimer(signal.ITIMER_REAL, 0.0002)
            gc.set_threshold(700)

    sys.meta_path.insert(0, Finder())
    if point != "end of the set-up":
        gc.callbacks.append(collecting)
        gc.set_threshold(1)
    try:
        import lumenwarp
        print("imported")
    except BaseException as error:
        print("raised", type(error).__name__)
    gc.set_threshold(700)
    print("interrupted in the set-up", interrupted[-1:] == [True], "handler calls", len(calls))
    import lumenwarp as lw
    slos = lw.SLOS()
    slos.set_unitary(np.array([[0, 1], [1, 0]]))
    slos.set_input_state(lw.FockState([1, 0]))
    print("imported again", slos.all_probabilities())
""")


@pytest.mark.parametrize("point", ["end of the set-up", "in a collection during the set-up",
                                   "in the set-up's own code"])
@pytest.mark.parametrize("signum, handler, outcome, calls", [
    ("SIGINT", "default", "raised KeyboardInterrupt", 0),
    ("SIGINT", "raising", "raised Raised", 1),
    ("SIGINT", "returning", "imported", 1),
    ("SIGALRM", "raising", "raised Raised", 1),
    ("SIGALRM", "default", "raised KeyboardInterrupt", 0),  # signal.default_int_handler
    ("SIGTERM", "exiting", "raised SystemExit", 1),
])
def test_a_signal_during_the_set_up_ends_the_import_with_the_handlers_exception_and_a_second_import_works(
        point, signum, handler, outcome, calls):
    # The set-up used to fail with ImportError "initialization failed" (the handler's exception as its cause) and
    # keep the classes it had registered, so that every later import failed; in a collection, the signal reached
    # its handler inside the collector's callback, which drops what a callback raises: a raised one was lost.
    # SIGINT alone was held back during the set-up, and a handler of any other signal still broke it so.
    child = start_child(SIGNAL_DURING_SETUP_SCRIPT, point, handler, signum)
    lines, err = finish(child, 60)
    assert lines == [outcome, f"interrupted in the set-up True handler calls {calls}", "imported again [0.0, 1.0]"], err
    assert (child.returncode, err) == (0, "")


def test_without_numpy_the_module_imports():
    script = textwrap.dedent("""
        import importlib.abc, sys
        class NoNumpy(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name.partition(".")[0] == "numpy":
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        sys.meta_path.insert(0, NoNumpy())
        import lumenwarp
        print(lumenwarp.FockState([1, 0]), "numpy" in sys.modules)
    """)
    child = start_child(script)
    lines, err = finish(child, 60)
    assert (child.returncode, err, lines) == (0, "", ["|1,0> False"])


# The classes whose objects copy.copy and copy.deepcopy copy (through their own __copy__ and __deepcopy__, or,
# for the two enumerations, through the reduction of pickling); every other object refuses both with pickling's
# TypeError.
COPYABLE = {"AnnotatedFockState", "FockState", "NoisyFockState", "StateVector", "PostSelect", "logging.level",
            "logging.channel", "BSCount", "BSSamples", "FSDistribution", "FSFunction", "SVDistribution",
            "SourceSampler", "SimpleSourceIterator", "Source"}
# The binding library's enumerations pickle at every protocol.
PICKLABLE = {"logging.level", "logging.channel"}

PICKLING_SCRIPT = """
    import json, pickle
    from module_objects import binding_library_iterators, one_object_of_each_class
    outcomes = {}
    for name, value in {**one_object_of_each_class(), **binding_library_iterators()}.items():
        outcomes[name] = []
        for protocol in range(6):
            try:
                outcomes[name].append(["pickled", pickle.loads(pickle.dumps(value, protocol)) == value])
            except TypeError as error:
                outcomes[name].append(["TypeError", str(error)])
    print(json.dumps(outcomes))
"""


def test_the_object_table_covers_every_class():
    assert set(one_object_of_each_class()) == set(module_classes())
    for name, value in one_object_of_each_class().items():
        assert type(value) is module_classes()[name]


def test_pickling_refuses_at_every_protocol_what_it_refuses_at_protocol_2():
    # In a child: pickling at protocols 0 and 1 used to abort the interpreter.
    outcomes = json.loads(run_isolated(PICKLING_SCRIPT)[0])
    assert set(outcomes) == set(one_object_of_each_class()) | set(binding_library_iterators())
    for name, rows in outcomes.items():
        if name in PICKLABLE:
            assert rows == [["pickled", True]] * 6, name
        else:
            kind, message = rows[0]
            assert kind == "TypeError" and message.startswith("cannot pickle '") and message.endswith("' object")
            assert rows == [rows[0]] * 6, name


# Every way to ask an object for its reduction. The first ones go through the object's class; the last two
# are Python's own protocol 0 and 1 reduction called directly, past the class.
REDUCTION_ROUTES_SCRIPT = """
    import copyreg, json, pickle
    from module_objects import binding_library_iterators, one_object_of_each_class
    routes = {"x.__reduce__()": lambda x: x.__reduce__()}
    for protocol in range(6):
        routes[f"x.__reduce_ex__({protocol})"] = lambda x, p=protocol: x.__reduce_ex__(p)
        routes[f"object.__reduce_ex__(x, {protocol})"] = lambda x, p=protocol: object.__reduce_ex__(x, p)
    routes["object.__reduce__(x)"] = lambda x: object.__reduce__(x)
    routes["copyreg._reduce_ex(x, 1)"] = lambda x: copyreg._reduce_ex(x, 1)
    outcomes = {}
    for name, value in {**one_object_of_each_class(), **binding_library_iterators()}.items():
        try:
            pickle.dumps(value)
            refusal = None
        except TypeError as error:
            refusal = str(error)
        outcomes[name] = {"pickle.dumps": refusal}
        for route, reduce in routes.items():
            try:
                rebuild, arguments, state = reduce(value)
                rebuilt = rebuild(*arguments)
                rebuilt.__setstate__(state)
                outcomes[name][route] = ["rebuilt equal", rebuilt == value]
            except TypeError as error:
                outcomes[name][route] = ["TypeError", str(error)]
    print(json.dumps(outcomes))
"""


def test_every_route_to_a_reduction_refuses_as_pickling_does():
    # In a child: x.__reduce__(), and object.__reduce_ex__(x, 0 or 1), used to abort the interpreter.
    outcomes = json.loads(run_isolated(REDUCTION_ROUTES_SCRIPT)[0])
    assert set(outcomes) == set(one_object_of_each_class()) | set(binding_library_iterators())
    for name, rows in outcomes.items():
        refusal = rows.pop("pickle.dumps")
        past_the_class = {route: rows.pop(route) for route in ("object.__reduce__(x)", "copyreg._reduce_ex(x, 1)")}
        assert len(rows) == 13
        if name in PICKLABLE:
            assert refusal is None
            assert all(row == ["rebuilt equal", True] for row in rows.values()), (name, rows)
        else:
            assert refusal.startswith("cannot pickle '"), name
            assert all(row == ["TypeError", refusal] for row in rows.values()), (name, rows)
        # Python's own reduction refuses every class of the module with its own text.
        for kind, message in past_the_class.values():
            assert kind == "TypeError" and re.fullmatch(r"cannot pickle '[\w.]+' object", message), (name, message)


UNINITIALISED_SCRIPT = """
    import copy, json
    from module_objects import binding_library_iterators, one_object_of_each_class

    def uses(u):
        cls = type(u)
        yield "repr", lambda: repr(u)
        yield "str", lambda: str(u)
        yield "copy", lambda: copy.copy(u)
        yield "deepcopy", lambda: copy.deepcopy(u)
        yield "len", lambda: len(u)
        yield "hash", lambda: hash(u)
        yield "iter", lambda: next(iter(u))
        yield "==", lambda: u == u
        # Every method and property of the class's own, with no arguments, constructors apart: the object is
        # refused before the arguments are looked at.
        for name, member in vars(cls).items():
            if name in ("__init__", "__setstate__", "__new__") or isinstance(member, (staticmethod, type)):
                continue
            if isinstance(member, property) and type(member) is not property:
                continue  # the binding library's static properties do not read the object
            if isinstance(member, property):
                yield "." + name, lambda name=name: getattr(u, name)
            elif callable(member):
                yield "." + name + "()", lambda name=name: getattr(u, name)()

    outcomes = {}
    objects = {**one_object_of_each_class(), **binding_library_iterators()}
    for name, value in objects.items():
        cls = type(value)
        u = cls.__new__(cls)
        # What `object` itself answers when the class defines nothing of its own: no use of the object's value.
        defaults = {"repr": (cls.__repr__ is object.__repr__, repr(object.__repr__(u))),
                    "str": (cls.__str__ is object.__str__ and cls.__repr__ is object.__repr__,
                            repr(object.__repr__(u))),
                    "hash": (cls.__hash__ is object.__hash__, repr(object.__hash__(u))),
                    "==": (cls.__eq__ is object.__eq__, "True")}
        outcomes[name] = {"defaults": {use: text for use, (default, text) in defaults.items() if default}}
        for use, call in uses(u):
            try:
                outcomes[name][use] = ["returned", repr(call())]
            except TypeError as error:
                outcomes[name][use] = ["TypeError", str(error)]

    # As an argument, also inside a container, and after a refused use an object can still be initialised.
    u = FockState.__new__(FockState)
    outcomes["arguments"] = {}
    for use, call in {"StateVector(u)": lambda: StateVector(u), "BSSamples([u])": lambda: BSSamples([u]),
                      "BSCount({u: 1})": lambda: BSCount({u: 1}), "state * u": lambda: FockState([1]) * u,
                      "FSMap(u, array)": lambda: FSMap(FSArray.__new__(FSArray), FSArray(2, 0)),
                      "StrongSimulator(u)": lambda: StrongSimulator(SLOS.__new__(SLOS)),
                      "SamplingSimulator(u)": lambda: SamplingSimulator(Clifford2017.__new__(Clifford2017)),
                      "SVDistribution(u)": lambda: SVDistribution(StateVector.__new__(StateVector))}.items():
        try:
            outcomes["arguments"][use] = ["returned", repr(call())]
        except TypeError as error:
            outcomes["arguments"][use] = ["TypeError", str(error)]
    FockState.__init__(u, [1, 0])
    print(json.dumps(outcomes), u == FockState([1, 0]))
"""


def test_every_use_of_an_uninitialised_object_raises_type_error():
    # In a child: repr, str, copy or a method of an object made by cls.__new__(cls) used to crash the interpreter
    # (segmentation faults, bus errors, aborts, floating-point exceptions).
    [line] = run_isolated(UNINITIALISED_SCRIPT)
    table, initialised_later = line.rsplit(" ", 1)
    outcomes = json.loads(table)
    assert initialised_later == "True"
    for use, (kind, message) in outcomes.pop("arguments").items():
        assert kind == "TypeError" and "not initialised" in message, (use, message)
    assert set(outcomes) == set(one_object_of_each_class()) | set(binding_library_iterators())
    for name, rows in outcomes.items():
        defaults = rows.pop("defaults")
        assert len(rows) >= 10, name  # the common uses and at least two members of the class's own
        for use, (kind, message) in rows.items():
            if use in defaults:
                assert [kind, message] == ["returned", defaults[use]], (name, use)
                continue
            assert kind == "TypeError", (name, use, message)
            if use.startswith(".") and use not in (".__reduce__()", ".__reduce_ex__()"):
                assert "not initialised" in message, (name, use, message)


# None where the binding library would hand the C++ code a null object: an argument taken by shared pointer
# (FSMap's two arrays), and the `self` of a method called through its class or of a property's getter, for the
# methods that take their object by pointer or shared pointer and name no argument. Each call crashed the
# interpreter (segmentation fault), FockState.__iter__ and its kin when the iterator they returned was read.
# Each is now refused as an argument of another type: (the call, the name the message gives the function).
NONE_REFUSALS = [
    ("FSMap(None, FSArray(3, 1))", "__init__"),
    ("FSMap(FSArray(3, 2), None)", "__init__"),
    ("FSMap(None, FSArray(3, 1), True)", "__init__"),
    ("FSMap(FSArray(3, 2), None, generate=False)", "__init__"),
    ("FSMap(fsa_current=None, fsa_parent=FSArray(3, 1))", "__init__"),
    ("Annotation.__len__(None)", "__len__"),
    ("Annotation.__str__(None)", "__str__"),
    ("ParsedBasicState.is_annotated(None)", "is_annotated"),
    ("ParsedBasicState.is_noisy(None)", "is_noisy"),
    ("AnnotatedFockState.__iter__(None)", "__iter__"),
    ("AnnotatedFockState.clear_annotations(None)", "clear_annotations"),
    ("AnnotatedFockState.has_polarization.fget(None)", ""),
    ("FockState.__iter__(None)", "__iter__"),
    ("NoisyFockState.__iter__(None)", "__iter__"),
    ("NoisyFockState.separate_state(None)", "separate_state"),
    ("NoisyFockState.split_state(None)", "split_state"),
    ("StateVector.__len__(None)", "__len__"),
    ("StateVector.normalize(None)", "normalize"),
    ("StateVector.is_normalized.fget(None)", ""),
    ("StateVector.m.fget(None)", ""),
    ("StateVector.n.fget(None)", ""),
    ("FSArray.count(None)", "count"),
    ("FSArray.generate(None)", "generate"),
    ("FSArray.size(None)", "size"),
    ("FSArray.m.fget(None)", ""),
    ("FSArray.n.fget(None)", ""),
    ("FSMap.count(None)", "count"),
    ("FSMap.size(None)", "size"),
    ("FSMap.m.fget(None)", ""),
    ("FSMap.n.fget(None)", ""),
    ("PostSelect.__repr__(None)", "__repr__"),
    ("PostSelect.__str__(None)", "__str__"),
    ("PostSelect.clear(None)", "clear"),
    ("PostSelect.has_condition.fget(None)", ""),
    ("PostSelect.modes.fget(None)", ""),
    ("CircuitOptimizer.fidelity.fget(None)", ""),
    ("RectangularDecomposer.get_precision(None)", "get_precision"),
    ("ItemsView.__iter__(None)", "__iter__"),
    ("ItemsView.__len__(None)", "__len__"),
    ("KeysView.__contains__(None, FockState([1, 0]))", "__contains__"),
    ("KeysView.__iter__(None)", "__iter__"),
    ("KeysView.__len__(None)", "__len__"),
    ("ValuesView.__iter__(None)", "__iter__"),
    ("ValuesView.__len__(None)", "__len__"),
    ("FSDistribution.__len__(None)", "__len__"),
    ("FSDistribution.m.fget(None)", ""),
    ("FSFunction.__len__(None)", "__len__"),
    ("FSFunction.m.fget(None)", ""),
    ("SVDistribution.__len__(None)", "__len__"),
    ("SVDistribution.normalize(None)", "normalize"),
    ("Source.emission_probability.fget(None)", ""),
    ("Source.multiphoton_component.fget(None)", ""),
    ("Source.indistinguishability.fget(None)", ""),
    ("Source.losses.fget(None)", ""),
    ("Source.is_g2_distinguishable.fget(None)", ""),
    ("Source.is_perfect.fget(None)", ""),
    ("Source.partially_distinguishable.fget(None)", ""),
    ("SamplingSimulator.postselect.fget(None)", ""),
    ("StrongSimulator.postselect.fget(None)", ""),
]

NONE_REFUSALS_SCRIPT = """
    import json, sys
    outcomes = []
    for call in CALLS:
        print(call, file=sys.stderr, flush=True)  # a crash names the call
        try:
            outcome = ["returned", repr(eval(call))]
        except Exception as error:
            outcome = [type(error).__name__, str(error)]
        outcomes.append(outcome)
    print(json.dumps(outcomes))
"""


def test_none_for_an_object_the_library_would_pass_on_as_null_is_refused():
    calls = [call for call, _ in NONE_REFUSALS]
    [line] = run_isolated(f"CALLS = {calls!r}\n" + textwrap.dedent(NONE_REFUSALS_SCRIPT))
    for (call, name), (kind, message) in zip(NONE_REFUSALS, json.loads(line), strict=True):
        lines = message.splitlines()
        which = "constructor" if name == "__init__" else "function"
        assert kind == "TypeError", (call, kind, message)
        assert lines[0] == f"{name}(): incompatible {which} arguments. The following argument types are supported:", \
            (call, message)
        assert re.fullmatch(r"Invoked with: .*\bNone\b.*", lines[-1]), (call, message)
    # With an object, or a None that a definition documents, the calls go on as before; an operator given None
    # still answers NotImplemented.
    fsm = lw.FSMap(lw.FSArray(3, 2), lw.FSArray(3, 1))
    assert (fsm.count(), lw.FSArray.count(lw.FSArray(3, 2)), lw.FSArray(3, 2, None).count()) == (3, 6, 6)
    assert lw.FockState.__add__(None, lw.FockState([1])) is NotImplemented  # an operator still hands over


@pytest.mark.parametrize("name", sorted(module_classes()))
def test_copy_and_deepcopy_are_unchanged(name):
    value = one_object_of_each_class()[name]
    for copier in (copy.copy, copy.deepcopy):
        if name in COPYABLE:
            copied = copier(value)
            assert type(copied) is type(value)
            assert copied is not value or name in PICKLABLE
        else:
            with pytest.raises(TypeError, match=r"^cannot pickle '.*' object$"):
                copier(value)


MEMORY_SCRIPT = """
    import resource
    import numpy as np
    Config.compute_max_thread_count = 1

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))

    # The result takes 16 bytes an amplitude in C++, its Python list 8 more and each Python complex 32 more. Of
    # 278,256 amplitudes (11 MB as Python objects) the module builds the list without asking how much memory is
    # left: with 20 bytes an amplitude the list cannot be allocated, with 30 its entries cannot all be. Of
    # 2,035,800 amplitudes (81 MB) it asks first and refuses the list before building any of it. The room is
    # counted from one start: the allocator may keep a freed result's memory for the next one.
    for modes, photons in [(30, 5), (24, 7)]:
        backend = SLOS_V2()
        backend.set_unitary(np.eye(modes, dtype=complex))
        backend.set_input_state(FockState([1] * photons + [0] * (modes - photons)))
        count = len(backend.all_amplitudes())  # the back-end keeps its tables: a later call computes the result only
        start = address_space()
        for name, room in [("list", 20 * count), ("entries", 30 * count)]:
            resource.setrlimit(resource.RLIMIT_AS, (start + room, resource.RLIM_INFINITY))
            try:
                backend.all_amplitudes()
                print(count, name, "converted")
            except MemoryError as error:
                print(count, name, "MemoryError", repr(str(error)), type(error.__cause__).__name__)
            except Exception as error:
                print(count, name, type(error).__name__, str(error).splitlines()[0])
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(count, "afterwards", len(backend.all_amplitudes()) == count)
"""


def test_running_out_of_memory_while_converting_a_result_raises_memory_error():
    # Python's own MemoryError (no text), not the C++ result's std::bad_alloc: the conversion ran out of memory.
    # It used to abort the interpreter (list) and raise TypeError (entries). A result that the module checks
    # first is refused with a MemoryError that says how much it takes.
    lines = run_isolated(MEMORY_SCRIPT)
    assert lines[:3] == ["278256 list MemoryError '' NoneType", "278256 entries MemoryError '' NoneType",
                         "278256 afterwards True"]
    assert [line.split(" MemoryError ")[0] for line in lines[3:5]] == ["2035800 list", "2035800 entries"]
    assert all("2035800" in line and "more than the" in line for line in lines[3:5]), lines
    assert lines[5] == "2035800 afterwards True"
