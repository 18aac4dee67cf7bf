"""StrongSimulator fed by a Source: its output against figures that follow from the source model alone (the
mean count of every output mode, the law of the total photon number), and against the same simulator fed the
source's generated distribution, alone and as users combine detectors, heralds, post-selection, the photon
filter and the two caches."""
import math
import os
import re
import sys

import numpy as np
import pytest

import lumenwarp as lw
from child_process import run_isolated
from lumenwarp import FockState, PostSelect, StrongSimulator

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
from demo import serialized_detector  # noqa: E402


def haar(m, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def simulator(u, rel_precision):
    backend = lw.SLOS_V2()
    backend.set_unitary(u)
    sim = StrongSimulator(backend)
    sim.rel_precision = rel_precision
    return sim


def one_emitter_law(source):
    """The photon-number law of one emitter, from the source's own distribution for a one-photon input."""
    law = {}
    for vector, p in source.generate_distribution(FockState([1])).items():
        (n,) = vector.n  # one basic state per vector: its photon count
        law[n] = law.get(n, 0.0) + p
    return np.array([law.get(k, 0.0) for k in range(max(law) + 1)])


def source_figures(source, u, expected):
    """Independent emitters: mode k's mean count is mu * sum_i |u[k, i]|^2 over the emitters' modes i, and the
    total photon number is the sum of independent one-emitter counts (their law convolved n times)."""
    law = one_emitter_law(source)
    mu = float(np.dot(np.arange(len(law)), law))
    modes = [mode for mode, count in enumerate(expected) for _ in range(count)]
    means = mu * np.array([sum(abs(u[k, i]) ** 2 for i in modes) for k in range(len(expected))])
    total = np.array([1.0])
    for _ in modes:
        total = np.convolve(total, law)
    return means, total


def counts_of(state):
    """The per-mode counts of a plain state, read from its text (quicker than iterating its modes)."""
    return [int(count) for count in str(state)[1:-1].split(",")]


def figure_error(fsd, source, u, expected):
    """The largest difference between the output's figures and the source model's."""
    means, total = source_figures(source, u, expected)
    entries = list(fsd.items())
    counts = np.array([counts_of(state) for state, _ in entries], dtype=float).reshape(-1, len(expected))
    probabilities = np.array([p for _, p in entries])
    got_total = np.bincount(counts.sum(axis=1).astype(int), weights=probabilities, minlength=len(total))
    return max(np.abs(probabilities @ counts - means).max(), np.abs(got_total - total).max())


def tvd(a, b):
    a, b = dict(a.items()), dict(b.items())
    return 0.5 * sum(abs(a.get(s, 0.0) - b.get(s, 0.0)) for s in a.keys() | b.keys())


def lost_by_the_distribution_floor(sim):
    """Bounds the total variation between the two roads' results from the distribution road's logical performance
    (no heralds, no post-selection: the mass of the inputs it kept). The source road keeps every input that the
    distribution road keeps, so both results lie within d / (1 - d) of each other, d the mass that one left out."""
    lost = 1 - sim.get_logical_perf()
    return lost / (1 - lost) + 1e-11


MIXED = dict(emission_probability=0.8, multiphoton_component=0.05, indistinguishability=0.85, losses=0.1)
SOURCES = [  # label, source, (modes, photons); the larger sizes go to the sources with fewer events
    ("losses", dict(losses=0.3), (12, 6)),
    ("distinguishability", dict(indistinguishability=0.8), (12, 6)),
    ("emission and distinguishability", dict(emission_probability=0.9, indistinguishability=0.9), (10, 5)),
    ("pairs", dict(multiphoton_component=0.05, g2_distinguishable=False), (8, 4)),
    ("distinguishable pairs", dict(multiphoton_component=0.05, g2_distinguishable=True), (8, 4)),
    ("pairs and distinguishability", dict(multiphoton_component=0.05, indistinguishability=0.8,
                                          g2_distinguishable=False), (8, 4)),
    ("everything", dict(MIXED, g2_distinguishable=False), (8, 4)),
    ("everything, distinguishable pairs", dict(MIXED, g2_distinguishable=True), (8, 4)),
    ("everything, few modes", dict(MIXED, g2_distinguishable=True), (6, 3)),
]


@pytest.mark.parametrize("rel_precision", [1e-6, 1e-10], ids=["default precision", "precision 1e-10"])
@pytest.mark.parametrize("label, parameters, size", SOURCES, ids=[case[0] for case in SOURCES])
def test_source_road_is_as_exact_as_the_distribution_road(label, parameters, size, rel_precision):
    m, n = size
    source = lw.Source(**parameters)
    u = haar(m, 1)
    expected = FockState([1] * n + [0] * (m - n))
    sim = simulator(u, rel_precision)
    from_source = sim.probs_svd(source, expected)
    from_distribution = sim.probs_svd(source.generate_distribution(expected))
    bound = lost_by_the_distribution_floor(sim)

    source_error = figure_error(from_source, source, u, expected)
    distribution_error = figure_error(from_distribution, source, u, expected)
    if rel_precision == 1e-6:
        assert source_error <= max(2 * distribution_error, 1e-12), (source_error, distribution_error)
    else:
        assert source_error <= 1e-7
    # The roads differ by what the distribution's floor leaves out, nothing more.
    assert tvd(from_source, from_distribution) <= bound


def test_the_source_road_skips_the_events_below_its_floor():
    # A floor above every input but the largest leaves one input: the expected input alone, all emitters
    # delivering their photon.
    source = lw.Source(emission_probability=0.9, indistinguishability=0.9)
    u = haar(4, 2)
    sim = simulator(u, 0.99)
    only_expected = simulator(u, 1e-6).probs_svd(lw.SVDistribution(FockState([1, 1, 0, 0])))
    result = sim.probs_svd(source, FockState([1, 1, 0, 0]))
    assert tvd(result, only_expected) < 1e-12
    assert sim.get_physical_perf() == pytest.approx(1.0)


def tag_counts(vector):
    """Per mode of a one-state vector of the source's distribution, its photons' noise tags (0: the common tag),
    read from its text: "|2{0}{3},0>" holds tags [0, 0, 3] on mode 0 and none on mode 1."""
    modes = []
    for part in str(vector)[1:-1].split(","):
        tags = [int(tag) for count, tag in re.findall(r"(\d*)\{(\d+)\}", part) for _ in range(int(count or 1))]
        modes.append(tags if tags or part in ("", "0") else [0] * int(part))
    return modes


def inputs_told_apart(distribution):
    """The inputs of the source's road as the README defines them: per mode, the common-tag photons and the
    photons of a tag of their own, with every photon of an input of at most one common-tag photon counted as
    one of its own; each input's probability is the sum of the entries that make it."""
    inputs = {}
    for vector, probability in distribution.items():
        modes = tag_counts(vector)
        shared = sum(tags.count(0) for tags in modes) > 1
        key = tuple((tags.count(0), len(tags) - tags.count(0)) if shared else (0, len(tags)) for tags in modes)
        photons = sum(len(tags) for tags in modes)
        inputs[key] = (photons, inputs.get(key, (0, 0.0))[1] + probability)
    return inputs.values()


@pytest.mark.parametrize("parameters", [(0.9, 0.05, 0.6, 0.2), (1.0, 0.02, 0.9, 0.3), (0.7, 0.1, 0.3, 0.4)])
def test_the_source_road_keeps_the_inputs_that_its_description_keeps(parameters):
    # The mass kept is the sum of the inputs above the floor, each input gathering its entries of the
    # distribution (without the lone common-tag rule, 136 of these 180 cases would differ).
    source = lw.Source(*parameters)
    for expected in ([1, 1, 1], [2, 1], [3, 0, 1], [1] * 5, [2, 2]):
        distribution = source.generate_distribution(FockState(expected), 0)
        inputs = list(inputs_told_apart(distribution))
        for min_photons in (0, 2, 3):
            eligible = [p for vector, p in distribution.items() if sum(vector.n) >= min_photons]
            for rel_precision in (1e-1, 1e-2, 1e-3):
                floor = rel_precision * max(eligible)
                kept = sum(p for photons, p in inputs if photons >= min_photons and p > floor)
                sim = simulator(np.eye(len(expected)), rel_precision)
                sim.min_photons_filter = min_photons
                sim.probs_svd(source, FockState(expected))
                context = (expected, min_photons, rel_precision)
                assert sim.get_logical_perf() * sim.get_physical_perf() == pytest.approx(kept, abs=1e-12), context


THRESHOLD = serialized_detector(max_detections=1, name="threshold")
PNR = serialized_detector(n_wires=2, name="pseudo-PNR")
LOSSY = serialized_detector(efficiency=0.8, name="lossy")

SETTINGS = [  # label, detectors of the 6 modes (None: perfect), heralds, post-selection, photon filter
    ("perfect", None, {}, "", 0),
    ("filter", None, {}, "", 2),
    ("heralds", None, {4: 0, 5: 1}, "", 0),
    ("heralds and post-selection", None, {5: 1}, "[0, 1] == 1", 1),
    ("threshold detectors", [THRESHOLD] * 6, {}, "", 0),
    ("threshold detectors and heralds", [THRESHOLD] * 6, {5: 1}, "[0] > 0", 1),
    ("pseudo-PNR detectors", [PNR] * 6, {4: 1}, "", 0),
    ("mixed detectors", [b"", THRESHOLD, PNR, LOSSY, b"", LOSSY], {5: 0}, "[1, 2] >= 1", 2),
]


@pytest.mark.parametrize("use_vector_cache", [False, True], ids=["map cache", "vector cache"])
@pytest.mark.parametrize("label, detectors, heralds, postselect, min_photons", SETTINGS,
                         ids=[case[0] for case in SETTINGS])
def test_both_roads_agree_as_users_combine_settings(label, detectors, heralds, postselect, min_photons,
                                                    use_vector_cache):
    source = lw.Source(**dict(MIXED, g2_distinguishable=True))
    expected = FockState([1, 1, 1, 1, 0, 0])
    results = []
    for road in ("source", "distribution"):
        sim = simulator(haar(6, 3), 1e-12)
        sim.use_vector_cache = use_vector_cache
        if detectors:
            sim.set_detectors(detectors)
        sim.heralds = heralds
        sim.postselect = PostSelect(postselect) if postselect else PostSelect()
        sim.min_photons_filter = min_photons
        result = (sim.probs_svd(source, expected) if road == "source"
                  else sim.probs_svd(source.generate_distribution(expected)))
        results.append((result, sim.get_physical_perf(), sim.get_logical_perf()))
    (from_source, physical, logical), (from_distribution, physical_d, logical_d) = results
    assert tvd(from_source, from_distribution) < 1e-9
    assert physical == pytest.approx(physical_d, abs=1e-9)
    assert logical == pytest.approx(logical_d, abs=1e-9)


LAYOUTS = [  # label, source, expected counts per mode (the modes after them empty), modes, precision
    ("one emitter per mode", dict(MIXED, g2_distinguishable=False), [1] * 5, 10, 1e-6),
    ("two per mode, pairs", dict(multiphoton_component=0.08, losses=0.2, g2_distinguishable=False), [2] * 3, 6, 1e-8),
    ("two per mode, distinguishable pairs", dict(multiphoton_component=0.08, indistinguishability=0.9,
                                                 g2_distinguishable=True), [2] * 3, 6, 1e-8),
    ("three per mode", dict(emission_probability=0.9, indistinguishability=0.9, losses=0.3), [3] * 3, 6, 1e-8),
    ("mixed loads", dict(MIXED, g2_distinguishable=True), [3, 1, 0, 2], 5, 1e-6),
    ("many per mode, high loss", dict(losses=0.99), [65, 65], 2, 1e-6),
    ("many per mode, high loss, fine", dict(losses=0.99), [65, 65], 2, 1e-10),
    ("many per mode, lossy and distinguishable", dict(indistinguishability=0.7, losses=0.6), [6, 6], 3, 1e-8),
]


@pytest.mark.parametrize("label, parameters, counts, m, rel_precision", LAYOUTS, ids=[case[0] for case in LAYOUTS])
def test_several_emitters_on_a_mode_are_as_exact_as_the_distribution(label, parameters, counts, m, rel_precision):
    # Emitters on one mode whose outcomes make the same input count together against the floor, so the source
    # road keeps at least what the distribution road keeps: it is at least as close to the source model's own
    # figures, keeps at least as much mass, and agrees with the distribution road within what that one drops.
    source = lw.Source(**parameters)
    u = haar(m, 4)
    expected = FockState(counts + [0] * (m - len(counts)))
    sim_source, sim_distribution = simulator(u, rel_precision), simulator(u, rel_precision)
    from_source = sim_source.probs_svd(source, expected)
    from_distribution = sim_distribution.probs_svd(source.generate_distribution(expected))

    source_error = figure_error(from_source, source, u, expected)
    distribution_error = figure_error(from_distribution, source, u, expected)
    assert source_error <= distribution_error * 1.01 + 1e-12, (source_error, distribution_error)
    assert sim_source.get_logical_perf() >= sim_distribution.get_logical_perf() - 1e-13
    assert sim_source.get_physical_perf() == pytest.approx(sim_distribution.get_physical_perf(), abs=1e-13)
    assert tvd(from_source, from_distribution) <= lost_by_the_distribution_floor(sim_distribution)


# ----------------------------------------------------------------------------------------------------------
# The precision and the photon filter at their limits

DFT5 = np.fft.fft(np.eye(5)) / np.sqrt(5)
PAIRS = dict(emission_probability=0.9, multiphoton_component=0.03, indistinguishability=0.9, losses=0.1)
THREE_EMITTERS = FockState([1, 1, 1, 0, 0])
ROADS = ["source", "distribution"]


def run_road(sim, source, expected, road):
    if road == "source":
        return sim.probs_svd(source, expected)
    return sim.probs_svd(source.generate_distribution(expected))


def outcome_of(call):
    """The call's error as its type and message, with the notes that say why after " | "."""
    try:
        return call()
    except (ValueError, RuntimeError) as error:
        return " | ".join([f"{type(error).__name__}: {error}", *getattr(error, "__notes__", [])])


# The message stays the system's own text; the note says why nothing is left.
EVERY_INPUT_LEFT_OUT = "RuntimeError: Unable to normalize an empty distribution | rel_precision {} is 1 or more, " \
                       "which leaves out every input"
PRECISION_LIMITS = [  # precision, outcome on both roads
    (-math.inf, "ValueError: rel_precision must be finite, not -inf"),
    (math.inf, "ValueError: rel_precision must be finite, not inf"),
    (math.nan, "ValueError: rel_precision must be a number, not NaN"),
    (1.0, EVERY_INPUT_LEFT_OUT.format(1)),
    (1.5, EVERY_INPUT_LEFT_OUT.format(1.5)),
    (2.0, EVERY_INPUT_LEFT_OUT.format(2)),
]


@pytest.mark.parametrize("road", ROADS)
def test_precisions_at_their_limits_are_refused_or_keep_everything_alike_on_both_roads(road):
    # 0 x -inf is NaN where the largest input's share is 0, which made the floor NaN: -inf kept 56 of the 462
    # states on the distribution's road. Infinities are refused as NaN is; from 1 on every input is left out,
    # which the error says; at or below 0 every input is kept.
    source = lw.Source(**PAIRS)
    sim = simulator(DFT5, 1e-6)
    sim.min_photons_filter = 1
    run_road(sim, source, THREE_EMITTERS, road)
    figures = (sim.get_physical_perf(), sim.get_logical_perf())
    sim.min_photons_filter = 0
    for precision, expected in PRECISION_LIMITS:
        sim.rel_precision = precision
        assert outcome_of(lambda: run_road(sim, source, THREE_EMITTERS, road)) == expected
        if expected.startswith("ValueError"):  # refused before any work
            assert (sim.get_physical_perf(), sim.get_logical_perf()) == figures
        else:
            assert (sim.get_physical_perf(), sim.get_logical_perf()) == (pytest.approx(1.0), 0.0)
    exact = None
    for precision in (-1e300, -1.0, 0.0, 1e-300, 1e-12):
        sim.rel_precision = precision
        result = run_road(sim, source, THREE_EMITTERS, road)
        assert len(result) == 462 and sim.get_logical_perf() == pytest.approx(1.0, abs=1e-14)
        exact = exact or result
        assert tvd(result, exact) < 1e-13


FILTERS_BEYOND_THE_EMITTERS = """
    import time
    import numpy as np
    from address_limits import print_outcomes_under_limits
    source = Source(emission_probability=0.9, indistinguishability=0.9, losses=0.1)  # at most one photon each
    backend = SLOS_V2()
    backend.set_unitary(np.fft.fft(np.eye(5)) / np.sqrt(5))
    sim = StrongSimulator(backend)
    expected = FockState([1, 1, 1, 0, 0])

    def attempt(road, min_photons, rel_precision):
        sim.min_photons_filter, sim.rel_precision = min_photons, rel_precision
        start = time.monotonic()
        try:
            sim.probs_svd(*((source, expected) if road == "source" else (source.generate_distribution(expected),)))
            outcome = "computed"
        except RuntimeError as error:
            outcome = str(error)
        physical = round(sim.get_physical_perf(), 12) + 0.0  # the distribution's road subtracts from 1
        return f"{outcome} | physical {physical} | at once: {time.monotonic() - start < 5}"

    for road in ("source", "distribution"):
        for min_photons in (4, 200_000_000, 2 ** 31 - 1):
            for rel_precision in (1e-6, 1.0):
                print_outcomes_under_limits([1 << 30], lambda: attempt(road, min_photons, rel_precision))
"""


def test_a_filter_beyond_what_the_emitters_deliver_answers_at_once_on_both_roads():
    # Three emitters deliver at most 3 photons: no input passes a filter of 4 or more, whatever the precision,
    # and the walk's tables, once sized by the filter (200 million photons: gigabytes), are sized by the emitters.
    lines = run_isolated(FILTERS_BEYOND_THE_EMITTERS, timeout=300)
    assert lines == ["Unable to normalize an empty distribution | physical 0.0 | at once: True"] * 12


def output_photons(fsd):
    return {sum(counts_of(state)) for state in fsd.keys()}


COMBINATIONS = [  # label, detectors of the 5 modes (None: perfect), heralds, post-selection, keep_heralds
    ("perfect", None, {}, "", True),
    ("herald and post-selection", None, {4: 1}, "[0, 1] > 0", True),
    ("threshold detectors, herald removed", [THRESHOLD] * 5, {3: 1}, "", False),
    ("mixed detectors", [b"", THRESHOLD, PNR, LOSSY, b""], {}, "[2] == 1", True),
]
PRECISIONS = [-math.inf, -1.0, 0.0, 1e-12, 1e-6, 0.5, 1.0, 2.0, math.inf, math.nan]
FILTERS = [0, 1, 2, 3, 4, 5, 6, 7, 200_000_000, 2 ** 31 - 1]  # the last plus a herald tops int


@pytest.mark.parametrize("backend", [lw.SLOS, lw.SLOS_V2, lw.SLOS_V3, lw.SLAP], ids=lambda b: b.__name__)
def test_every_law_holds_the_filter_and_both_roads_agree_as_users_combine_settings(backend):
    # Two emitters on one mode and one on another, with pairs: up to 6 photons. On every back-end, for every
    # setting, filter and precision, both roads end alike (the same error, or laws of the same states within
    # what the precision leaves out), and no law holds a state below the filter.
    source = lw.Source(**dict(PAIRS, g2_distinguishable=False))
    expected = FockState([2, 1, 0, 0, 0])
    u = haar(5, 6)
    for label, detectors, heralds, postselect, keep_heralds in COMBINATIONS:
        def configured(min_photons, rel_precision):
            b = backend()
            b.set_unitary(u)
            sim = StrongSimulator(b)
            if detectors:
                sim.set_detectors(detectors)
            sim.heralds, sim.keep_heralds = heralds, keep_heralds
            sim.postselect = PostSelect(postselect) if postselect else PostSelect()
            sim.min_photons_filter, sim.rel_precision = min_photons, rel_precision
            return sim

        for min_photons in FILTERS:
            exact = outcome_of(lambda: configured(min_photons, 0.0).probs_svd(source, expected))
            for rel_precision in PRECISIONS:
                context = (label, min_photons, rel_precision)
                results = {}
                for road in ROADS:
                    sim = configured(min_photons, rel_precision)
                    results[road] = outcome_of(lambda: run_road(sim, source, expected, road))
                    if not isinstance(results[road], str):
                        least = min_photons + (sum(heralds.values()) if keep_heralds else 0)
                        assert min(output_photons(results[road])) >= least, (context, road)
                from_source, from_distribution = results["source"], results["distribution"]
                assert isinstance(from_source, str) == isinstance(from_distribution, str), (context, results)
                if isinstance(from_source, str):
                    assert from_source == from_distribution, context
                    continue
                # The source's road keeps what the distribution's keeps, and maybe more: it is at least about as
                # close to the exact law, so the two lie within twice the distribution road's distance to it.
                assert tvd(from_source, from_distribution) <= 2 * tvd(from_distribution, exact) + 1e-9, context
