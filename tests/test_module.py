"""Module frame: import, version, exception translation and the refusal of other interpreters."""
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

import pytest

import lumenwarp as lw
from child_process import run_isolated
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


def test_an_isolated_sub_interpreter_refuses_the_module_and_the_main_one_keeps_it():
    lines = run_isolated("""
        import _xxsubinterpreters as interpreters
        import numpy as np
        isolated = interpreters.create()
        try:
            interpreters.run_string(isolated, "import lumenwarp")
        except interpreters.RunFailedError as error:
            print(error)
        interpreters.destroy(isolated)
        backend = SLOS()
        backend.set_unitary(np.array([[0, 1], [1, 0]]))
        backend.set_input_state(FockState([1, 0]))
        print(backend.all_probabilities())
    """)
    assert lines == ["<class 'ImportError'>: module lumenwarp does not support loading in subinterpreters",
                     "[0.0, 1.0]"]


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
    backend = SLOS_V2()
    backend.set_unitary(np.eye(24, dtype=complex))
    backend.set_input_state(FockState([1] * 7 + [0] * 17))
    count = len(backend.all_amplitudes())  # the back-end keeps its tables: a later call computes the result only

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))

    # The result takes 16 bytes an amplitude in C++, its Python list 8 more and each Python complex 32 more:
    # with 20 bytes an amplitude the list cannot be allocated, with 40 its entries cannot all be. The room is
    # counted from one start: the allocator may keep a freed result's memory for the next one.
    start = address_space()
    for name, room in [("list", 20 * count), ("entries", 40 * count)]:
        resource.setrlimit(resource.RLIMIT_AS, (start + room, resource.RLIM_INFINITY))
        try:
            backend.all_amplitudes()
            print(name, "converted")
        except MemoryError as error:
            print(name, "MemoryError", repr(str(error)), type(error.__cause__).__name__)
        except Exception as error:
            print(name, type(error).__name__, str(error).splitlines()[0])
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print("afterwards", len(backend.all_amplitudes()) == count)
"""


def test_running_out_of_memory_while_converting_a_result_raises_memory_error():
    # Python's own MemoryError (no text), not the C++ result's std::bad_alloc: the conversion ran out of memory.
    # It used to abort the interpreter (list) and raise TypeError (entries).
    assert run_isolated(MEMORY_SCRIPT) == ["list MemoryError '' NoneType", "entries MemoryError '' NoneType",
                                           "afterwards True"]
