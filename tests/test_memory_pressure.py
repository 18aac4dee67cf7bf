"""Results and iterators under an address-space limit: running out of memory raises MemoryError and leaves every
object usable; it never crashes the interpreter. Each sweep runs in child interpreters, since the faults it looks
for (null pointers, double frees, the C library's abort when a thread's storage cannot be allocated) end the
process."""
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from child_process import finish, run_isolated, start_child

BACKEND = """
    rng = np.random.default_rng(7)
    unitary, _ = np.linalg.qr(rng.normal(size=(16, 16)) + 1j * rng.normal(size=(16, 16)))
    backend = SLOS_V2()
    backend.set_unitary(unitary)
    backend.set_input_state(FockState([1] * 6 + [0] * 10))
"""

# kind: (set-up, the result built under the limit, its expected length: 54264 output states of 6 photons in 16
# modes). The set-up of the array iterates nothing, so that the first C++ exception of the process (the end of
# the iteration) comes under the limit; the back-ends compute nothing before it, so that the first limits are
# too small even for memory that the allocator keeps from before. The states built by Python calls are
# created through their class, the others by result conversions.
KINDS = {
    "list(FSArray)": ("source = FSArray(20, 6); source.generate()", "list(source)", "source.count()"),
    "list(BSSamples)": ("source = BSSamples(list(FSArray(16, 6)))", "list(source)", "len(source)"),
    "list(FSDistribution.items())": (BACKEND + "source = backend.distribution()", "list(source.items())",
                                     "len(source)"),
    "dict(FSDistribution.items())": (BACKEND + "source = backend.distribution()", "dict(source.items())",
                                     "len(source)"),
    "StateVector.samples": ("source = StateVector([1, 0]) + StateVector([0, 1])", "source.samples(100000)",
                            "100000"),
    "FockState(...) objects": ("counts = [1, 0] * 8", "[FockState(counts) for _ in range(100000)]", "100000"),
    "all_amplitudes": (BACKEND, "backend.all_amplitudes()", "54264"),
    "all_probabilities": (BACKEND, "backend.all_probabilities()", "54264"),
    "get_states": (BACKEND + "backend.all_probabilities()", "backend.get_states()", "54264"),
}

# Room above the address space in use, in bytes per element of the result: none at first, then enough for the
# whole result at last.
ROOMS = [0, 8, 16, 32, 64, 96, 128, 192, 256, 384, 512, 1024, 2048]

SWEEP = """
    import resource
    import numpy as np
    Config.compute_max_thread_count = 1
{setup}
    expected = {expected}

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))

    for room in {rooms}:
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + room * expected, resource.RLIM_INFINITY))
        try:
            outcome = "full" if len({result}) == expected else "short"
        except MemoryError:
            outcome = "MemoryError"
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(outcome, "usable" if len({result}) == expected else "broken", flush=True)
"""


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_running_out_of_memory_raises_memory_error_and_leaves_objects_usable(kind):
    setup, result, expected = KINDS[kind]
    script = SWEEP.format(setup="\n".join("    " + line.strip() for line in setup.strip().splitlines()),
                          expected=expected, rooms=ROOMS, result=result)
    # Three runs: where an allocation fails depends on the layout of the address space, which varies.
    with ThreadPoolExecutor(3) as pool:
        runs = list(pool.map(lambda _: run_isolated(script, timeout=300), range(3)))
    for lines in runs:
        assert len(lines) == len(ROOMS)
        assert all(line in ("MemoryError usable", "full usable") for line in lines), lines
        assert lines[0] == "MemoryError usable" and lines[-1] == "full usable", lines


# A new-handler installed before the module's keeps its turn: once the module's reserve is used up, a failed
# allocation calls it. This one makes room by lifting the address-space limit, so the allocation goes through.
PREVIOUS_HANDLER_CHILD = textwrap.dedent("""
    import ctypes, resource

    libstdcxx = ctypes.CDLL("libstdc++.so.6")
    set_new_handler = libstdcxx._ZSt15set_new_handlerPFvvE
    set_new_handler.restype, set_new_handler.argtypes = ctypes.c_void_p, [ctypes.c_void_p]
    calls = []

    @ctypes.CFUNCTYPE(None)
    def make_room():
        calls.append(1)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    set_new_handler(ctypes.cast(make_room, ctypes.c_void_p))
    import lumenwarp as lw

    def address_space():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))

    array = lw.FSArray(20, 8)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (1 << 20), resource.RLIM_INFINITY))
    array.generate()  # 2,220,075 states: far beyond the limit and the module's reserve of 8 MiB
    print(len(calls), array.count(), set_new_handler(None) != ctypes.cast(make_room, ctypes.c_void_p).value)
""")


def test_an_allocation_that_the_reserve_cannot_satisfy_calls_the_new_handler_installed_before_the_module():
    child = start_child(PREVIOUS_HANDLER_CHILD)
    lines, err = finish(child, 120)
    # The handler was called once, and the module's own handler is the one installed (it chains to it).
    assert (lines, child.returncode) == (["1 2220075 True"], 0), err
