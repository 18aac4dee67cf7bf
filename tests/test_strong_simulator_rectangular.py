"""StrongSimulator over rectangular matrices. SLOS_V2 and SLOS_V3 take the output modes from the matrix's rows,
so every road (a plain input, noisy inputs, mixtures, superpositions, a source and its generated distribution,
both caches) gives states over the output modes, with the law of each group of photons computed alone and merged
mode by mode; heralds, post-selection and detectors count output modes; back-ends that take square matrices only
refuse a rectangular one."""
import math

import numpy as np
import pytest

import lumenwarp as lw
from lumenwarp import FockState, NoisyFockState, PostSelect, StateVector, StrongSimulator, SVDistribution
from test_strong_simulator import (THRESHOLD, as_dict, assert_same, basic_state, check_against_model, configure,
                                   groups_by_tag, haar, outputs, random_groups, threshold_map)

RECTANGULAR_BACKENDS = [lw.SLOS_V2, lw.SLOS_V3]

# Tall isometries (the first columns of Haar unitaries), a general non-unitary tall matrix, and a wide matrix
# (the first rows of a Haar unitary: more input than output modes).
SHAPES = {
    "4x3": haar(4, 31)[:, :3],
    "6x4": haar(6, 32)[:, :4],
    "8x5": haar(8, 33)[:, :5],
    "5x3 general": 0.5 * np.random.default_rng(34).normal(size=(5, 3, 2)) @ np.array([1, 1j]),
    "3x5 wide": haar(5, 35)[:3, :],
}

SOURCE = dict(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.85, losses=0.1)


def padded(counts, k):
    return list(counts[:k]) + [0] * max(0, k - len(counts))


def noisy_state(groups, k):
    """The noisy state holding, for every tag, the photons of its counts (over k modes)."""
    return basic_state({tag: tuple(padded(counts, k)) for tag, counts in groups.items()}, k)


def permanent_amplitudes(u, counts):
    """Output counts -> Perm(U[rows, cols]) / sqrt(prod s! prod t!) over the matrix's rows, by lw.permanent_cx."""
    cols = [mode for mode, count in enumerate(counts) for _ in range(count)]
    result = {}
    for out in outputs(u.shape[0], len(cols)):
        rows = [mode for mode, count in enumerate(out) for _ in range(count)]
        permanent = lw.permanent_cx(np.ascontiguousarray(u[np.ix_(rows, cols)])) if cols else 1.0
        result[out] = permanent / math.sqrt(math.prod(math.factorial(c) for c in (*counts, *out)))
    return result


def backend_amplitudes(backend_class, u, counts):
    """The group computed alone by the back-end, as a plain input: output counts -> amplitude."""
    backend = backend_class()
    backend.set_unitary(u)
    backend.set_input_state(FockState(list(counts)))
    return {tuple(state): a for state, a in zip(backend.get_states(), backend.all_amplitudes())}


def convolve(laws, m):
    result = {(0,) * m: 1.0}
    for law in laws:
        merged = {}
        for a, p in result.items():
            for b, q in law.items():
                key = tuple(x + y for x, y in zip(a, b))
                merged[key] = merged.get(key, 0.0) + p * q
        result = merged
    return result


def mixture_law(parts):
    """sum p x law over the (p, law) parts, renormalised (a matrix that loses photons loses mass)."""
    result = {}
    for p, law in parts:
        for out, q in law.items():
            result[out] = result.get(out, 0.0) + p * q
    total = sum(result.values())
    return {out: q / total for out, q in result.items()}


def fine_simulators(backend_class, u):
    """One simulator at precision 1e-12 over a back-end of `u`, yielded with each cache in turn."""
    backend = backend_class()
    backend.set_unitary(u)
    sim = StrongSimulator(backend)
    sim.rel_precision = 1e-12
    for vector_cache in (False, True):
        sim.use_vector_cache = vector_cache
        yield sim


class GroupsAlone:
    """The laws of the plain road, input by input: every group computed alone by the back-end (cached here), the
    groups of an input merged by convolution, the inputs mixed by their probabilities."""

    def __init__(self, backend_class, u):
        self.backend_class, self.u, self.m, self.k = backend_class, u, u.shape[0], u.shape[1]
        self.amplitudes = {}

    def group(self, counts):
        counts = tuple(padded(counts, self.k))
        if counts not in self.amplitudes:
            self.amplitudes[counts] = backend_amplitudes(self.backend_class, self.u, counts)
        return self.amplitudes[counts]

    def law(self, groups):
        return convolve([{out: abs(a) ** 2 for out, a in self.group(g).items()} for g in groups], self.m)

    def of_distribution(self, svd):
        """The law of a distribution of basic states (one component per vector)."""
        parts = []
        for vector, p in svd.items():
            (state,) = list(vector.keys())
            parts.append((p, self.law(groups_by_tag(state, self.k).values())))
        return mixture_law(parts)


# ----------------------------------------------------------------------------------------------------------
# Each group alone: the back-end against the permanents


@pytest.mark.parametrize("backend_class", RECTANGULAR_BACKENDS)
@pytest.mark.parametrize("shape", SHAPES)
def test_each_group_computed_alone_follows_the_permanents_over_the_output_modes(shape, backend_class):
    u = SHAPES[shape]
    k = u.shape[1]
    for counts in ([1, 1, 0, 1], [2, 0, 1], [0, 0, 1], [0], [1, 0, 0, 0, 2]):
        expected = permanent_amplitudes(u, padded(counts, k))
        actual = backend_amplitudes(backend_class, u, padded(counts, k))
        assert set(actual) == set(expected)
        for out, a in expected.items():
            assert actual[out] == pytest.approx(a, abs=1e-12), (counts, out)


# ----------------------------------------------------------------------------------------------------------
# Every road against its groups computed alone


@pytest.mark.parametrize("backend_class", RECTANGULAR_BACKENDS)
@pytest.mark.parametrize("shape", SHAPES)
def test_every_road_gives_the_groups_computed_alone_merged_over_the_output_modes(shape, backend_class):
    u = SHAPES[shape]
    m, k = u.shape
    alone = GroupsAlone(backend_class, u)
    source = lw.Source(**SOURCE)
    expected_input = FockState(padded([1, 1, 0, 1], k))
    generated = source.generate_distribution(expected_input)
    noisy = noisy_state({0: [1], 1: [0, 1, 1], 2: [1]}, k)  # |{0}{2},{1},{1}...>: three groups
    mixture = SVDistribution({StateVector(FockState(padded([1, 1, 1], k))): 0.5,
                              StateVector(noisy_state({0: [1, 1], 5: [0, 0, 1]}, k)): 0.3,
                              StateVector(FockState(padded([0, 1, 1], k))): 0.2})
    a, b = 0.6, 0.8j
    superposition = (StateVector(FockState(padded([1, 1], k))) * a
                     + StateVector(FockState(padded([0, 1, 1], k))) * b)
    superposed = SVDistribution({superposition: 0.7, StateVector(noisy_state({0: [1], 1: [0, 0, 1]}, k)): 0.3})
    first, second = alone.group([1, 1]), alone.group([0, 1, 1])
    interfering = {out: abs(a * first.get(out, 0) + b * second.get(out, 0)) ** 2 for out in set(first) | set(second)}
    cases = {
        "source": (lambda sim: sim.probs_svd(source, expected_input), alone.of_distribution(generated)),
        "generated distribution": (lambda sim: sim.probs_svd(generated), alone.of_distribution(generated)),
        "plain": (lambda sim: sim.probs_svd(SVDistribution(expected_input)),
                  mixture_law([(1.0, alone.law([tuple(expected_input)]))])),
        "noisy": (lambda sim: sim.probs_svd(SVDistribution(noisy)),
                  mixture_law([(1.0, alone.law([[1], [0, 1, 1], [1]]))])),
        "mixture": (lambda sim: sim.probs_svd(mixture), alone.of_distribution(mixture)),
        "superposed": (lambda sim: sim.probs_svd(superposed),
                       mixture_law([(0.7, interfering), (0.3, alone.law([[1], [0, 0, 1]]))])),
    }
    for sim in fine_simulators(backend_class, u):
        for name, (run, expected) in cases.items():
            result = run(sim)
            assert {len(state) for state in result.keys()} == {m}, name
            assert_same(result, expected, 1e-10)


# ----------------------------------------------------------------------------------------------------------
# Settings that count modes count output modes


@pytest.mark.parametrize("backend_class", RECTANGULAR_BACKENDS)
def test_heralds_postselection_and_detectors_count_output_modes(backend_class):
    u = SHAPES["4x3"]
    alone = GroupsAlone(backend_class, u)
    source = lw.Source(**SOURCE)
    expected_input = FockState([1, 1, 1])
    generated = source.generate_distribution(expected_input)
    noisy = SVDistribution(noisy_state({0: [1, 1], 1: [0, 0, 1]}, 3))
    laws = {"source": alone.of_distribution(generated), "noisy": alone.law([[1, 1, 0], [0, 0, 1]])}
    runs = {"source": lambda sim: sim.probs_svd(source, expected_input), "noisy": lambda sim: sim.probs_svd(noisy)}

    def conditioned(law, keep, strip=None):
        kept = {}
        for out, p in law.items():
            if keep(out):
                key = tuple(c for mode, c in enumerate(out) if mode != strip)
                kept[key] = kept.get(key, 0.0) + p
        total = sum(kept.values())
        return {key: p / total for key, p in kept.items()}

    for sim in fine_simulators(backend_class, u):
        for name, run in runs.items():
            law = laws[name]
            # A herald on output mode 3, which the input does not have: the back-end's mask spans 4 modes.
            sim.heralds = {3: 1}
            assert_same(run(sim), conditioned(law, lambda out: out[3] == 1), 1e-10)
            sim.keep_heralds = False
            assert_same(run(sim), conditioned(law, lambda out: out[3] == 1, strip=3), 1e-10)
            sim.keep_heralds = True
            # Threshold detectors on the four output modes, with and without the herald.
            sim.set_detectors([THRESHOLD] * 4)
            assert_same(run(sim), conditioned(threshold_map(law), lambda out: out[3] == 1), 1e-10)
            sim.heralds = {}
            assert_same(run(sim), threshold_map(law), 1e-10)
            sim.set_detectors([])
            sim.postselect = PostSelect("[2, 3] == 1")
            assert_same(run(sim), conditioned(law, lambda out: out[2] + out[3] == 1), 1e-10)
            assert sim.get_logical_perf() == pytest.approx(sum(p for out, p in law.items() if out[2] + out[3] == 1))
            sim.postselect = PostSelect()

    # Three detectors, one per input mode, are one too few for the outputs; a herald or a post-selected mode past
    # the output modes is refused before any work, on both request roads.
    sim.set_detectors([THRESHOLD] * 3)
    for run in runs.values():
        with pytest.raises(ValueError, match=r"^State length \(4\) and detector count \(3\) do not match$"):
            run(sim)
    sim.set_detectors([])
    sim.heralds = {4: 0}
    for run in runs.values():
        with pytest.raises(IndexError, match="^invalid mode$"):
            run(sim)
    sim.heralds = {}
    sim.postselect = PostSelect("[4] == 0")
    for run in runs.values():
        with pytest.raises(ValueError):
            run(sim)


# ----------------------------------------------------------------------------------------------------------
# Random experiments against the brute-force model of the square tests


DETECTOR_KINDS = [("wires", 0, 0, 1.0), ("wires", 0, 1, 1.0), ("wires", 2, 0, 1.0), ("wires", 0, 2, 0.7),
                  ("wires", 3, 1, 0.9), ("layered", 1, 0.5)]


def random_rectangular_experiment(rng):
    """A tall isometry (photons are kept, so both performance figures follow the model), a mixture of plain,
    noisy and superposed inputs over its columns, and heralds, detectors and post-selection over its rows."""
    k = int(rng.integers(1, 4))
    m = k + int(rng.integers(1, 3))
    u = haar(m, int(rng.integers(1 << 30)))[:, :k]
    mixture = []
    for _ in range(int(rng.integers(1, 3))):
        if rng.random() < 0.3:
            n = int(rng.integers(1, 3))
            first, second = random_groups(rng, k, n, False), random_groups(rng, k, n, False)
            vector = [(first, complex(rng.normal(), rng.normal()))]
            if second != first:
                vector.append((second, complex(rng.normal(), rng.normal())))
        else:
            vector = [(random_groups(rng, k, int(rng.integers(0, 4)), rng.random() < 0.5), 1.0)]
        mixture.append((vector, float(rng.uniform(0.1, 1))))
    total = sum(p for _, p in mixture)
    mixture = [(v, p / total) for v, p in mixture]
    modes = rng.permutation(m).tolist()
    case = {
        "heralds": {int(mode): int(rng.integers(0, 2)) for mode in modes[:int(rng.integers(0, 3))]},
        "detectors": [DETECTOR_KINDS[i] for i in rng.integers(len(DETECTOR_KINDS), size=m)] if rng.random() < 0.5
        else [],
        "min_photons": int(rng.integers(0, 2)),
        "ps": ([int(mode) for mode in modes[-2:]], int(rng.integers(0, 2))) if rng.random() < 0.3 else ([], 0),
        "keep_heralds": bool(rng.random() < 0.5),
        "differentiate_perf": bool(rng.random() < 0.5),
    }
    return m, k, u, mixture, case


def test_random_rectangular_experiments_match_the_brute_force_model():
    rng = np.random.default_rng(4711)
    simulators = [(backend_class(), backend_class.__name__) for backend_class in RECTANGULAR_BACKENDS]
    simulators = [(backend, StrongSimulator(backend), name) for backend, name in simulators]
    for index in range(60):
        m, k, u, mixture, case = random_rectangular_experiment(rng)
        svd = {}
        for vector, p in mixture:
            state = sum((StateVector(basic_state(g, k)) * a for g, a in vector), StateVector())
            svd[state] = svd.get(state, 0.0) + p
        svd = SVDistribution(svd)
        source = lw.Source(emission_probability=0.8, indistinguishability=0.7, losses=0.2)
        expected_input = FockState([1] * k)
        source_mixture = [([(groups_by_tag(state, k), 1.0)], p)
                          for vector, p in source.generate_distribution(expected_input).items()
                          for state in vector.keys()]
        for backend, sim, name in simulators:
            backend.set_unitary(u)
            configure(sim, case)
            for vector_cache in (False, True):
                sim.use_vector_cache = vector_cache
                label = f"case {index} {name} vector cache {vector_cache}"
                check_against_model(sim, lambda: sim.probs_svd(svd), m, u, mixture, case, label)
                check_against_model(sim, lambda: sim.probs_svd(source, expected_input), m, u, source_mixture, case,
                                    "source " + label)


# ----------------------------------------------------------------------------------------------------------
# Back-ends that cannot take a rectangular matrix


def test_square_only_backends_refuse_a_rectangular_matrix():
    tall = SHAPES["4x3"]
    assert np.allclose(tall.conj().T @ tall, np.eye(3))  # orthonormal columns: it passes the unitarity test
    with pytest.raises(RuntimeError, match="^Matrix/input state sizes mismatch$"):
        lw.SLOS().set_unitary(tall)
    for backend_class in (lw.SLAP, lw.SLAPSampler, lw.Clifford2017):
        with pytest.raises(RuntimeError, match="^Matrix is not unitary$"):
            backend_class().set_unitary(tall)
    # The same simulation on SLAP with the square unitary whose first columns these are: the input's extra mode
    # holds no photon, so the law is the rectangular one.
    square = lw.SLAP()
    square.set_unitary(haar(4, 31))
    rectangular = lw.SLOS_V2()
    rectangular.set_unitary(tall)
    assert_same(StrongSimulator(square).probs_svd(SVDistribution(FockState([1, 1, 0, 0]))),
                as_dict(StrongSimulator(rectangular).probs_svd(SVDistribution(FockState([1, 1, 0])))), 1e-12)
