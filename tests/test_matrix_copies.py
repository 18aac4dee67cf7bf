"""Objects that keep a copy of a matrix they are given, under an address-space limit that leaves no room for the
copy: the call raises MemoryError, the object stays as it was and gives afterwards what a fresh object gives. Each
case runs in a child interpreter, since the fault it looks for (a matrix left on freed storage, freed again when the
object goes) ends the process."""
import pytest

from child_process import run_isolated

CHILD = """
import ctypes
import resource
import numpy as np
from address_limits import address_space

# Blocks of 128 KiB or more are mapped on their own and unmapped when freed (M_MMAP_THRESHOLD), so that a copy
# needs room in the address space, not memory that the allocator kept from the attempt before.
ctypes.CDLL(None).mallopt(-3, 128 << 10)


def unitary(m, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    return q * (np.diag(r) / abs(np.diag(r)))


{setup}
for room in {rooms}:
    before = {state}
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + int(room * large.nbytes), resource.RLIM_INFINITY))
    try:
        {call}
        outcome = "done"
    except MemoryError:
        outcome = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(outcome, "kept" if {state} == before else "changed", "same" if {same} else "different", flush=True)
"""

DECOMPOSER = """
decomposer = RectangularDecomposer()
decomposer.decompose(unitary(2, 1))
"""

SLOS_BACKEND = """
def fresh():
    backend = SLOS()
    backend.set_unitary(unitary(3, 1))
    return backend
def probabilities(backend, counts):
    backend.set_input_state(FockState(counts))
    return backend.all_probabilities()
backend = fresh()
large = np.zeros((2000, 2000), dtype=complex)
"""

SLAP_WITH_CONFIGURATOR = """
# Two photons over 256 modes; the configurator measures mode 0 and installs the 255 x 255 block from mode 1 when it
# sees one photon there, its 1 x 1 default otherwise: the walk copies the block while it runs.
def configured():
    slap = SLAP()
    slap.set_unitary(np.eye(256, dtype=complex))
    slap.set_input_state(FockState([1, 1] + [0] * 254))
    slap.add_feed_forward_config(ConfiguratorMap(0, 0, 1, {(1,): large}, np.eye(1, dtype=complex)))
    return slap
large = np.eye(255, dtype=complex)
slap = configured()
"""

# name: (set-up, defining `large`; the call under the limit; what the object gives, which the call must leave as it
# was; whether it then gives what a fresh object gives, which takes it back to small matrices; rooms, in sizes of
# `large`). Each room leaves no space for one of the copies.
CASES = {
    # The unitarity test refuses the zeros once their copy is made: no room for the copy, after the call's own.
    "RectangularDecomposer.decompose, the target's copy": (
        DECOMPOSER + "large = np.zeros((2000, 2000), dtype=complex)", "decomposer.decompose(large)",
        "decomposer.get_interferometer()",
        "decomposer.decompose(unitary(3, 2), True) == RectangularDecomposer().decompose(unitary(3, 2), True)",
        [1.05, 1.4, 1.75]),
    # Room for the call's copy and the target's, not for the working copy of a unitary.
    "RectangularDecomposer.decompose, the working copy": (
        DECOMPOSER + "large = np.eye(400, dtype=complex)", "decomposer.decompose(large)",
        "decomposer.get_interferometer()",
        "decomposer.decompose(unitary(3, 2), True) == RectangularDecomposer().decompose(unitary(3, 2), True)",
        [2.05, 2.4, 2.75]),
    # Room for the call's copy, not for the back-end's own.
    "SLOS.set_unitary": (
        SLOS_BACKEND, "backend.set_unitary(large)", "probabilities(backend, [1, 1, 0])",
        "probabilities(backend, [0, 1, 1]) == probabilities(fresh(), [0, 1, 1])", [1.05, 1.4, 1.75]),
    # Room for the amplitudes, not for the block; once. (After a first attempt, the memory that the allocator keeps
    # from it serves the next.)
    "SLAP.all_probabilities with a configurator": (
        SLAP_WITH_CONFIGURATOR, "slap.all_probabilities()", "None",
        "slap.all_probabilities() == configured().all_probabilities()", [0.75]),
}


@pytest.mark.parametrize("name", CASES)
def test_a_matrix_that_cannot_be_copied_raises_memory_error_and_leaves_the_object_as_it_was(name):
    # The matrix used to stay on freed storage (the decomposer's, the configurator's block in the walk), freed again
    # at exit or on the next call, or the back-end took the new mode count over the old entries (SLOS).
    setup, call, state, same, rooms = CASES[name]
    lines = run_isolated(CHILD.format(setup=setup, call=call, state=state, same=same, rooms=rooms), timeout=300)
    assert lines == ["MemoryError kept same"] * len(rooms), lines
