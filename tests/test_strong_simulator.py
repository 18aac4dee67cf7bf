"""StrongSimulator from Python: construction, the configuration members and their conversions, exact
distributions against permanents computed here, detectors given as serialized descriptions, heralds,
post-selection, photon sources, superposed inputs, performance figures, progress callbacks and Ctrl-C."""
import functools
import gc
import itertools
import math
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import lumenwarp as lw
from lumenwarp import FockState, NoisyFockState, PostSelect, Source, StateVector, StrongSimulator, SVDistribution

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from demo import serialized_detector  # noqa: E402  (the demo shows how detector descriptions are written)

BACKENDS = [lw.SLOS, lw.SLOS_V2, lw.SLOS_V3, lw.SLAP]


# ----------------------------------------------------------------------------------------------------------
# Helpers: unitaries, permanents


def haar(m, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def beam_splitter(reflectivity):
    r, t = math.sqrt(reflectivity), math.sqrt(1 - reflectivity)
    return np.array([[r, t], [t, -r]], dtype=complex)


def permanent(matrix):
    n = matrix.shape[0]
    return sum(np.prod([matrix[i, p[i]] for i in range(n)]) for p in itertools.permutations(range(n))) if n else 1


def outputs(m, n):
    """Every count vector of n photons over m modes."""
    return [c for c in itertools.product(range(n + 1), repeat=m) if sum(c) == n]


def amplitude(u, inp, out):
    rows = [mode for mode, count in enumerate(out) for _ in range(count)]
    cols = [mode for mode, count in enumerate(inp) for _ in range(count)]
    norm = math.prod(math.factorial(c) for c in (*inp, *out))
    return permanent(u[np.ix_(rows, cols)]) / math.sqrt(norm)


def ideal(u, inp):
    return {out: abs(amplitude(u, inp, out)) ** 2 for out in outputs(len(inp), sum(inp))}


def simulator(u, backend=lw.SLOS_V2):
    back_end = backend()
    back_end.set_unitary(u)
    return StrongSimulator(back_end)


def as_dict(fsd):
    return {tuple(state): probability for state, probability in fsd.items()}


def assert_same(actual, expected, tolerance=1e-10):
    actual = as_dict(actual) if not isinstance(actual, dict) else actual
    for state in set(actual) | set(expected):
        assert actual.get(state, 0.0) == pytest.approx(expected.get(state, 0.0), abs=tolerance), state


THRESHOLD = serialized_detector(max_detections=1, name="threshold")


def threshold_map(distribution):
    result = {}
    for state, p in distribution.items():
        key = tuple(min(c, 1) for c in state)
        result[key] = result.get(key, 0.0) + p
    return result


# ----------------------------------------------------------------------------------------------------------
# Construction and configuration members


def test_constructor_takes_the_four_exact_backends_in_order_and_refuses_none():
    signatures = [line for line in StrongSimulator.__init__.__doc__.splitlines() if "sampling_backend: lumenwarp." in line]
    assert [line.split("sampling_backend: lumenwarp.")[1].split(")")[0] for line in signatures] == \
        ["SLOS", "SLOS_V2", "SLOS_V3", "SLAP"]
    for backend in BACKENDS:
        StrongSimulator(backend())
    with pytest.raises(TypeError):
        StrongSimulator(None)
    with pytest.raises(TypeError):
        StrongSimulator(lw.Clifford2017())


def test_defaults():
    sim = simulator(np.eye(2))
    assert (sim.rel_precision, sim.use_vector_cache, sim.keep_heralds, sim.differentiate_perf) == (1e-6, False, True, False)
    assert (sim.min_photons_filter, sim.heralds, sim.callback_interval, sim.progress_callback) == (0, {}, 1.0, None)
    assert not sim.postselect.has_condition
    assert sim.get_physical_perf() == sim.get_logical_perf() == 1.0
    for member in ["get_physical_perf", "heralds", "probs_svd", "set_detectors", "rel_precision", "callback_interval"]:
        doc = getattr(StrongSimulator, member).__doc__
        assert doc and "::" not in doc and "std" not in doc


def test_class_docstring_describes_the_exact_simulator_and_member_texts_are_as_given():
    assert StrongSimulator.__doc__.startswith("An exact simulation: computes the output probability distribution")
    assert "probs_svd" in StrongSimulator.__doc__ and "SLOS, SLOS_V2, SLOS_V3 or SLAP" in StrongSimulator.__doc__
    assert "sampling" not in StrongSimulator.__doc__.split(":param")[0].lower()
    assert ":param sampling_backend:" in StrongSimulator.__doc__
    assert StrongSimulator.rel_precision.__doc__ == \
        "Precision relative to the highest probability of interest in probs_svd\n"
    assert StrongSimulator.use_vector_cache.__doc__ == (
        "Whether or not to use vector cache. Speed and memory may depend on this value and whether the results are "
        "sparse or not\n")


def test_heralds_are_read_as_a_new_dict_and_replaced_whole():
    sim = simulator(np.eye(3))
    sim.heralds = {2: 1, 0: 0}
    read = sim.heralds
    assert list(read.items()) == [(0, 0), (2, 1)]
    read[1] = 1
    assert sim.heralds == {0: 0, 2: 1}
    for bad in [{0: 256}, {-1: 0}, {0: 1.5}, {"a": 1}]:
        with pytest.raises(TypeError):
            sim.heralds = bad
        assert sim.heralds == {0: 0, 2: 1}


def test_postselect_is_a_live_alias_that_keeps_the_simulator_alive():
    sim = simulator(beam_splitter(0.5))
    view = sim.postselect
    assigned = PostSelect("[0] == 1")
    sim.postselect = assigned
    assert str(view) == "[0] == 1"
    assigned.merge(PostSelect("[1] == 1"))
    assert str(sim.postselect) == "[0] == 1"
    view.clear()
    assert not sim.postselect.has_condition
    view.merge(PostSelect("[1] == 2"))
    with pytest.raises(TypeError):
        sim.postselect = None
    del sim
    gc.collect()
    assert str(view) == "[1] == 2"


def test_callback_interval_in_truncated_milliseconds_and_refused_when_not_finite():
    sim = simulator(np.eye(2))
    for seconds, read in [(0.0015, 0.001), (0.0005, 0.0), (2, 2.0), (-1.0, -1.0)]:
        sim.callback_interval = seconds
        assert sim.callback_interval == read
    for bad in [math.nan, math.inf, -math.inf, 1e17]:
        with pytest.raises(ValueError):
            sim.callback_interval = bad
        assert sim.callback_interval == -1.0
    with pytest.raises(TypeError):
        sim.callback_interval = "1"


def test_progress_callback_reads_back_as_a_forwarding_callable():
    sim = simulator(np.eye(2))
    seen = []
    sim.progress_callback = lambda progress, message: seen.append((progress, message))
    forwarder = sim.progress_callback
    assert forwarder(0.5, "x") is False and seen == [(0.5, "x")]
    sim.progress_callback = None
    assert sim.progress_callback is None
    with pytest.raises(TypeError):
        sim.progress_callback = 3


def test_set_detectors_replaces_the_list_only_when_every_description_reads():
    u = beam_splitter(0.8)
    sim = simulator(u)
    svd = SVDistribution(FockState([2, 0]))
    perfect = as_dict(sim.probs_svd(svd))
    sim.set_detectors(["", ""])
    assert_same(sim.probs_svd(svd), perfect)
    sim.set_detectors([THRESHOLD, THRESHOLD.decode("latin-1").encode("latin-1")])
    thresholded = as_dict(sim.probs_svd(svd))
    assert_same(thresholded, threshold_map(perfect))
    with pytest.raises(RuntimeError, match="Could not parse serialized content"):
        sim.set_detectors(["", b"\xff\xff\xff"])
    with pytest.raises(RuntimeError, match="Component type not supported by serialization"):
        sim.set_detectors([b"\x38\x01"])  # field 7, a varint: no detector member
    assert_same(sim.probs_svd(svd), thresholded)
    sim.set_detectors([])
    assert_same(sim.probs_svd(svd), perfect)
    sim.set_detectors([THRESHOLD])
    with pytest.raises(ValueError, match=r"^State length \(2\) and detector count \(1\) do not match$"):
        sim.probs_svd(svd)


# ----------------------------------------------------------------------------------------------------------
# Exact distributions


@pytest.mark.parametrize("backend", BACKENDS)
def test_indistinguishable_and_noisy_inputs_against_permanents(backend):
    u = haar(4, 3)
    sim = simulator(u, backend)
    result = sim.probs_svd(SVDistribution(FockState([1, 1, 0, 1])))
    assert isinstance(result, lw.FSDistribution)
    assert_same(result, ideal(u, (1, 1, 0, 1)))

    # Photons with tags 1 and 2 in modes 0 and 1: two independent groups, convolved here by hand.
    expected = {}
    for a, p in ideal(u, (1, 0, 0, 0)).items():
        for b, q in ideal(u, (0, 1, 0, 0)).items():
            key = tuple(x + y for x, y in zip(a, b))
            expected[key] = expected.get(key, 0.0) + p * q
    for vector_cache in (False, True):
        sim.use_vector_cache = vector_cache
        assert_same(sim.probs_svd(SVDistribution(NoisyFockState("|{1},{2},0,0>"))), expected)


@pytest.mark.parametrize("backend", BACKENDS)
def test_superposed_inputs_interfere_identically_on_every_backend(backend):
    u = beam_splitter(0.5)
    a, b = 0.6, 0.8j
    superposition = StateVector(FockState([1, 1])) * a + StateVector(FockState([2, 0])) * b
    expected = {out: abs(a * amplitude(u, (1, 1), out) + b * amplitude(u, (2, 0), out)) ** 2 for out in outputs(2, 2)}
    assert_same(simulator(u, backend).probs_svd(SVDistribution({superposition: 1.0})), expected)


@pytest.mark.parametrize("scale", [1e160, 1e-170])
def test_superposed_inputs_at_scales_where_squared_amplitudes_overflow_or_underflow_interfere_alike(scale):
    # The input is normalised before it is split: its squared norm, infinite or zero when summed as it is, must
    # still be taken.
    u = beam_splitter(0.5)
    a, b = 0.6, 0.8j
    superposition = (StateVector(FockState([1, 1])) * a + StateVector(FockState([2, 0])) * b) * scale
    expected = {out: abs(a * amplitude(u, (1, 1), out) + b * amplitude(u, (2, 0), out)) ** 2 for out in outputs(2, 2)}
    assert_same(simulator(u).probs_svd(SVDistribution({superposition: 1.0})), expected)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_lone_component_counts_fully_whatever_its_stored_amplitude(backend):
    # A one-component vector stored with amplitude 0.3 - 0.4j (|a|^2 = 0.25) beside a superposition: it is
    # the basic state with its whole probability, against per-output permanents and against amplitude 1.
    u = haar(3, 21)
    lone = (0.3 - 0.4j)
    cases = [
        # (superposition as {input: amplitude}, lone basic state)
        ({(1, 0, 0): 0.6, (0, 1, 0): 0.8j}, (0, 0, 1)),
        # The lone state is also a part of the split superposition: both share one preprocessed entry.
        ({(1, 0, 0): 0.6, (0, 1, 0): 0.48j, (1, 1, 0): 0.64}, (1, 1, 0)),
    ]
    for superposed, single in cases:
        superposition = sum((StateVector(FockState(list(inp))) * a for inp, a in superposed.items()), StateVector())
        expected = {}
        for n in sorted({sum(inp) for inp in superposed}):
            for out in outputs(3, n):
                amplitude_sum = sum(a * amplitude(u, inp, out) for inp, a in superposed.items() if sum(inp) == n)
                expected[out] = expected.get(out, 0.0) + 0.5 * abs(amplitude_sum) ** 2
        for out, p in ideal(u, single).items():
            expected[out] = expected.get(out, 0.0) + 0.5 * p
        sim = simulator(u, backend)
        stored_scaled = StateVector(FockState(list(single))) * lone
        assert_same(sim.probs_svd(SVDistribution({superposition: 0.5, stored_scaled: 0.5})), expected)
        assert sim.get_physical_perf() == pytest.approx(1.0) and sim.get_logical_perf() == pytest.approx(1.0)
        unit = StateVector(FockState(list(single)))
        assert_same(sim.probs_svd(SVDistribution({superposition: 0.5, unit: 0.5})), expected)


def test_an_annotated_state_is_refused_with_the_simulator_message():
    sim = simulator(beam_splitter(0.5))
    superposition = StateVector(FockState([1, 0])) + StateVector(FockState([0, 1]))
    mixed = SVDistribution({superposition: 0.5, StateVector(lw.AnnotatedFockState("|{P:H},0>")): 0.5})
    for svd in [mixed, SVDistribution(lw.AnnotatedFockState("|{P:H},0>"))]:
        with pytest.raises(ValueError, match="^Got an annotated fock state, which can't be simulated$"):
            sim.probs_svd(svd)


def test_a_nan_precision_is_refused_by_both_forms_before_any_work():
    # The setter keeps the value as given; the computation refuses it, leaving the last run's figures.
    sim = simulator(beam_splitter(0.5))
    sim.min_photons_filter = 2
    sim.probs_svd(SVDistribution({FockState([1, 1]): 0.5, FockState([1, 0]): 0.5}))
    figures = (sim.get_physical_perf(), sim.get_logical_perf())
    sim.rel_precision = float("nan")
    assert math.isnan(sim.rel_precision)
    source = lw.Source(multiphoton_component=0.1)
    for call in (lambda: sim.probs_svd(SVDistribution(FockState([1, 1]))),
                 lambda: sim.probs_svd(source, FockState([1, 1]))):
        with pytest.raises(ValueError, match="^rel_precision must be a number, not NaN$"):
            call()
        assert (sim.get_physical_perf(), sim.get_logical_perf()) == figures


def test_source_form_matches_its_generated_distribution_and_is_positional_only():
    u = haar(3, 4)
    source = lw.Source(emission_probability=0.9, multiphoton_component=0.05, indistinguishability=0.9, losses=0.1)
    expected_input = FockState([1, 1, 0])
    reference = simulator(u)
    reference.rel_precision = 0
    expected = reference.probs_svd(source.generate_distribution(expected_input))
    sim = simulator(u)
    sim.rel_precision = 1e-12
    assert_same(sim.probs_svd(source, expected_input), as_dict(expected), 1e-9)
    assert sim.get_physical_perf() == pytest.approx(reference.get_physical_perf(), abs=1e-9)
    with pytest.raises(TypeError):
        sim.probs_svd(source=source, perfect_input=expected_input)


# ----------------------------------------------------------------------------------------------------------
# Heralds, detectors, performance figures


EMPTY_INPUT_REFUSALS = {  # detectors set: the refusal, and the performance figures after it on a fresh simulator
    # Detectors find no mode count (-1) to match theirs, refused before the logical figure is reset.
    "with detectors": ([THRESHOLD, THRESHOLD], ValueError, "State length (-1) and detector count (2) do not match",
                       (1.0, 1.0)),
    "without detectors": ([], RuntimeError, "Unable to normalize an empty distribution", (1.0, 0.0)),
}


@pytest.mark.parametrize("detectors, error_type, message, figures", EMPTY_INPUT_REFUSALS.values(),
                         ids=EMPTY_INPUT_REFUSALS.keys())
def test_an_empty_input_is_refused_with_a_note_that_says_it_is_empty(detectors, error_type, message, figures):
    sim = simulator(beam_splitter(0.8))
    sim.set_detectors(detectors)
    with pytest.raises(error_type) as error:
        sim.probs_svd(SVDistribution())
    assert type(error.value) is error_type
    assert str(error.value) == message
    assert error.value.__notes__ == ["the input distribution is empty"]
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == figures


EMPTY_RESULTS = [  # settings that keep nothing, and the note that says why
    ({"min_photons_filter": 3}, "no input holds the 3 photons or more that min_photons_filter and the heralds ask for"),
    ({"heralds": {0: 1}, "min_photons_filter": 2}, "no input holds the 3 photons or more that min_photons_filter and "
                                                   "the heralds ask for"),
    ({"postselect": "[0] == 3"}, "no output state passes the heralds and the post-selection"),
    ({"heralds": {1: 2}, "postselect": "[0] == 1"}, "no output state passes the heralds and the post-selection"),
]


@pytest.mark.parametrize("settings, note", EMPTY_RESULTS)
def test_a_result_left_empty_keeps_its_message_and_says_why_in_a_note(settings, note):
    sim = simulator(beam_splitter(0.8))
    for name, value in settings.items():
        setattr(sim, name, PostSelect(value) if name == "postselect" else value)
    for run in (lambda: sim.probs_svd(SVDistribution(FockState([1, 1]))),
                lambda: sim.probs_svd(Source(), FockState([1, 1]))):
        with pytest.raises(RuntimeError) as error:
            run()
        assert str(error.value) == "Unable to normalize an empty distribution"
        assert error.value.__notes__ == [note]


def test_hand_worked_performance_figures():
    u = beam_splitter(0.8)  # |1,1> -> |1,1> with probability (R - T)^2 = 0.36
    sim = simulator(u)
    sim.set_detectors([THRESHOLD, THRESHOLD])
    sim.min_photons_filter = 2
    assert as_dict(sim.probs_svd(SVDistribution(FockState([1, 1])))) == {(1, 1): 1.0}
    assert sim.get_physical_perf() == pytest.approx(0.36)
    assert sim.get_logical_perf() == pytest.approx(1.0)

    sim.set_detectors([])
    sim.min_photons_filter = 0
    sim.heralds = {0: 1}
    sim.keep_heralds = False
    assert as_dict(sim.probs_svd(SVDistribution(FockState([1, 1])))) == pytest.approx({(1,): 1.0})
    assert (sim.get_physical_perf(), sim.get_logical_perf()) == pytest.approx((1.0, 0.36))

    sim.heralds = {}
    sim.postselect = PostSelect("[0] == 2")
    assert as_dict(sim.probs_svd(SVDistribution(FockState([1, 1])))) == pytest.approx({(2, 0): 1.0})
    assert sim.get_logical_perf() == pytest.approx(0.32)
    sim.postselect = PostSelect("[0] == 3")
    with pytest.raises(RuntimeError) as error:
        sim.probs_svd(SVDistribution(FockState([1, 1])))
    assert str(error.value) == "Unable to normalize an empty distribution"
    assert error.value.__notes__ == ["no output state passes the heralds and the post-selection"]


def test_heralds_and_postselection_beyond_the_input_are_refused_before_any_work():
    sim = simulator(np.eye(2))
    sim.heralds = {2: 0}
    with pytest.raises(IndexError, match="^invalid mode$"):
        sim.probs_svd(SVDistribution(FockState([1, 1])))
    with pytest.raises(IndexError, match="^invalid mode$"):
        sim.probs_svd(lw.Source(), FockState([1, 1]))
    sim.heralds = {0: 33}
    with pytest.raises(ValueError, match="^Cannot simulate an herald expecting more than 32 detected photons$"):
        sim.probs_svd(SVDistribution(FockState([33, 1])))
    sim.heralds = {}
    sim.postselect = PostSelect("[1, 4] == 1")
    with pytest.raises(ValueError):
        sim.probs_svd(SVDistribution(FockState([1, 1])))
    assert sim.get_physical_perf() == 1.0


def test_input_checks_come_before_the_herald_and_postselection_mode_check():
    sim = simulator(np.eye(2))
    cases = [
        # (heralds, post-selection, detectors, input, expected error, message)
        ({2: 0}, None, [], SVDistribution(StateVector()), ValueError, "^Received empty state vector$"),
        ({}, "[3] == 0", [], SVDistribution(StateVector()), ValueError, "^Received empty state vector$"),
        ({2: 0}, None, [THRESHOLD], SVDistribution(FockState([1, 1])), ValueError,
         r"^State length \(2\) and detector count \(1\) do not match$"),
        # An empty input has no mode count (-1) to match the detectors', refused before the herald is looked at.
        ({2: 0}, None, [THRESHOLD], SVDistribution(), ValueError,
         r"^State length \(-1\) and detector count \(1\) do not match\nthe input distribution is empty$"),
        # Valid input and matching detectors: the herald beyond the input's modes is refused.
        ({2: 0}, None, [THRESHOLD, THRESHOLD], SVDistribution(FockState([1, 1])), IndexError, "^invalid mode$"),
    ]
    for heralds, condition, detectors, svd, error, message in cases:
        sim.heralds = heralds
        sim.postselect = PostSelect(condition) if condition else PostSelect()
        sim.set_detectors(detectors)
        with pytest.raises(error, match=message):
            sim.probs_svd(svd)
    # The source form has no input vectors to check: the detector count comes before the herald modes.
    sim.set_detectors([THRESHOLD])
    with pytest.raises(ValueError, match=r"^State length \(2\) and detector count \(1\) do not match$"):
        sim.probs_svd(lw.Source(), FockState([1, 1]))


BAD_PROBABILITIES = {"negative": -0.25, "nan": float("nan"), "inf": float("inf"), "minus_inf": float("-inf")}


def inputs_with(probability):
    """Input distributions in which one entry holds `probability`: alone or beside others, plain, noisy, superposed."""
    plain, other = FockState([1, 0, 1]), FockState([1, 1, 0])
    superposed = StateVector(plain) + StateVector(FockState([0, 1, 1]))
    return [SVDistribution({plain: probability}), SVDistribution({other: 0.5, plain: probability}),
            SVDistribution({other: 0.5, NoisyFockState("|{0},0,{1}>"): probability}),
            SVDistribution({superposed: probability}),
            SVDistribution({StateVector(other): 0.5, superposed: probability})]


def refusal_of(call):
    with pytest.raises(ValueError) as raised:
        call()
    return str(raised.value)


SETTINGS = {"nothing": {}, "heralds": {"heralds": {2: 1}}, "postselect": {"postselect": PostSelect("[0] < 2")},
            "detectors": {"detectors": [THRESHOLD] * 3}, "min_photons_filter": {"min_photons_filter": 2}}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("probability", BAD_PROBABILITIES.values(), ids=BAD_PROBABILITIES.keys())
def test_probabilities_that_sample_refuses_are_refused_alike_before_any_work(backend, probability):
    u = haar(3, 41)
    for svd in inputs_with(probability):
        message = refusal_of(lambda: svd.sample(1))  # what the distribution's own draw says
        assert message.startswith("Probability of ")
        for name, settings in SETTINGS.items():
            sim = simulator(u, backend)
            for member, value in settings.items():
                sim.set_detectors(value) if member == "detectors" else setattr(sim, member, value)
            reports = []
            sim.progress_callback = lambda progress, _: reports.append(progress)
            sim.callback_interval = 0
            assert refusal_of(lambda: sim.probs_svd(svd)) == message, name
            assert reports == [], name  # refused before the computation reported anything


@pytest.mark.parametrize("backend", BACKENDS)
def test_zero_probabilities_stay_allowed_and_weigh_nothing(backend):
    sim = simulator(haar(3, 42), backend)
    with_zero = sim.probs_svd(SVDistribution({FockState([1, 0, 1]): 0.0, FockState([1, 1, 0]): 1.0}))
    assert with_zero == sim.probs_svd(SVDistribution(FockState([1, 1, 0])))


# ----------------------------------------------------------------------------------------------------------
# Progress, cancellation, Ctrl-C


def several_keys():
    return SVDistribution({NoisyFockState("|{1},{2},{3},0>"): 0.5, FockState([1, 1, 0, 1]): 0.5})


def test_callback_that_returns_true_none_or_raises():
    sim = simulator(haar(4, 5))
    sim.callback_interval = 0
    expected = as_dict(sim.probs_svd(several_keys()))
    calls = []

    def record(result):
        def callback(progress, message):
            calls.append((progress, message))
            return result
        return callback

    sim.progress_callback = record(None)
    assert_same(sim.probs_svd(several_keys()), expected, 1e-15)
    assert calls[0] == (0.0, "Computing probability distributions...") and calls[-1][0] == pytest.approx(1.0)
    calls.clear()
    sim.progress_callback = record(1)
    with pytest.raises(KeyboardInterrupt, match="^Cancel requested.$"):
        sim.probs_svd(several_keys())
    assert len(calls) == 1

    class Failure(Exception):
        pass

    failure = Failure("stop here")

    def raising(progress, message):
        raise failure

    sim.progress_callback = raising
    with pytest.raises(Failure) as raised:
        sim.probs_svd(several_keys())
    assert raised.value is failure
    sim.progress_callback = None
    assert_same(sim.probs_svd(several_keys()), expected, 1e-15)


def test_reports_wait_for_the_interval_and_detectors_report_over_the_last_tenth():
    sim = simulator(haar(4, 7))
    calls = []
    sim.callback_interval = 30  # a new simulator counts the interval from its construction
    sim.progress_callback = lambda progress, message: calls.append((progress, message))
    sim.probs_svd(several_keys())
    assert calls == []

    sim.callback_interval = 0
    sim.set_detectors([THRESHOLD] * 4)
    sim.probs_svd(several_keys())
    detecting = [progress for progress, message in calls if message == "Simulating detectors..."]
    computing = [progress for progress, message in calls if message != "Simulating detectors..."]
    assert detecting and min(detecting) >= 0.9 - 1e-12 and max(detecting) == pytest.approx(1.0)
    assert max(computing) == pytest.approx(0.9)


def test_members_changed_from_the_callback_apply_to_the_next_run():
    sim = simulator(haar(4, 6))
    expected = as_dict(sim.probs_svd(several_keys()))
    sim.callback_interval = 0

    def meddle(progress, message):
        sim.heralds = {0: 1}
        sim.set_detectors([THRESHOLD] * 4)
        sim.postselect = PostSelect("[1] == 0")
        sim.min_photons_filter = 1
        sim.progress_callback = None
        return False

    sim.progress_callback = meddle
    assert_same(sim.probs_svd(several_keys()), expected, 1e-15)
    assert sim.progress_callback is None and sim.heralds == {0: 1}
    changed = as_dict(sim.probs_svd(several_keys()))
    assert changed and all(state[0] == 1 and state[1] == 0 and max(state) <= 1 and sum(state) >= 2
                           for state in changed)


# A progress callback that changes the back-end the simulator shares with it: the run goes on with the back-end's
# settings it started with, and the back-end ends with what the callback last set, as if set after the run. Each
# road is a function of a simulator (on a 6-mode back-end) that computes, with at least two groups to compute, so
# that the run reports between them; each change is a function of a back-end and of the report's number.
SHARED_UNITARY = haar(6, 11)
SHARED_ROADS = {
    "plain inputs": lambda sim: sim.probs_svd(SVDistribution({FockState([1, 1, 1, 0, 0, 0]): 0.6,
                                                              FockState([1, 0, 1, 0, 1, 0]): 0.4})),
    "noisy inputs": lambda sim: sim.probs_svd(SVDistribution({FockState([1, 1, 1, 0, 0, 0]): 0.5,
                                                              NoisyFockState("|{0},{1},1,0,0,0>"): 0.3,
                                                              FockState([1, 0, 1, 0, 1, 0]): 0.2})),
    "superposed inputs": lambda sim: sim.probs_svd(SVDistribution({
        StateVector(FockState([1, 1, 0, 0, 0, 0])) + StateVector(NoisyFockState("|0,{0},{1},0,0,0>")): 0.7,
        StateVector(FockState([1, 0, 1, 0, 1, 0])): 0.3})),
    "source": lambda sim: sim.probs_svd(lw.Source(emission_probability=0.9, multiphoton_component=0.02,
                                                  indistinguishability=0.9), FockState([1, 1, 1, 0, 0, 0])),
}


def nested_computation(backend):
    """Another simulator on the same back-end, with a herald (so another mask) and inputs of other photon counts."""
    other = StrongSimulator(backend)
    other.heralds = {5: 0}
    other.probs_svd(SVDistribution({FockState([1, 1, 0, 0, 0, 0]): 0.5, NoisyFockState("|{0},0,{1},0,1,0>"): 0.5}))


# change -> (what the callback does at its report number i, the input state set on the back-end before the back-end
# is compared once the run has returned, or None to compare with the input state that the callback left)
SHARED_CHANGES = {
    "another matrix": (lambda backend, i: backend.set_unitary(haar(6, 40 + i % 3)), FockState([0, 1, 1, 0, 1, 0])),
    "another size": (lambda backend, i: backend.set_unitary(haar(8, 50 + i % 2)), FockState([0, 1, 1, 0, 1, 0, 0, 1])),
    # The run sets its own input state before each computation; this one, set at the first report only, is the
    # back-end's once the run has returned.
    "input state": (lambda backend, i: backend.set_input_state(FockState([0, 0, 0, 1, 1, 0])) if i == 0 else None,
                    None),
    "mask": (lambda backend, i: backend.set_mask(lw.FSMask(6, 3, ["1     "])), FockState([0, 1, 1, 0, 1, 0])),
    "another computation": (lambda backend, i: nested_computation(backend), None),
    # SLAP only: a fixed component applied after the matrix, one more at each report.
    "feed-forward": (lambda backend, i: backend.add_feed_forward_config((haar(2, 60 + i), 2 * (i % 3))),
                     FockState([0, 1, 1, 0, 1, 0])),
}


def shared_backend_run(backend, compute, act=None):
    """The back-end and what `compute` returns (distribution, physical and logical performances) on a new simulator
    whose callback calls `act(back-end, report number)` at every report, and the number of reports."""
    back_end = backend()
    back_end.set_unitary(SHARED_UNITARY)
    sim = StrongSimulator(back_end)
    reports = []

    def meddle(progress, message):
        act(back_end, len(reports))
        reports.append(progress)
        return False

    if act is not None:
        sim.callback_interval = 0
        sim.progress_callback = meddle
    result = as_dict(compute(sim)), sim.get_physical_perf(), sim.get_logical_perf()
    return back_end, result, len(reports)


@pytest.mark.parametrize("backend, change", [(backend, change) for backend in BACKENDS for change in SHARED_CHANGES
                                             if change != "feed-forward" or backend is lw.SLAP])
def test_a_callback_that_changes_the_backend_leaves_the_run_its_law(backend, change):
    """On every road, the run's distribution and figures are those of the run without callback, to the bit, and the
    back-end then computes as one on which only the callback's changes were made."""
    act, probe = SHARED_CHANGES[change]
    for road, compute in SHARED_ROADS.items():
        _, expected, _ = shared_backend_run(backend, compute)
        back_end, result, reports = shared_backend_run(backend, compute, act)
        assert reports >= 2, road
        assert result == expected, road

        alone = backend()  # the callback's changes, on a back-end that does nothing else
        alone.set_unitary(SHARED_UNITARY)
        for report in range(reports):
            act(alone, report)
        for compared in (back_end, alone) if probe is not None else ():
            compared.set_input_state(probe)
        assert as_dict(back_end.distribution()) == as_dict(alone.distribution()), road


CTRL_C_SCRIPT = textwrap.dedent("""
    import os, signal, time, traceback
    import numpy as np
    import lumenwarp as lw
    rng = np.random.default_rng(1)
    q, _ = np.linalg.qr(rng.normal(size=(5, 5)) + 1j * rng.normal(size=(5, 5)))
    backend = lw.SLOS_V2()
    backend.set_unitary(q)
    sim = lw.StrongSimulator(backend)
    svd = lw.SVDistribution({lw.NoisyFockState("|{1},{2},{3},{4},0>"): 0.5, lw.FockState([1, 1, 0, 1, 1]): 0.5})
    reports = []
    def press_ctrl_c(progress, message):
        reports.append(message)
        if len(reports) == 1:
            os.kill(os.getpid(), signal.SIGINT)
        return False
    sim.callback_interval = 0
    sim.progress_callback = press_ctrl_c
    try:
        sim.probs_svd(svd)
        print("finished", flush=True)
    except KeyboardInterrupt as stop:
        # Python raises it where Python code runs when the signal comes: in the callback, right after os.kill.
        print("interrupted", len(reports), repr(str(stop)), traceback.extract_tb(stop.__traceback__)[-1].name,
              flush=True)
    sim.progress_callback = None
    print("again", len(sim.probs_svd(svd)) > 0, flush=True)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)
        print("ignored", flush=True)
    except KeyboardInterrupt:
        print("plain ctrl-c", flush=True)
""")


def test_ctrl_c_in_a_progress_callback_stops_the_call_and_restores_the_python_handler():
    env = {**os.environ, "PYTHONPATH": os.path.dirname(lw.__file__)}
    result = subprocess.run([sys.executable, "-c", CTRL_C_SCRIPT], capture_output=True, text=True, env=env,
                            timeout=60)
    assert result.stdout.splitlines() == ["interrupted 1 '' press_ctrl_c", "again True", "plain ctrl-c"], \
        result.stderr


LARGE_CTRL_C_SCRIPT = textwrap.dedent("""
    import math, sys, time
    import numpy as np
    import lumenwarp as lw
    m, n = 18, 9  # 3124550 output states: several seconds per call, most of them past the back-end's kernel
    rng = np.random.default_rng(2)
    q, _ = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    backend = getattr(lw, sys.argv[1])()
    backend.set_unitary(q)
    sim = lw.StrongSimulator(backend)
    state = lw.FockState([1] * n + [0] * (m - n))
    print("ready", flush=True)
    try:
        sim.probs_svd(lw.SVDistribution(state))
        print("finished", flush=True)
    except KeyboardInterrupt as stop:
        print("interrupted", time.monotonic(), str(stop), flush=True)
    # The flag of that Ctrl-C is still set: a direct call of the back-end runs to its end all the same.
    backend.set_input_state(state)
    probabilities = backend.all_probabilities()
    print("direct call", len(probabilities) == math.comb(m + n - 1, n), abs(sum(probabilities) - 1) < 1e-9,
          flush=True)
    # The simulator and its back-end serve the next run as if nothing had happened.
    small = lw.SVDistribution(lw.FockState([1, 1] + [0] * (m - 2)))
    reference_backend = getattr(lw, sys.argv[1])()
    reference_backend.set_unitary(q)
    expected = lw.StrongSimulator(reference_backend).probs_svd(small)
    result = sim.probs_svd(small)
    print("again", all(abs(result[s] - p) < 1e-12 for s, p in expected.items()) and len(result) == len(expected),
          flush=True)
""")


def test_ctrl_c_stops_a_large_computation_of_every_slos_backend_at_once():
    # Before the back-ends and the simulator's own passes polled the flag, a Ctrl-C 1 s into a call of
    # several seconds was seen only when the call ended, and its result was thrown away.
    backends = ["SLOS", "SLOS_V2", "SLOS_V3"]
    env = {**os.environ, "PYTHONPATH": os.path.dirname(lw.__file__)}
    children = {name: subprocess.Popen([sys.executable, "-c", LARGE_CTRL_C_SCRIPT, name], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, env=env) for name in backends}
    sent = {}
    try:
        for name, child in children.items():
            assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(1.0)  # at least a second into each call
        for name, child in children.items():
            sent[name] = time.monotonic()
            child.send_signal(signal.SIGINT)
        outputs = {name: child.communicate(timeout=120) for name, child in children.items()}
    finally:
        for child in children.values():
            if child.poll() is None:
                child.kill()
    for name, (out, err) in outputs.items():
        lines = out.splitlines()
        assert len(lines) == 3, (name, out, err)
        outcome, at, message = lines[0].split(maxsplit=2)
        assert (outcome, message) == ("interrupted", "Process interrupted by user."), (name, err)
        assert float(at) - sent[name] < 2.0, name  # a fraction of a second in practice; generous for CI
        assert lines[1:] == ["direct call True True", "again True"], (name, err)


LATE_CTRL_C_SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import lumenwarp as lw
    m, n = 18, 9  # 3124550 output states, each with its probability and its detected state late in the call
    rng = np.random.default_rng(2)
    q, _ = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    backend = lw.SLOS_V2()
    backend.set_unitary(q)
    sim = lw.StrongSimulator(backend)
    sim.set_detectors([bytes.fromhex(sys.argv[1])] * m)
    sent = []

    def press_ctrl_c():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    def watch(progress, message):
        # Well into the detectors' pass, every output state of the back-end is held in large maps.
        if progress >= 0.9 and not sent:
            sent.append(None)
            threading.Timer(0.3, press_ctrl_c).start()
        return False

    sim.progress_callback = watch
    sim.callback_interval = 0.05
    try:
        sim.probs_svd(lw.SVDistribution(lw.FockState([1] * n + [0] * (m - n))))
        print("finished", flush=True)
    except KeyboardInterrupt as stop:
        print("interrupted", round(time.monotonic() - sent[-1], 3), str(stop), flush=True)
    # What the interruption dropped is freed meanwhile: the process computes on, and right.
    sim.progress_callback = None
    small = lw.SVDistribution(lw.FockState([1, 1] + [0] * (m - 2)))
    reference = lw.StrongSimulator(backend)
    reference.set_detectors([bytes.fromhex(sys.argv[1])] * m)
    expected = reference.probs_svd(small)
    result = sim.probs_svd(small)
    print("again", all(abs(result[s] - p) < 1e-12 for s, p in expected.items()) and len(result) == len(expected),
          flush=True)
""")


def test_a_late_ctrl_c_ends_a_large_call_without_waiting_for_its_maps_to_be_freed():
    # Late in a large call, the unwinding of the interruption used to free every map of millions of states
    # before KeyboardInterrupt reached Python (0.4 s at this size, 3 s at 20 modes and 10 photons); they are
    # now freed on another thread while Python goes on.
    env = {**os.environ, "PYTHONPATH": os.path.dirname(lw.__file__)}
    result = subprocess.run([sys.executable, "-c", LATE_CTRL_C_SCRIPT, THRESHOLD.hex()], capture_output=True,
                            text=True, env=env, timeout=120)
    lines = result.stdout.splitlines()
    assert len(lines) == 2, (result.stdout, result.stderr)
    outcome, delay, message = lines[0].split(maxsplit=2)
    assert (outcome, message) == ("interrupted", "Process interrupted by user."), result.stderr
    assert float(delay) < 2.0  # a few milliseconds in practice; generous for CI
    assert lines[1] == "again True", result.stderr


# ----------------------------------------------------------------------------------------------------------
# Randomized cases against a brute-force model of the whole experiment: per-output permanents, superposed
# components summed as amplitudes over photons labelled by noise tag, detectors as the fate of each photon
# (lost, or on one wire or one beam-splitter output), then the photon filter, heralds and post-selection.


def layered_detector(layers, reflectivity):
    body = b"\x0a\x01l\x10" + bytes([layers]) + b"\x19" + struct.pack("<d", reflectivity)
    return b"\x0a" + bytes([len(body)]) + body


@functools.lru_cache(maxsize=None)
def detection_law(detector, n):
    """Probability of each detected count for n photons, enumerating every photon's fate."""
    kind, *args = detector
    law = [0.0] * (n + 1)
    if kind == "wires":
        wires, cap, efficiency = args
        fates = [(None, 1 - efficiency)] + ([(w, efficiency / wires) for w in range(wires)] if wires else
                                            [(0, efficiency)])
    else:
        layers, r = args
        fates = [(path, math.prod(r if b == 0 else 1 - r for b in path))
                 for path in itertools.product((0, 1), repeat=layers)]
    counts_distinct = kind == "layered" or args[0] > 0  # fired outputs or wires, else surviving photons
    cap = args[1] if kind == "wires" and args[1] else n
    for fate in itertools.product(fates, repeat=n):
        hits = [where for where, _ in fate if where is not None]
        law[min(len(set(hits)) if counts_distinct else len(hits), cap)] += math.prod(p for _, p in fate)
    return law


def serialize(detector):
    kind, *args = detector
    if kind == "wires":
        return b"" if args == [0, 0, 1.0] else serialized_detector(args[0], args[1], args[2])
    return layered_detector(*args)


def exact_output(u, mixture, m):
    """Plain output counts -> probability for a mixture of state vectors given as ([(groups, amplitude)], p),
    groups being {noise tag: input counts}; components are summed coherently per tag-labelled output."""
    result = {}
    for vector, p in mixture:
        norm = math.sqrt(sum(abs(a) ** 2 for _, a in vector))
        labelled = {}
        for groups, a in vector:
            partial = {(): a / norm}
            for tag, counts in sorted(groups.items()):
                partial = {key + ((tag, out),): amp * amplitude(u, counts, out)
                           for key, amp in partial.items() for out in outputs(m, sum(counts))}
            for key, amp in partial.items():
                labelled[key] = labelled.get(key, 0) + amp
        for key, amp in labelled.items():
            plain = tuple(sum(out[i] for _, out in key) for i in range(m))
            result[plain] = result.get(plain, 0.0) + p * abs(amp) ** 2
    return result


def expected_experiment(u, mixture, m, case):
    """(accepted distribution, accepted mass, mass with enough detected photons)."""
    detected = exact_output(u, mixture, m)
    if case["detectors"]:
        spread = {}
        for out, p in detected.items():
            branches = {(): p}
            for mode, count in enumerate(out):
                law = detection_law(case["detectors"][mode], count)
                branches = {key + (k,): q * law[k] for key, q in branches.items() for k in range(count + 1) if law[k]}
            for key, q in branches.items():
                spread[key] = spread.get(key, 0.0) + q
        detected = spread
    heralds, ps_modes, ps_value = case["heralds"], case["ps"][0], case["ps"][1]
    needed = case["min_photons"] + sum(heralds.values())
    accepted, enough = {}, 0.0
    for counts, p in detected.items():
        if sum(counts) < needed:
            continue
        enough += p
        if any(counts[mode] != e for mode, e in heralds.items()):
            continue
        if ps_modes and sum(counts[i] for i in ps_modes) != ps_value:
            continue
        key = counts if case["keep_heralds"] else tuple(c for i, c in enumerate(counts) if i not in heralds)
        accepted[key] = accepted.get(key, 0.0) + p
    mass = sum(accepted.values())
    return {k: v / mass for k, v in accepted.items() if mass > 0}, mass, enough


def random_groups(rng, m, n, noisy):
    groups = {}
    for _ in range(n):
        counts = groups.setdefault(int(rng.integers(1, 4)) if noisy else 0, [0] * m)
        counts[int(rng.integers(m))] += 1
    return {tag: tuple(c) for tag, c in groups.items()} or {0: (0,) * m}


def groups_by_tag(state, m):
    """{noise tag: counts} read from the text of a plain or noisy state (plain photons carry tag 0)."""
    if isinstance(state, FockState):
        return {0: tuple(state)}
    groups = {}
    for mode, text in enumerate(str(state).strip("|>").split(",")):
        for tag in text.strip("{}").split("}{") if text.startswith("{") else []:
            groups.setdefault(int(tag), [0] * m)[mode] += 1
    return {tag: tuple(c) for tag, c in groups.items()} or {0: (0,) * m}


def basic_state(groups, m):
    if list(groups) == [0]:
        return FockState(list(groups[0]))
    text = ",".join("".join(f"{{{t}}}" * groups[t][i] for t in sorted(groups)) or "0" for i in range(m))
    return NoisyFockState(f"|{text}>")


def random_experiment(rng):
    m = int(rng.integers(2, 5))
    if rng.random() < 0.8:
        u = haar(m, int(rng.integers(1 << 30)))
    else:  # a permutation with phases: most outputs have probability exactly zero
        u = np.eye(m)[rng.permutation(m)] * np.exp(1j * rng.uniform(0, 6, m))
    mixture, vectors = [], set()
    for _ in range(int(rng.integers(1, 4))):
        size = 1 if rng.random() < 0.5 else int(rng.integers(2, 4))
        vector, seen = [], set()
        for _ in range(size):
            groups = random_groups(rng, m, int(rng.integers(0 if size == 1 else 1, 4)), rng.random() < 0.4)
            if tuple(sorted(groups.items())) not in seen:
                seen.add(tuple(sorted(groups.items())))
                vector.append((groups, complex(rng.normal(), rng.normal())))
        if len(vector) > 1 or frozenset(seen) not in vectors:  # one entry per lone basic state
            vectors.add(frozenset(seen))
            mixture.append((vector, float(rng.uniform(0.1, 1))))
    total = sum(p for _, p in mixture)
    mixture = [(v, p / total) for v, p in mixture]
    wire_kinds = [("wires", 0, 0, 1.0), ("wires", 0, 1, 1.0), ("wires", 2, 0, 1.0), ("wires", 0, 2, 0.7),
                  ("wires", 3, 1, 0.9), ("layered", 1, 0.5), ("layered", 2, 0.3)]
    modes = rng.permutation(m).tolist()
    case = {
        "heralds": {int(mode): int(rng.integers(0, 3)) for mode in modes[:int(rng.integers(0, m))]},
        "detectors": [wire_kinds[i] for i in rng.integers(len(wire_kinds), size=m)] if rng.random() < 0.5 else [],
        "min_photons": int(rng.integers(0, 3)),
        "ps": (sorted(rng.choice(m, size=int(rng.integers(1, m + 1)), replace=False).tolist()),
               int(rng.integers(0, 3))) if rng.random() < 0.3 else ([], 0),
        "keep_heralds": bool(rng.random() < 0.5),
        "differentiate_perf": bool(rng.random() < 0.5),
    }
    return m, u, mixture, case


def configure(sim, case):
    sim.heralds = case["heralds"]
    sim.set_detectors([serialize(d) for d in case["detectors"]])
    sim.min_photons_filter = case["min_photons"]
    modes, value = case["ps"]
    sim.postselect = PostSelect(f"[{', '.join(map(str, modes))}] == {value}") if modes else PostSelect()
    sim.keep_heralds = case["keep_heralds"]
    sim.differentiate_perf = case["differentiate_perf"]
    sim.rel_precision = 1e-14


def check_against_model(sim, run, m, u, mixture, case, label):
    distribution, mass, enough = expected_experiment(u, mixture, m, case)
    if mass < 1e-13:
        with pytest.raises(RuntimeError) as error:
            run()
        assert str(error.value) == "Unable to normalize an empty distribution"
        return
    assert_same(run(), distribution, 1e-8 / min(1.0, 1e3 * mass))
    physical, logical = sim.get_physical_perf(), sim.get_logical_perf()
    assert physical * logical == pytest.approx(mass, abs=1e-9), label
    # Each figure on its own is exact when nothing is filtered early in its place.
    perfect = all(d == ("wires", 0, 0, 1.0) for d in case["detectors"])
    if case["differentiate_perf"] or perfect or not case["heralds"]:
        assert physical == pytest.approx(enough, abs=1e-9), label


def test_random_experiments_match_the_brute_force_model_on_every_backend_and_cache():
    # One simulator per back-end, reconfigured for every case: nothing of a computation may leak into the next.
    rng = np.random.default_rng(2024)
    simulators = [(backend(), backend.__name__) for backend in BACKENDS]
    simulators = [(back_end, StrongSimulator(back_end), name) for back_end, name in simulators]
    for index in range(150):
        m, u, mixture, case = random_experiment(rng)
        svd = SVDistribution({sum((StateVector(basic_state(g, m)) * a for g, a in vector), StateVector()): p
                              for vector, p in mixture})
        for back_end, sim, name in simulators:
            back_end.set_unitary(u)
            configure(sim, case)
            for vector_cache in (False, True):
                sim.use_vector_cache = vector_cache
                check_against_model(sim, lambda: sim.probs_svd(svd), m, u, mixture, case,
                                    f"case {index} {name} vector cache {vector_cache}")


def test_random_source_experiments_match_the_brute_force_model():
    rng = np.random.default_rng(7)
    sim_backend = lw.SLOS_V2()
    sim = StrongSimulator(sim_backend)
    for index in range(40):
        m, u, _, case = random_experiment(rng)
        expected_input = FockState([0] * (m - 2) + [int(rng.random() < 0.6), 1])
        source = lw.Source(emission_probability=float(rng.choice([1.0, 0.8])),
                           multiphoton_component=float(rng.choice([0.0, 0.05])),
                           indistinguishability=float(rng.choice([1.0, 0.7])), losses=float(rng.choice([0.0, 0.2])))
        mixture = []
        for vector, p in source.generate_distribution(expected_input).items():
            (state,) = list(vector.keys())
            mixture.append(([(groups_by_tag(state, m), 1.0)], p))
        sim_backend.set_unitary(u)
        configure(sim, case)
        for vector_cache in (False, True):
            sim.use_vector_cache = vector_cache
            check_against_model(sim, lambda: sim.probs_svd(source, expected_input), m, u, mixture, case,
                                f"source case {index} vector cache {vector_cache}")
