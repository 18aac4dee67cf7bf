"""SamplingSimulator from Python: sampled histograms and performance figures against the strong simulator's
exact distribution for the same configuration, the perfect path, budgets, errors, progress callbacks, Ctrl-C
in a child process and reproducibility."""
import math
import os
import re
import struct
import subprocess
import sys
import textwrap
from collections import Counter

import numpy as np
import pytest

import lumenwarp as lw
from lumenwarp import FockState, NoisyFockState, PostSelect, SamplingSimulator, Source, SVDistribution
from test_clifford import chi_square_passes

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from demo import serialized_detector  # noqa: E402  (the demo shows how detector descriptions are written)


@pytest.fixture(autouse=True)
def restore_config():
    saved = lw.Config.compute_max_thread_count
    lw.Config.compute_max_thread_count = 3
    yield
    lw.Config.compute_max_thread_count = saved


def haar(m, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


THRESHOLD, CAPPED, LOSSY = (serialized_detector(max_detections=1), serialized_detector(max_detections=2),
                             serialized_detector(n_wires=2, efficiency=0.8))


def simulators(u):
    """A sampling simulator and a strong simulator on the same unitary."""
    clifford = lw.Clifford2017()
    clifford.set_unitary(u)
    slos = lw.SLOS_V2()
    slos.set_unitary(u)
    return SamplingSimulator(clifford), lw.StrongSimulator(slos)


def configure(sim, detectors=(), postselect="", **members):
    sim.set_detectors(list(detectors))
    sim.postselect = PostSelect(postselect)
    for name, value in members.items():
        setattr(sim, name, value)


def chi_square_failure(counter, exact, total):
    """None when the counts pass the chi-square test against `exact` and no output of probability 0 was drawn."""
    impossible = set(counter) - set(exact)
    if impossible:
        return f"drew outputs of probability 0: {sorted(impossible)[:3]}"
    passed, message = chi_square_passes(counter, exact, total)
    return None if passed else message


def check_against_exact(samples, exact, sampling, strong, input_share):
    """The histogram against the exact distribution; the global performance (physical x logical) against the
    strong simulator's within 5 standard errors. The sampled figure is input_share x A / T, A samples accepted
    out of T shots drawn from the inputs with enough photons."""
    total = len(samples)
    failure = chi_square_failure(Counter(tuple(s) for s in samples),
                                 {tuple(state): p for state, p in exact.items()}, total)
    assert failure is None, failure
    expected = strong.get_physical_perf() * strong.get_logical_perf()
    measured = sampling.get_physical_perf() * sampling.get_logical_perf()
    accepted_share = min(expected / input_share, 1.0)  # rounding may pass 1 when every shot is accepted
    shots = total / accepted_share
    standard_error = input_share * math.sqrt(accepted_share * (1 - accepted_share) / shots)
    assert measured == pytest.approx(expected, abs=5 * standard_error + 1e-12)


NOISY_MIXTURE = {NoisyFockState("|{0},{1},{0},0>"): 0.5, FockState([1, 1, 0, 1]): 0.3, FockState([0, 1, 0, 0]): 0.2}

CONFIGURATIONS = {
    "noisy_input_filtered": dict(min_photons_filter=2),
    "threshold_herald_postselect": dict(detectors=[THRESHOLD] * 4, heralds={0: 1}, postselect="[1] == 1",
                                        min_photons_filter=1),
    "lossy_heralds_removed": dict(detectors=[LOSSY, b"", LOSSY, b""], heralds={0: 0, 2: 1}, keep_heralds=False,
                                  min_photons_filter=1),
    "lossy_heralds_removed_differentiated": dict(detectors=[LOSSY, b"", LOSSY, b""], heralds={0: 0, 2: 1},
                                                 keep_heralds=False, min_photons_filter=1, differentiate_perf=True),
    "capped_mix_postselect": dict(detectors=[CAPPED, b"", THRESHOLD, CAPPED], postselect="[0, 1] > 0",
                                  min_photons_filter=2),
}


@pytest.mark.parametrize("name", CONFIGURATIONS)
def test_histograms_and_performance_match_the_strong_simulator(name):
    sampling, strong = simulators(haar(4, 5))
    for sim in (sampling, strong):
        configure(sim, **CONFIGURATIONS[name])
    svd = SVDistribution(NOISY_MIXTURE)
    exact = strong.probs_svd(svd)
    lw.set_seed(2024)
    samples = sampling.samples(svd, 12000, None)
    assert isinstance(samples, lw.BSSamples) and len(samples) == 12000
    needed = sampling.min_photons_filter + sum(sampling.heralds.values())
    input_share = sum(p for state, p in NOISY_MIXTURE.items() if state.n >= needed)
    check_against_exact(samples, exact, sampling, strong, input_share)


@pytest.mark.parametrize("detectors, heralds", [([], {3: 0}), ([LOSSY, b"", b"", THRESHOLD], {1: 1})],
                         ids=["herald", "detectors"])
def test_source_samples_match_the_strong_simulator(detectors, heralds):
    sampling, strong = simulators(haar(4, 6))
    source = Source(emission_probability=0.95, multiphoton_component=0.05, indistinguishability=0.8, losses=0.1)
    expected_input = FockState([1, 0, 1, 1])
    for sim in (sampling, strong):
        configure(sim, detectors=detectors, heralds=heralds, min_photons_filter=1)
    exact = strong.probs_svd(source, expected_input)
    lw.set_seed(7)
    samples = sampling.samples(source, expected_input, 10000, None)
    assert len(samples) == 10000
    input_share = source.create_sampler(expected_input, 1 + sum(heralds.values())).physical_perf
    check_against_exact(samples, exact, sampling, strong, input_share)


def layered_detector(layers, reflectivity):
    """A beam-splitter tree of threshold detectors, as the simulators read it (member `ppnr` of IDetector)."""
    detector = b"\x10" + bytes([layers]) + b"\x19" + struct.pack("<d", reflectivity)
    return b"\x0a" + bytes([len(detector)]) + detector


def random_experiment(rng):
    """A small experiment, every choice drawn from `rng`: (mode count, input arguments of `samples`, share of the
    input with enough photons, simulator members). The filter never asks for more photons than the input holds."""
    m, n = int(rng.integers(2, 6, endpoint=True)), int(rng.integers(1, 4, endpoint=True))
    kinds = [b"", THRESHOLD, CAPPED, LOSSY, serialized_detector(n_wires=2), layered_detector(1, 0.4)]
    detectors = [] if rng.random() < 0.4 else [kinds[k] for k in rng.integers(0, len(kinds), size=m)]
    heralds = {int(mode): int(rng.integers(0, 1, endpoint=True)) for mode in rng.choice(m, rng.integers(0, 2),
                                                                                      replace=False)}
    min_photons_filter = int(rng.integers(0, max(n - sum(heralds.values()), 0), endpoint=True))
    needed = min_photons_filter + sum(heralds.values())
    members = dict(detectors=detectors, heralds=heralds, keep_heralds=bool(rng.integers(2)),
                   differentiate_perf=bool(rng.integers(2)), min_photons_filter=min_photons_filter,
                   postselect=rng.choice(["", f"[{m - 1}] < 2", f"[0] == 0 | [{m - 1}] > 0"]))

    def photon_modes():
        return rng.integers(0, m, size=n)

    road = rng.choice(["plain", "noisy", "source", "source"])
    if road == "source":
        source = Source(rng.choice([1.0, 0.8]), rng.choice([0.0, 0.1]), rng.choice([1.0, 0.7, 0.0]),
                        rng.choice([0.0, 0.3]), bool(rng.integers(2)))
        expected_input = FockState(list(np.bincount(photon_modes(), minlength=m)))
        return m, (source, expected_input), source.create_sampler(expected_input, needed).physical_perf, members
    entries = {}
    for _ in range(rng.integers(1, 3, endpoint=True)):
        if road == "plain":
            state = FockState(list(np.bincount(photon_modes(), minlength=m)))
        else:  # each photon with one of three noise tags
            tags = [sorted(rng.integers(0, 3, size=count)) for count in np.bincount(photon_modes(), minlength=m)]
            state = NoisyFockState("|" + ",".join("".join(f"{{{tag}}}" for tag in mode) or "0" for mode in tags) + ">")
        entries[state] = entries.get(state, 0.0) + rng.uniform(0.2, 1.0)
    total = sum(entries.values())
    return m, (SVDistribution({state: p / total for state, p in entries.items()}),), 1.0, members


def test_random_experiments_match_the_strong_simulator():
    rng = np.random.default_rng(31)
    for index in range(24):
        m, inputs, input_share, members = random_experiment(rng)
        sampling, strong = simulators(haar(m, 100 + index))
        for sim in (sampling, strong):
            configure(sim, **members)
        lw.set_seed(index)
        samples = sampling.samples(*inputs, 3000, 100_000)
        try:
            exact = strong.probs_svd(*inputs)
        except RuntimeError as error:  # no output passes every selection: no shot may give a sample either
            assert str(error) == "Unable to normalize an empty distribution" and len(samples) == 0, (index, members)
            continue
        assert len(samples) > 0, (index, members)
        check_against_exact(samples, exact, sampling, strong, input_share)


# ----------------------------------------------------------------------------------------------------------
# Construction, perfect path, budgets and errors


def test_construction_defaults_and_docstrings():
    clifford = lw.Clifford2017()
    sim = SamplingSimulator(clifford)
    assert SamplingSimulator(sampling_backend=clifford) is not None
    with pytest.raises(TypeError):
        SamplingSimulator(None)
    with pytest.raises(TypeError):
        SamplingSimulator(lw.SLOS())
    assert (sim.min_photons_filter, sim.keep_heralds, sim.heralds, sim.differentiate_perf) == (0, True, {}, False)
    assert (sim.progress_callback, sim.callback_interval) == (None, 1.0)
    assert not sim.postselect.has_condition
    assert sim.get_physical_perf() == sim.get_logical_perf() == 1.0
    members = ["samples", "set_detectors", "get_physical_perf", "heralds", "postselect", "callback_interval"]
    for doc in [SamplingSimulator.__doc__] + [getattr(SamplingSimulator, name).__doc__ for name in members]:
        assert doc and "::" not in doc and "std" not in doc


def test_perfect_input_is_sampled_by_the_shared_backend():
    u = haar(4, 8)
    clifford = lw.Clifford2017()
    clifford.set_unitary(np.eye(4))
    sim, other = SamplingSimulator(clifford), SamplingSimulator(clifford)
    clifford.set_unitary(u)  # both simulators see the back-end's current unitary
    sim.min_photons_filter = 5  # no part on this path
    svd = SVDistribution({FockState([1, 0, 1, 0]): 0.4})
    lw.set_seed(3)
    samples = sim.samples(svd, 30000, None)
    assert len(samples) == 30000 and sim.get_physical_perf() == sim.get_logical_perf() == 1.0
    slos = lw.SLOS_V2()
    slos.set_unitary(u)
    exact = lw.StrongSimulator(slos).probs_svd(SVDistribution(FockState([1, 0, 1, 0])))
    failure = chi_square_failure(Counter(tuple(s) for s in samples), {tuple(s): p for s, p in exact.items()}, 30000)
    assert failure is None, failure
    assert len(other.samples(svd, max_samples=7, max_shots=None)) == 7
    assert len(sim.samples(svd, 10, 4)) == 4
    assert len(sim.samples(Source(), FockState([1, 0, 1, 0]), 10, None)) == 10  # a perfect source


def test_budgets_bound_samples_and_shots():
    sim, _ = simulators(haar(3, 9))
    sim.postselect = PostSelect("[0] == 1")
    svd = SVDistribution(FockState([1, 1, 0]))
    samples = sim.samples(svd, 100000, 3000)
    # Without detectors every shot is detected: T = A + L = A / logical performance.
    assert len(samples) < 3000 and len(samples) / sim.get_logical_perf() == pytest.approx(3000)
    assert all(s[0] == 1 for s in samples)
    assert len(sim.samples(svd, 40, 3000)) == 40
    assert len(sim.samples(svd, 10, 0)) == 0 and len(sim.samples(svd, 0, None)) == 0


def test_worked_shot_example_of_a_lossy_source():
    sim, _ = simulators(np.eye(2))
    sim.min_photons_filter = 2
    # physical performance 0.25 and no photon 0.25: 100 shots over every non-empty output is 33 over the kept ones.
    samples = sim.samples(Source(losses=0.5), FockState([1, 1]), 1000, 100)
    assert len(samples) == 33 and set(samples) == {FockState([1, 1])}
    assert sim.get_physical_perf() == pytest.approx(0.25) and sim.get_logical_perf() == 1.0


def test_inputs_without_enough_photons_give_no_sample():
    sim, _ = simulators(haar(3, 10))
    sim.min_photons_filter = 2
    sim.postselect = PostSelect("[0] >= 0")
    assert len(sim.samples(SVDistribution(FockState([0, 0, 0])), 10, 100)) == 0  # 100 x 0 / (1 - 1) shots
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (0.0, 1.0)
    sim.min_photons_filter = 3
    assert len(sim.samples(Source(), FockState([1, 1, 0]), 10, None)) == 0  # a perfect source of 2 photons
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (0.0, 1.0)
    with pytest.raises(RuntimeError, match="^Unable to sample from empty distribution$"):
        sim.samples(SVDistribution(FockState([1, 1, 0])), 10, None)
    # A filter at the top of int's range and a heralded photon ask for more photons than int holds: the sum
    # must not wrap round to a minimum that every sample passes.
    sim.min_photons_filter, sim.postselect, sim.heralds = 2 ** 31 - 1, PostSelect(), {2: 1}
    assert len(sim.samples(Source(losses=0.2), FockState([1, 1, 1]), 10, 100)) == 0
    assert sim.get_physical_perf() == 0.0
    assert len(sim.samples(SVDistribution(FockState([1, 1, 1])), 10, 100)) == 0
    assert sim.get_physical_perf() == 0.0
    with pytest.raises(RuntimeError, match="^Unable to sample from empty distribution$"):
        sim.samples(SVDistribution(FockState([1, 1, 1])), 10, None)


def test_noisy_states_with_two_tags_are_two_independent_groups():
    u = haar(3, 11)
    sim, strong = simulators(u)
    sim.postselect = strong.postselect = PostSelect("[2] < 2")
    svd = SVDistribution(NoisyFockState("|{0}{1},{0},0>"))
    exact = strong.probs_svd(svd)
    samples = sim.samples(svd, 10000, None)
    check_against_exact(samples, exact, sim, strong, 1.0)


@pytest.mark.parametrize("call, error, message", [
    # An empty input has no mode count (-1) to match the detectors', and a note says that it is empty.
    (lambda sim: sim.samples(SVDistribution(), 10, 10), ValueError,
     r"^State length \(-1\) and detector count \(2\) do not match\nthe input distribution is empty$"),
    (lambda sim: sim.samples(SVDistribution(FockState([1, 0, 0])), 0, 10), ValueError,
     r"^State length \(3\) and detector count \(2\) do not match$"),
    (lambda sim: sim.samples(Source(), FockState([1, 0, 0]), 0, 10), ValueError,
     r"^State length \(3\) and detector count \(2\) do not match$"),
], ids=["empty", "three_modes", "source"])
def test_detector_count_is_checked_first(call, error, message):
    sim, _ = simulators(np.eye(3))
    sim.set_detectors([THRESHOLD, b""])
    with pytest.raises(error, match=message):
        call(sim)


# Detector descriptions, for both simulators, on the two-photon bunching experiment: |1,1> through a balanced
# beam splitter leaves as |2,0> or |0,2>, half each.
BUNCHING = np.array([[1, 1j], [1j, 1]]) / np.sqrt(2)
SAME_OUTPUT = 0.5 ** 8  # two photons on one output of an 8-layer balanced tree: the same side at every layer
LAYERS_REFUSED = ("bs_layers must be in [0,8] (got {}): 8 is the largest layer count, as the 2^layers outputs "
                  "must fit the 256 modes of a state")

DETECTOR_BOUNDS = {  # description -> exact detected distribution of the bunching experiment
    "efficiency_0": (serialized_detector(efficiency=0.0), {(0, 0): 1.0}),
    "efficiency_1_wires": (serialized_detector(n_wires=2, efficiency=1.0), {(2, 0): 0.25, (1, 0): 0.25,
                                                                            (0, 2): 0.25, (0, 1): 0.25}),
    "reflectivity_0": (layered_detector(1, 0.0), {(1, 0): 0.5, (0, 1): 0.5}),
    "reflectivity_1": (layered_detector(1, 1.0), {(1, 0): 0.5, (0, 1): 0.5}),
    "layers_8": (layered_detector(8, 0.5), {(2, 0): 0.5 * (1 - SAME_OUTPUT), (1, 0): 0.5 * SAME_OUTPUT,
                                            (0, 2): 0.5 * (1 - SAME_OUTPUT), (0, 1): 0.5 * SAME_OUTPUT}),
}

DETECTORS_REFUSED = {
    **{f"efficiency_{text}": (serialized_detector(efficiency=value), f"wire_efficiency must be in [0,1] (got {text})")
       for value, text in [(math.nan, "nan"), (-0.1, "-0.1"), (1.1, "1.1"), (math.inf, "inf")]},
    **{f"reflectivity_{text}": (layered_detector(1, value), f"reflectivity must be in [0,1] (got {text})")
       for value, text in [(math.nan, "nan"), (-0.1, "-0.1"), (1.1, "1.1"), (math.inf, "inf")]},
    **{f"layers_{layers}": (layered_detector(layers, 0.5), LAYERS_REFUSED.format(layers)) for layers in (9, 100)},
}


def bunching_simulator(kind):
    """The "sampling" or the "strong" simulator of the bunching experiment."""
    sampling, strong = simulators(BUNCHING)
    return sampling if kind == "sampling" else strong


def run_bunching(sim):
    """{counts: probability} of the bunching experiment: exact from the strong simulator, the sampled
    frequencies of 400 samples from the sampling simulator."""
    svd = SVDistribution(FockState([1, 1]))
    if isinstance(sim, SamplingSimulator):
        lw.set_seed(41)
        return {tuple(s): count / 400 for s, count in Counter(sim.samples(svd, 400, None)).items()}
    return {tuple(s): p for s, p in sim.probs_svd(svd).items()}


@pytest.mark.parametrize("kind", ["sampling", "strong"])
@pytest.mark.parametrize("case", DETECTOR_BOUNDS)
def test_detector_settings_at_the_bounds_of_their_model_are_accepted(kind, case):
    description, expected = DETECTOR_BOUNDS[case]
    sim = bunching_simulator(kind)
    sim.set_detectors([description, description])
    detected = run_bunching(sim)
    if kind == "strong":
        assert detected == pytest.approx(expected, abs=1e-12)
    else:  # only possible outputs, each side of the splitter about half the time
        assert set(detected) <= set(expected)
        assert sum(p for counts, p in detected.items() if counts[0]) == pytest.approx(
            sum(p for counts, p in expected.items() if counts[0]), abs=0.1)


@pytest.mark.parametrize("kind", ["sampling", "strong"])
@pytest.mark.parametrize("case", DETECTORS_REFUSED)
def test_detector_settings_outside_their_model_are_refused_and_keep_the_detectors(kind, case):
    description, message = DETECTORS_REFUSED[case]
    sim = bunching_simulator(kind)
    sim.set_detectors([THRESHOLD, THRESHOLD])
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        sim.set_detectors([THRESHOLD, description, THRESHOLD])  # the faulty one in the middle of the list
    # Still the two threshold detectors: a two-mode run is accepted and every bunched pair reports one photon.
    assert set(run_bunching(sim)) <= {(1, 0), (0, 1)}


@pytest.mark.parametrize("svd, max_samples, max_shots, heralds, error, message", [
    (SVDistribution({lw.StateVector([1, 0]) + lw.StateVector([0, 1]): 1.0}), 10, 10, {}, ValueError,
     r"^Noisy sampling does not support superposed states, got "),
    (SVDistribution(lw.AnnotatedFockState("|{P:H},0>")), 0, 10, {}, ValueError,
     r"^AnnotatedFockStates can't be simulated$"),
    (SVDistribution(FockState([1, 1])), 10, None, {2: 0}, IndexError, r"^invalid mode$"),
    (SVDistribution(FockState([1, 1, 0])), 10, None, {0: 0}, RuntimeError, r"^Matrix/input state sizes mismatch$"),
    (SVDistribution(FockState([1, 1])), -1, None, {}, ValueError, r"^max_samples must be at least 0 \(got -1\)$"),
    (SVDistribution(FockState([1, 1])), 10, -5, {}, ValueError, r"^max_shots must be at least 0 \(got -5\)$"),
], ids=["superposed", "annotated", "herald_beyond_modes", "unitary_size", "negative_samples", "negative_shots"])
def test_bad_inputs_are_refused_before_sampling(svd, max_samples, max_shots, heralds, error, message):
    sim, _ = simulators(np.eye(2))
    sim.heralds = heralds
    with pytest.raises(error, match=message):
        sim.samples(svd, max_samples, max_shots)
    assert sim.get_physical_perf() == 1.0


BAD_PROBABILITIES = {"negative": -0.25, "nan": math.nan, "inf": math.inf, "minus_inf": -math.inf}
SETTINGS = {"nothing": {}, "heralds": {"heralds": {3: 0}}, "postselect": {"postselect": "[0] < 2"},
            "detectors": {"detectors": [THRESHOLD, THRESHOLD, LOSSY, THRESHOLD]},
            "min_photons_filter": {"min_photons_filter": 2}}


def inputs_with(probability):
    """Input distributions in which one entry holds `probability`: a plain state alone (the perfect road when nothing
    noisy is set), beside others, and a noisy state."""
    plain, other = FockState([1, 0, 1, 0]), FockState([0, 1, 0, 1])
    return [SVDistribution({plain: probability}), SVDistribution({other: 0.5, plain: probability}),
            SVDistribution({other: 0.5, NoisyFockState("|{0},0,{1},0>"): probability})]


@pytest.mark.parametrize("probability", BAD_PROBABILITIES.values(), ids=BAD_PROBABILITIES.keys())
@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
def test_probabilities_that_sample_refuses_are_refused_alike_before_any_draw(settings, probability):
    sim, _ = simulators(haar(4, 43))
    configure(sim, **settings)
    for svd in inputs_with(probability):
        with pytest.raises(ValueError) as by_sample:
            svd.sample(1)  # what the distribution's own draw says
        assert str(by_sample.value).startswith("Probability of ")
        for max_samples, max_shots in [(50, None), (0, None), (50, 0)]:
            lw.set_seed(9)
            with pytest.raises(ValueError) as by_simulator:
                sim.samples(svd, max_samples, max_shots)
            assert str(by_simulator.value) == str(by_sample.value)
            assert next_draws() == next_draws(seed=9)  # the refusal drew nothing from the caller's generator
            assert sim.get_physical_perf() == 1.0


def next_draws(seed=None):
    """The next draws of the calling thread's generator (after seeding it with `seed`, when given)."""
    if seed is not None:
        lw.set_seed(seed)
    return [str(v) for v in SVDistribution({FockState([1]): 0.5, FockState([0]): 0.5}).sample(20)]


def test_zero_probabilities_stay_allowed_and_are_never_drawn():
    sim, _ = simulators(np.eye(4))
    lw.set_seed(5)
    with_zero = SVDistribution({FockState([1, 0, 1, 0]): 0.0, FockState([0, 1, 0, 1]): 1.0})
    assert {str(s) for s in sim.samples(with_zero, 300, None)} == {"|0,1,0,1>"}
    # The perfect road never reads the probability of its one plain state; elsewhere weights that are all 0 leave
    # nothing to draw, as SVDistribution.sample finds.
    assert len(sim.samples(SVDistribution({FockState([1, 0, 1, 0]): 0.0}), 10, None)) == 10
    all_zero = SVDistribution({FockState([1, 0, 1, 0]): 0.0, FockState([0, 1, 0, 1]): 0.0})
    for draw in (lambda: all_zero.sample(1), lambda: sim.samples(all_zero, 10, None)):
        with pytest.raises(RuntimeError, match="^Unable to sample from empty distribution$"):
            draw()


@pytest.mark.parametrize("args", [
    (SVDistribution(FockState([1, 0])), 1.0, None), (SVDistribution(FockState([1, 0])), None, None),
    (SVDistribution(FockState([1, 0])), 2 ** 31, None), (SVDistribution(FockState([1, 0])), 10),
    (FockState([1, 0]), 10, None),
], ids=["float", "none", "beyond_32_bits", "missing_shots", "state_instead_of_distribution"])
def test_arguments_that_match_no_overload(args):
    sim, _ = simulators(np.eye(2))
    with pytest.raises(TypeError):
        sim.samples(*args)


def test_source_form_is_positional_only():
    sim, _ = simulators(np.eye(2))
    with pytest.raises(TypeError):
        sim.samples(Source(), FockState([1, 0]), max_samples=10, max_shots=None)


# ----------------------------------------------------------------------------------------------------------
# Progress, interruption and reproducibility


def test_progress_callback_reports_and_can_stop_the_run():
    sim, _ = simulators(haar(5, 12))
    sim.heralds = {4: 0}
    reports = []

    def stop_at_third(progress, message):
        reports.append((progress, message))
        return len(reports) == 3

    sim.progress_callback = stop_at_third
    sim.callback_interval = 0.005
    samples = sim.samples(SVDistribution(FockState([1, 1, 0, 0, 0])), 2_000_000_000, None)
    assert 0 < len(samples) < 2_000_000_000
    assert [r[1] for r in reports] == ["Sampling..."] * 4
    assert reports[0][0] == 0.0 and reports[-1][0] == 1.0 and 0 <= reports[1][0] <= reports[2][0] < 1
    assert 0 < sim.get_physical_perf() <= 1.0


@pytest.mark.parametrize("heralds", [{}, {1: 0}], ids=["backend_path", "noisy_path"])
@pytest.mark.parametrize("seconds", [1e12, 0.0, -1.0])
def test_any_interval_ends_with_the_run(heralds, seconds):
    sim, _ = simulators(haar(3, 15))
    sim.heralds = heralds
    reports = []
    sim.progress_callback = lambda progress, message: reports.append(progress)
    sim.callback_interval = seconds
    assert len(sim.samples(SVDistribution(FockState([1, 1, 0])), 200, None)) == 200
    assert reports[0] == 0.0 and reports[-1] == 1.0


def test_a_raising_callback_ends_the_run_with_its_exception():
    sim, _ = simulators(haar(4, 13))
    sim.heralds = {0: 0}
    calls = []

    def fail_at_second(progress, message):
        calls.append(progress)
        if len(calls) == 2:
            raise ValueError("stop here")
        return None  # counts as False

    sim.progress_callback = fail_at_second
    sim.callback_interval = 0.001
    with pytest.raises(ValueError, match="^stop here$"):
        sim.samples(SVDistribution(FockState([1, 1, 1, 0])), 2_000_000_000, None)
    sim.progress_callback = None
    assert len(sim.samples(SVDistribution(FockState([1, 1, 1, 0])), 20, None)) == 20


# Each change, made by the callback while the workers sample, would reject every later shot of the run.
CHANGES_DURING_A_RUN = {
    "unitary": lambda sim, clifford: clifford.set_unitary(np.eye(3)[[2, 1, 0]]),  # |1,1,0> to |0,1,1>
    "heralds": lambda sim, clifford: setattr(sim, "heralds", {2: 1}),
    "postselect_assigned": lambda sim, clifford: setattr(sim, "postselect", PostSelect("[0] == 0")),
    "postselect_edited": lambda sim, clifford: sim.postselect.merge(PostSelect("[0] == 0")),
}


@pytest.mark.parametrize("change", CHANGES_DURING_A_RUN)
def test_a_run_keeps_the_configuration_it_started_with(change):
    clifford = lw.Clifford2017()
    clifford.set_unitary(np.eye(3))
    sim = SamplingSimulator(clifford)
    sim.heralds = {2: 0}
    sim.postselect = PostSelect("[1] == 1")
    svd = SVDistribution(FockState([1, 1, 0]))
    calls = []

    def change_at_first_report(progress, message):
        calls.append(progress)
        if len(calls) == 1:
            CHANGES_DURING_A_RUN[change](sim, clifford)
        return False

    sim.progress_callback = change_at_first_report
    samples = sim.samples(svd, 100_000, 100_000)
    # The identity sends the input to itself, which passes both selections: every shot is a sample.
    assert len(samples) == 100_000 and set(samples) == {FockState([1, 1, 0])}
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == (1.0, 1.0)
    # The change holds for the next run.
    sim.progress_callback = None
    assert len(sim.samples(svd, 1000, 1000)) == 0
    assert sim.get_logical_perf() == 0.0


def test_a_run_nested_in_the_callback_leaves_the_outer_figures_alone():
    clifford = lw.Clifford2017()
    clifford.set_unitary(np.eye(3))
    sim = SamplingSimulator(clifford)
    sim.min_photons_filter = 2
    sim.postselect = PostSelect("[0] == 1")
    # The last input has too few photons (physical figure 0.75); the identity keeps each input as it is, so
    # |1,1,0> passes and |0,1,1> is refused (logical figure 2/3).
    svd = SVDistribution({FockState([1, 1, 0]): 0.5, FockState([0, 1, 1]): 0.25, FockState([1, 0, 0]): 0.25})
    nested = []

    def sample_again(progress, message):
        if not nested:
            nested.append(None)
            inner = sim.samples(SVDistribution(FockState([0, 1, 1])), 10, 500)
            nested[0] = (len(inner), sim.get_physical_perf(), sim.get_logical_perf())
        return False

    sim.progress_callback = sample_again
    lw.set_seed(5)
    samples = sim.samples(svd, 20_000, None)
    assert nested == [(0, 1.0, 0.0)]
    assert len(samples) == 20_000 and set(samples) == {FockState([1, 1, 0])}
    assert sim.get_physical_perf() == pytest.approx(0.75)
    shots = 20_000 * 1.5
    assert sim.get_logical_perf() == pytest.approx(2 / 3, abs=5 * math.sqrt(2 / 9 / shots))


@pytest.mark.parametrize("replacement", [None, "stop_at_once"])
def test_a_callback_that_replaces_itself_reports_to_the_end_of_its_run(replacement):
    sim, _ = simulators(haar(3, 16))
    sim.heralds = {2: 0}
    sim.callback_interval = 0.0
    reports, later = [], []
    new_callback = None if replacement is None else (lambda progress, message: later.append(progress) or True)

    def replace_itself(progress, message):
        reports.append(progress)
        sim.progress_callback = new_callback
        return False

    sim.progress_callback = replace_itself
    svd = SVDistribution(FockState([1, 1, 0]))
    assert len(sim.samples(svd, 20_000, None)) == 20_000
    # The run went on reporting to the callable it started with, up to its last report.
    assert reports[0] == 0.0 and reports[-1] == 1.0 and later == []
    # The next run uses the replacement: none, or one that stops it at its first report in the loop.
    count = 20_000 if replacement is None else 2_000_000_000
    assert (len(sim.samples(svd, count, None)) == count) == (replacement is None)
    assert later[:1] + later[-1:] == ([] if replacement is None else [0.0, 1.0])


# A simulator's callback and interval serve its own runs: two simulators sharing one back-end each report to their
# own callback, a stop asked by one leaves the other's runs whole, and a direct call on the back-end, made from a
# callback or after the runs, reports to nobody and returns every sample asked for.
@pytest.mark.parametrize("path", ["backend", "tasks"])
def test_each_simulator_reports_its_own_runs_on_a_shared_backend(path):
    clifford = lw.Clifford2017()
    clifford.set_unitary(haar(4, 17))
    stopping, reporting = SamplingSimulator(clifford), SamplingSimulator(clifford)
    if path == "tasks":
        stopping.heralds = reporting.heralds = {3: 0}
    svd = SVDistribution(FockState([1, 1, 0, 0]))
    stops, reports, direct = [], [], []

    def stop_at_second(progress, message):
        stops.append(progress)
        return len(stops) == 2

    def report_and_call_the_backend(progress, message):
        reports.append(progress)
        if len(direct) < 2:
            clifford.set_input_state(FockState([0, 1, 1, 0]))  # the next direct call's own input
            direct.append(len(clifford.samples(5000)))
        return False

    for simulator, callback in [(stopping, stop_at_second), (reporting, report_and_call_the_backend)]:
        simulator.progress_callback = callback
        simulator.callback_interval = 0.001
    assert len(stopping.samples(svd, 2_000_000_000, None)) < 2_000_000_000
    assert len(reporting.samples(svd, 30_000, None)) == 30_000
    assert len(stops) == 3 and direct == [5000, 5000] and reports[0] == 0.0 and reports[-1] == 1.0
    reported = len(reports)
    clifford.set_input_state(FockState([1, 1, 0, 0]))
    assert len(clifford.samples(100_000)) == 100_000
    assert (len(stops), len(reports), len(direct)) == (3, reported, 2)


def test_one_worker_repeats_after_set_seed():
    lw.Config.compute_max_thread_count = 1
    sim, _ = simulators(haar(4, 14))
    configure(sim, detectors=[LOSSY, b"", THRESHOLD, b""], heralds={2: 1})
    svd = SVDistribution({NoisyFockState("|{0},{1},{0},{0}>"): 0.7, FockState([1, 1, 0, 1]): 0.3})

    def run():
        lw.set_seed(77)
        samples = sim.samples(svd, 300, 1000)
        return [str(s) for s in samples], sim.get_physical_perf(), sim.get_logical_perf()

    assert run() == run()


CTRL_C_SCRIPT = textwrap.dedent("""
    import os, signal, sys
    import numpy as np
    import lumenwarp as lw

    n = int(sys.argv[1])
    lw.Config.compute_max_thread_count = 2
    q, _ = np.linalg.qr(np.random.default_rng(1).normal(size=(12, 12)) + 0j)
    clifford = lw.Clifford2017()
    clifford.set_unitary(q)
    sim = lw.SamplingSimulator(clifford)
    sim.heralds = {11: 0}
    svd = lw.SVDistribution(lw.FockState([1] * n + [0] * (12 - n)))
    reports = []
    def press_ctrl_c(progress, message):  # runs on the calling thread while the workers sample
        reports.append(progress)
        if len(reports) == 2:
            os.kill(os.getpid(), signal.SIGINT)
        return False
    sim.progress_callback = press_ctrl_c
    sim.callback_interval = 0.01
    received = []
    def record(signal_number, frame):  # instead of raising, so that a returned result stays visible
        received.append(signal_number)
    signal.signal(signal.SIGINT, record)
    try:
        samples = sim.samples(svd, 2_000_000_000, None)
        print("returned", 0 < len(samples) < 2_000_000_000 and all(s.n == n for s in samples), reports[-1], flush=True)
    except KeyboardInterrupt as interrupt:
        print("interrupted", str(interrupt), flush=True)
    print("handed on", len(received), flush=True)
    print("handler restored", signal.getsignal(signal.SIGINT) is record, flush=True)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        signal.raise_signal(signal.SIGINT)
        print("ctrl-c ignored", flush=True)
    except KeyboardInterrupt:
        print("ctrl-c works", flush=True)
""")


@pytest.mark.parametrize("photons", [2, 10])
def test_sigint_stops_sampling_and_restores_the_python_handler(photons):
    env = {**os.environ, "PYTHONPATH": os.path.dirname(lw.__file__)}
    result = subprocess.run([sys.executable, "-c", CTRL_C_SCRIPT, str(photons)], capture_output=True, text=True,
                            env=env, timeout=120)
    lines = result.stdout.splitlines()
    assert result.returncode == 0, result.stderr
    # Python's handler hears the SIGINT once, when it comes, and the call returns what it drew. Two photons: the
    # workers stop before their next shot. Ten photons: the stop reaches workers inside a draw, whose shots are
    # dropped.
    assert lines[:2] == ["returned True 1.0", "handed on 1"]
    assert lines[2:] == ["handler restored True", "ctrl-c works"]
