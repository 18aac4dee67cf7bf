"""CircuitOptimizer: fits of serialized templates to target matrices, checked from the returned bytes alone."""
import math
import os
import random
import subprocess
import time

import numpy as np
import pytest

import lumenwarp as lw
from circuit_wire import (beam_splitter, circuit_bytes, decode, nested_circuit, permutation, phase_shifter,
                          rectangular_template, unitary)


@pytest.fixture(autouse=True)
def restore_config():
    saved = lw.Config.compute_max_thread_count
    yield
    lw.Config.compute_max_thread_count = saved


def random_unitary(m, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    return q * (np.diag(r) / abs(np.diag(r)))


def reachable_target(m, seed):
    """The rectangular template's own unitary at random values."""
    rng = np.random.default_rng(seed)
    components, count = [], 0
    for layer in range(m):
        for mode in range(layer % 2, m - 1, 2):
            components += [phase_shifter(mode, rng.uniform(0, 6.28)), beam_splitter(mode, rng.uniform(0, 6.28))]
            count += 1
    components += [phase_shifter(mode, rng.uniform(0, 6.28)) for mode in range(m)]
    return unitary(decode(circuit_bytes(m, components)))


def fidelity(target, u, empty_modes=()):
    used = [c for c in range(target.shape[1]) if c not in empty_modes]
    overlap = np.sum(np.conj(target[:, used]) * u[:, used])
    return abs(overlap) ** 2 / len(used) ** 2


def test_fidelity_is_zero_before_any_optimization():
    assert lw.CircuitOptimizer(np.eye(3, dtype=complex), rectangular_template(3)).fidelity == 0.0


@pytest.mark.parametrize("m", [2, 3, 4])
def test_reachable_target_is_fitted(m):
    target = reachable_target(m, seed=m)
    optimizer = lw.CircuitOptimizer(target, rectangular_template(m), random_seed=7)
    result = decode(optimizer.optimize(8))
    assert optimizer.fidelity >= 1 - 1e-6
    # Confirmed from the returned circuit: flattened, unnamed, every parameter valued.
    assert result["name"] == ""
    assert fidelity(target, unitary(result)) >= 1 - 1e-6
    assert fidelity(target, unitary(result)) == pytest.approx(optimizer.fidelity, abs=1e-10)


def test_empty_modes_leave_their_columns_free():
    target = reachable_target(3, seed=1)
    target[:, 2] = random_unitary(3, 5)[:, 0]
    optimizer = lw.CircuitOptimizer(target, rectangular_template(3), empty_modes=[2], random_seed=3)
    result = unitary(decode(optimizer.optimize(8)))
    assert fidelity(target, result, empty_modes=[2]) >= 1 - 1e-6


def test_unreachable_target_reports_a_low_fidelity():
    template = circuit_bytes(2, [phase_shifter(0, "phi")])
    target = random_unitary(2, 17)
    optimizer = lw.CircuitOptimizer(target, template, random_seed=1)
    result = unitary(decode(optimizer.optimize(3)))
    assert optimizer.fidelity < 1 - 1e-3
    assert fidelity(target, result) == pytest.approx(optimizer.fidelity, abs=1e-10)


def test_first_guess_overload():
    m = 2
    template = rectangular_template(m)
    optimum = [0.3, 1.2, 2.0, 0.5]
    named = dict(zip(["p0", "t0", "q0", "q1"], optimum))
    target = unitary(decode(circuit_bytes(m, [phase_shifter(0, named["p0"]), beam_splitter(0, named["t0"]),
                                              phase_shifter(0, named["q0"]), phase_shifter(1, named["q1"])])))
    optimizer = lw.CircuitOptimizer(target, template)
    optimizer.optimize(optimum)
    assert optimizer.fidelity >= 1 - 1e-6
    optimizer.optimize(first_guess=optimum)
    assert optimizer.fidelity >= 1 - 1e-6
    with pytest.raises(RuntimeError, match="^First guess size does not match the number of parameters$"):
        optimizer.optimize(optimum + [0.0])


@pytest.mark.parametrize("call", [lambda o: o.optimize(0), lambda o: o.optimize(first_guess=[])])
def test_no_trial_converged(call):
    optimizer = lw.CircuitOptimizer(reachable_target(3, 2), rectangular_template(3))
    optimizer.optimize(2)
    with pytest.raises(RuntimeError, match=r"^Circuit optimizer: No trial converged\.$"):
        call(optimizer)
    assert optimizer.fidelity == 0.0


def test_a_second_optimization_on_the_same_object_works():
    target = reachable_target(3, 4)
    optimizer = lw.CircuitOptimizer(target, rectangular_template(3), random_seed=2)
    optimizer.optimize(4)
    second = unitary(decode(optimizer.optimize(4)))
    assert optimizer.fidelity >= 1 - 1e-6
    assert fidelity(target, second) >= 1 - 1e-6


def test_same_seed_same_result_and_the_constructor_always_draws_one_value():
    lw.Config.compute_max_thread_count = 1
    target, template = random_unitary(3, 9), rectangular_template(3)
    runs = [lw.CircuitOptimizer(target, template, random_seed=11).optimize(3) for _ in range(2)]
    assert runs[0] == runs[1]

    lw.set_seed(5)
    lw.CircuitOptimizer(target, template)
    second_draw = lw.CircuitOptimizer(target, template).optimize(2)
    lw.set_seed(5)
    lw.CircuitOptimizer(target, template, random_seed=3)  # draws all the same
    assert lw.CircuitOptimizer(target, template).optimize(2) == second_draw


def _mt19937(seed, count):
    """The first `count` outputs of a 32-bit Mersenne Twister seeded with `seed` (C++ std::mt19937), built from
    Python's own generator: its state as that seeding leaves it, then its raw 32-bit draws."""
    state = [seed & 0xFFFFFFFF]
    for index in range(1, 624):
        state.append((1812433253 * (state[-1] ^ (state[-1] >> 30)) + index) & 0xFFFFFFFF)
    generator = random.Random()
    generator.setstate((3, tuple(state) + (624,), None))
    return [generator.getrandbits(32) for _ in range(count)]


def _starting_point(trial_seed, count):
    """A trial's random starting point: `count` angles in [0, 2 pi), each from two 32-bit draws."""
    words = _mt19937(trial_seed, 2 * count)
    return [(low + high * 2.0 ** 32) / 2.0 ** 64 * (2 * math.pi) for low, high in zip(words[::2], words[1::2])]


# A 3-mode target that two beam splitters and two phases cannot reach: every trial runs to its own end, and the
# descents of target seed 5 end at one minimum, several with the very same fitness; those of seed 1 at two minima.
SHORT_TEMPLATE = circuit_bytes(3, [phase_shifter(0, "a"), beam_splitter(0, "t"), phase_shifter(1, "b"),
                                   beam_splitter(1, "s")])


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("target_seed", [5, 1])
def test_each_call_runs_the_next_trials_of_the_seed_and_keeps_the_earliest_best(threads, target_seed):
    # The trials of call k start from the points of trial seeds 6k to 6k + 5, the draws of std::mt19937(seed).
    # One descent from each point, run alone, is the oracle: a call gives the best of its six, the earliest
    # launched among equals, whichever of them ended first.
    lw.Config.compute_max_thread_count = threads
    target, seed, trials = random_unitary(3, target_seed), 2024, 6
    optimizer = lw.CircuitOptimizer(target, SHORT_TEMPLATE, random_seed=seed)
    calls = []
    for _ in range(2):
        calls.append((optimizer.optimize(trials), optimizer.fidelity))
    descents = []
    for trial_seed in _mt19937(seed, 2 * trials):
        alone = lw.CircuitOptimizer(target, SHORT_TEMPLATE)
        descents.append((alone.optimize(_starting_point(trial_seed, 4)), alone.fidelity))
    for call, own in zip(calls, (descents[:trials], descents[trials:])):
        best = max(fidelity for _, fidelity in own)
        assert call == next(descent for descent in own if descent[1] == best)
    assert calls[1][0] != calls[0][0]  # other points: another circuit
    # A new object with the same seed repeats the first call, bytes and fidelity, however its trials' threads
    # ran (no trial reaches the threshold here, so no trial starts or not depending on timing).
    for _ in range(6):
        again = lw.CircuitOptimizer(target, SHORT_TEMPLATE, random_seed=seed)
        assert (again.optimize(trials), again.fidelity) == calls[0]


def test_settings_are_taken():
    optimizer = lw.CircuitOptimizer(reachable_target(3, 6), rectangular_template(3))
    optimizer.set_threshold(1e-3)
    optimizer.set_max_time_per_trial(5.0)
    optimizer.optimize(1)
    assert optimizer.fidelity >= 1 - 1e-3
    optimizer.set_max_eval_per_trial(1)  # every descent stops before converging
    with pytest.raises(RuntimeError, match="No trial converged"):
        optimizer.optimize(2)


@pytest.mark.parametrize(
    "target, message",
    [
        (np.eye(4, dtype=complex), "^Template interferometer and reference unitary size mismatch!$"),
        (np.eye(3, 4, dtype=complex), "^Reference must be a unitary matrix$"),
    ],
)
def test_refused_targets(target, message):
    with pytest.raises(RuntimeError, match=message):
        lw.CircuitOptimizer(target, rectangular_template(3))


def test_unparsable_template():
    with pytest.raises(RuntimeError, match="^Could not parse serialized content$"):
        lw.CircuitOptimizer(np.eye(2, dtype=complex), b"\xff\xff\xff")


def test_every_mode_empty_is_refused():
    optimizer = lw.CircuitOptimizer(np.eye(2, dtype=complex), rectangular_template(2), empty_modes=[0, 1])
    with pytest.raises(RuntimeError, match="^Circuit optimizer: every mode is declared empty$"):
        optimizer.optimize()


def test_shared_variable_is_refused():
    template = circuit_bytes(2, [phase_shifter(0, "phi"), phase_shifter(1, "phi")])
    with pytest.raises(RuntimeError, match="one to one"):
        lw.CircuitOptimizer(np.eye(2, dtype=complex), template)


@pytest.mark.parametrize(
    "target",
    [np.eye(3), np.eye(3, dtype=complex).T[:, ::-1], np.asfortranarray(random_unitary(3, 1)),
     np.eye(3, dtype=complex).tolist(), np.ones(3, dtype=complex)],
    ids=["float64", "non-contiguous", "column-major", "list", "one-dimensional"],
)
def test_target_must_be_a_c_ordered_complex128_matrix(target):
    with pytest.raises(TypeError):
        lw.CircuitOptimizer(target, rectangular_template(3))
    with pytest.raises(TypeError):
        lw.RectangularDecomposer().decompose(target)


def _thread_count():
    return len(os.listdir("/proc/self/task"))


def test_ctrl_c_interrupts_and_leaves_no_thread_running():
    lw.Config.compute_max_thread_count = 4
    m = 10
    optimizer = lw.CircuitOptimizer(random_unitary(m, 3), rectangular_template(m), random_seed=1)
    optimizer.set_threshold(-1.0)  # never reached: the trials run until interrupted
    before = _thread_count()
    # The call keeps the interpreter lock, so the signal comes from another process.
    killer = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt, match=r"^Process interrupted by user\.$"):
        optimizer.optimize(400)
    killer.wait()
    assert time.monotonic() - started < 30
    assert _thread_count() == before


@pytest.mark.parametrize("component", [
    permutation(0, list(range(2999, -1, -1))),  # a 5.9 KB document that once kept the constructor busy 250 s
    permutation(0, list(range(12000))),  # its matrix would take 2.3 GB
    nested_circuit(0, 12000, [permutation(0, list(range(12000)))]),  # fits its own circuit, not the template
], ids=["3000 entries", "12000 entries", "nested"])
def test_a_component_too_large_for_the_template_is_refused_at_once(component):
    document = circuit_bytes(2, [component])
    start = time.perf_counter()
    with pytest.raises(IndexError, match=f"^Cannot add a {component[1]}-mode component on mode 0$"):
        lw.CircuitOptimizer(np.eye(2, dtype=complex), document)
    assert time.perf_counter() - start < 1.0
