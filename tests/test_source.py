"""Source, SourceSampler and SimpleSourceIterator from Python: defaults, validation, equality, copies, the three
views of a source's input and the lifetime of iterators."""
import collections
import copy
import gc
import hashlib
import itertools
import math

import pytest

import lumenwarp as lw
from child_process import run_isolated
from lumenwarp import FockState, NoisyFockState, Source


def grouping(state):
    """The groups of mutually indistinguishable photons of an input, as a sorted tuple of per-mode counts."""
    if isinstance(state, NoisyFockState):
        groups = [tuple(part) for part in state.separate_state()]
    elif isinstance(state, FockState):
        groups = [tuple(state)]
    else:  # a separated sample: one state per group
        groups = [tuple(part) for part in state]
    return tuple(sorted(group for group in groups if sum(group)))


def grouped_distribution(svd, min_photons=0):
    result = collections.defaultdict(float)
    for sv, probability in svd.items():
        state = next(iter(sv.keys()))
        key = grouping(state)
        if sum(map(sum, key)) >= min_photons:
            result[key] += probability
    return result


# ----------------------------------------------------------------------------------------------------------
# Source


def test_defaults_make_a_perfect_source():
    source = Source()
    assert source.is_perfect is True
    assert source.partially_distinguishable is False
    assert (source.emission_probability, source.multiphoton_component, source.indistinguishability,
            source.losses, source.is_g2_distinguishable) == (1.0, 0.0, 1.0, 0.0, True)
    assert isinstance(source.emission_probability, float)
    expected = FockState([1, 0, 2])
    svd = source.generate_distribution(expected)
    assert isinstance(svd, lw.SVDistribution)
    assert len(svd) == 1 and svd[expected] == 1.0
    samples = source.create_sampler(expected).generate_samples(3)
    assert samples == [NoisyFockState(expected)] * 3  # every photon with the common tag 0


@pytest.mark.parametrize("args, kwargs, message", [
    ((1.0, 0.6), {}, "emission_probability * g2 higher than 0.5 can not be computed"),
    ((), {"losses": 1.0}, "losses must be in [0,1)"),
    ((), {"emission_probability": 0.0}, "emission_probability must be in (0;1]"),
    ((0.0, 2.0), {}, "emission_probability must be in (0;1]"),
    ((1.0, -0.5), {}, "multiphoton_component must be in [0,1]"),
    ((), {"indistinguishability": 1.5}, "indistinguishability must be in [0,1]"),
    ((math.nan,), {}, "emission_probability must be in (0;1]"),
])
def test_validation_messages(args, kwargs, message):
    with pytest.raises(ValueError) as error:
        Source(*args, **kwargs)
    assert str(error.value) == message


def test_accepted_edges_and_distinguishability():
    assert Source(1.0, 0.5).multiphoton_component == 0.5
    assert Source(indistinguishability=0.0).indistinguishability == 0.0
    assert Source(indistinguishability=0.9).partially_distinguishable
    assert Source(0.9, 0.1).partially_distinguishable
    assert not Source(0.9, 0.1, g2_distinguishable=False).partially_distinguishable


def test_equality_copies_and_immutability():
    assert Source() == Source()
    assert not (Source() == Source(g2_distinguishable=False))
    assert (Source() == 1) is False
    assert Source() != Source(0.5)
    source = Source(0.9, 0.03, 0.8, 0.1)
    assert copy.copy(source) == source and copy.deepcopy(source) == source
    assert copy.copy(source) is not source
    with pytest.raises(TypeError):
        hash(source)
    with pytest.raises(TypeError):
        source.__deepcopy__([])
    for name in ["emission_probability", "multiphoton_component", "indistinguishability", "losses",
                 "is_g2_distinguishable", "is_perfect", "partially_distinguishable"]:
        with pytest.raises(AttributeError):
            setattr(source, name, 0.5)


@pytest.mark.parametrize("method", ["generate_distribution", "create_sampler", "create_simple_iterator"])
def test_expected_input_must_be_a_fock_state(method):
    source = Source(0.9)
    for wrong in [NoisyFockState("|{0},0>"), lw.AnnotatedFockState("|{P:H},0>"), [1, 0], "|1,0>"]:
        with pytest.raises(TypeError):
            getattr(source, method)(wrong)
    getattr(source, method)(FockState([1, 0]))  # threshold 0.0 or no photon filter by default


def test_integer_parameters_refuse_floats():
    with pytest.raises(TypeError):
        Source(0.9).create_sampler(FockState([1]), 1.5)
    with pytest.raises(TypeError):
        Source(0.9).create_sampler(FockState([1]), 2 ** 31)


def test_generate_distribution_figures():
    # A lossy source: plain states only, no two-photon state even at threshold 0.
    svd = Source(1, 0, 1, 0.2).generate_distribution(FockState([1]))
    assert {str(next(iter(sv.keys()))): p for sv, p in svd.items()} == pytest.approx({"|0>": 0.2, "|1>": 0.8})
    # Partially distinguishable: noisy states summing to 1, tags numbered per emitter.
    svd = Source(0.9, 0.03, 0.8, 0.1).generate_distribution(FockState([1, 1]), 1e-4)
    assert sum(p for _, p in svd.items()) == pytest.approx(1.0)
    assert svd[NoisyFockState("|{1},{3}>")] > 0
    with pytest.raises(RuntimeError, match="^Too many distinguishable photons: more than 255 noise tags needed$"):
        Source(1, 0.01, 0.999).generate_distribution(FockState([1] * 128), 0.05)
    assert len(Source(0.9, 0.03, 0.8, 0.1).generate_distribution(FockState([2, 1]), 0.95)) == 0


GENERATE_UNDER_A_LIMIT = """
    import time
    from address_limits import print_outcomes_under_limits
    source = Source(emission_probability=0.9, multiphoton_component=0.02, indistinguishability=0.9, losses=0.3)

    def attempt(counts, threshold):
        start = time.monotonic()
        try:
            outcome = f"{len(source.generate_distribution(FockState(counts), threshold))} states"
        except MemoryError as error:
            outcome = f"MemoryError: {error}"
        return f"{outcome} | at once: {time.monotonic() - start < 5}"

    for counts, threshold in (([4, 4], 0.0), ([6, 6], 0.0), ([10, 10], 0.0), ([6, 6], 1e-6)):
        print_outcomes_under_limits([1 << 30], lambda: attempt(counts, threshold))
"""


def test_a_distribution_beyond_memory_is_refused_at_once_and_one_that_fits_is_built():
    # 12 emitters with distinguishable photons: (k + 4) 4^(k - 1) states on a mode of k, multiplied over the
    # modes: 10240^2 for |6,6>, more than the memory of this process, which the call used to fill until it
    # failed. 512^2 for |4,4> fit, and a threshold bounds the count by its inverse.
    lines = run_isolated(GENERATE_UNDER_A_LIMIT, timeout=300)
    assert lines[0] == "262144 states | at once: True"
    for line, counts, states in ((lines[1], "6,6", "1.05e+08"), (lines[2], "10,10", "1.35e+13")):
        assert line.startswith(f"MemoryError: Source distribution of |{counts}> holds up to {states} states, "), line
        assert line.endswith("bytes of memory can hold | at once: True"), line
    assert lines[3] == "8111 states | at once: True"


PRUNED_UNDER_A_LIMIT = """
    import hashlib, resource
    from address_limits import address_space
    source = Source(emission_probability=0.9, multiphoton_component=0.02, indistinguishability=0.9, losses=0.3)

    for counts, threshold, room in CASES:
        # Only the call runs under the limit; the digest of its result is taken once the limit is lifted.
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (room << 20), resource.RLIM_INFINITY))
        try:
            svd = source.generate_distribution(FockState(counts), threshold)
        except MemoryError as error:
            svd = error
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        if isinstance(svd, MemoryError):
            print(f"MemoryError: {svd}", flush=True)
            continue
        items = sorted((str(next(iter(sv.keys()))), p.hex()) for sv, p in svd.items())
        print(f"{len(svd)} states {hashlib.sha1(repr(items).encode()).hexdigest()}", flush=True)
        del svd, items
"""

# (input, threshold, MiB of room above the process, what is built there: a count of states, or None for refused).
# The pruning keeps far fewer states than the emitters' outcomes allow (5^10 and 10240^2 here), and the count
# of what it keeps decides; the bytes a state takes cover the real peak, so what cannot be held is refused
# before anything is built rather than failing on the way.
BOTH_WAYS = [
    ([6, 6], 1e-8, 48, 67333),  # a 26 MB peak
    ([1] * 10, 1e-7, 18, None),  # a 22.6 MB peak
    ([1] * 10, 1e-7, 48, 62409),
    ([7], 0.0, 28, None),  # a 30.6 MB peak, estimated at 33.4 MB: 28 MiB (29.4 MB) lies between them
    ([7], 0.0, 48, 45056),
]


def test_pruned_distributions_are_built_when_they_fit_and_refused_at_once_when_they_do_not():
    script = PRUNED_UNDER_A_LIMIT.replace("CASES", repr([case[:3] for case in BOTH_WAYS]))
    lines = run_isolated(script, timeout=300)
    assert len(lines) == len(BOTH_WAYS)
    source = Source(emission_probability=0.9, multiphoton_component=0.02, indistinguishability=0.9, losses=0.3)
    for line, (counts, threshold, room, states) in zip(lines, BOTH_WAYS):
        if states is None:
            text = FockState(counts)
            assert line.startswith(f"MemoryError: Source distribution of {text} holds up to "), line
            assert line.endswith("bytes of memory can hold"), line
            continue
        svd = source.generate_distribution(FockState(counts), threshold)  # without a limit, in this process
        items = sorted((str(next(iter(sv.keys()))), p.hex()) for sv, p in svd.items())
        assert line == f"{states} states {hashlib.sha1(repr(items).encode()).hexdigest()}", (counts, line)


@pytest.mark.parametrize("counts", [[1, 0], [2, 1], [3], [0, 1, 1]])
def test_a_threshold_above_every_outcome_gives_an_empty_distribution_whatever_the_emitters(counts):
    source = Source(0.9, 0.03, 0.8, 0.1)
    for threshold in (0.95, 1.0, math.inf):
        assert len(source.generate_distribution(FockState(counts), threshold)) == 0
    for any_source in (source, Source()):
        with pytest.raises(ValueError) as error:
            any_source.generate_distribution(FockState(counts), math.nan)
        assert str(error.value) == "prob_threshold must be a number, not NaN"


def readme_model(e, g, indistinguishability, losses, g2_distinguishable, counts):
    """The input distribution as the README's section on the source model describes it, by brute force over the
    outcomes of every emitter, grouped as `grouping` groups states."""
    t = 1 - losses
    p2 = (1 - e * g - math.sqrt(1 - 2 * e * g)) / g if g > 0 else 0.0
    P2, P1b = p2 * t * t, p2 * (1 - t) * t
    P1 = (e - p2) * t + P1b
    P0 = 1 - P1 - P1b - P2
    D = 1 - math.sqrt(indistinguishability)
    extra = g2_distinguishable
    # (photons with the common tag, photons with a fresh tag, probability), from the README's table
    outcomes = [(0, 0, P0), (0, 1, D * P1 + (P1b if extra else 0)), (1, 0, (1 - D) * P1 + (0 if extra else P1b)),
                (1, 1, (1 - D) * P2) if extra else (2, 0, (1 - D) * P2), (0, 2, D * P2) if extra else (1, 1, D * P2)]
    tagged = indistinguishability != 1 or (g2_distinguishable and g > 0)
    emitters = [mode for mode, count in enumerate(counts) for _ in range(count)]
    result = collections.defaultdict(float)
    for choice in itertools.product(outcomes, repeat=len(emitters)):
        common, fresh, probability = [0] * len(counts), [], 1.0
        for mode, (c, f, p) in zip(emitters, choice):
            common[mode] += c if tagged else c + f
            fresh += [mode] * (f if tagged else 0)
            probability *= p
        groups = [tuple(common)] + [tuple(int(m == mode) for m in range(len(counts))) for mode in fresh]
        result[tuple(sorted(group for group in groups if sum(group)))] += probability
    return result


@pytest.mark.parametrize("parameters, counts", [
    ((0.9, 0.03, 0.8, 0.1, True), [2, 1]),
    ((0.9, 0.03, 0.8, 0.1, False), [2, 1]),
    ((0.8, 0.0, 0.9, 0.2, True), [1, 1, 1]),
    ((1.0, 0.05, 1.0, 0.3, False), [3]),
    ((1.0, 0.05, 1.0, 0.3, True), [1, 2]),
    ((0.95, 0.02, 0.5, 0.0, True), [2, 0, 2]),
])
def test_the_distribution_is_the_source_model_of_the_readme(parameters, counts):
    expected = {key: p for key, p in readme_model(*parameters, counts).items() if p > 0}
    built = grouped_distribution(Source(*parameters).generate_distribution(FockState(counts)))
    assert built.keys() == expected.keys()
    for key, probability in expected.items():
        assert built[key] == pytest.approx(probability, rel=1e-12, abs=1e-15), key


def test_class_docstrings():
    assert Source.__doc__.startswith("Definition of a source")
    assert Source.__init__.__doc__.rstrip().endswith("Generic source constructor")
    assert "create_sampler" in lw.SourceSampler.__doc__
    for cls in (Source, lw.SourceSampler, lw.SimpleSourceIterator):
        for name, member in vars(cls).items():
            assert "::" not in (getattr(member, "__doc__", None) or ""), name


# ----------------------------------------------------------------------------------------------------------
# SourceSampler


def test_sampler_has_no_constructor_and_reports_its_figures():
    for cls in (lw.SourceSampler, lw.SimpleSourceIterator):
        with pytest.raises(TypeError, match=": No constructor defined!$"):
            cls()
    sampler = Source(1, 0, 1, 0.5).create_sampler(FockState([1, 1]), 2)
    assert sampler.min_photons_filter == 2.0 and isinstance(sampler.min_photons_filter, float)
    assert sampler.zpp == 0.25 and sampler.physical_perf == 0.25
    expected = sampler.expected_input
    assert expected == FockState([1, 1])
    assert [list(s) for s in sampler.generate_samples(4)] == [[1, 1]] * 4
    for name in ["zpp", "physical_perf", "min_photons_filter", "expected_input"]:
        with pytest.raises(AttributeError):
            setattr(sampler, name, 1)


def test_sampler_counts_and_empty_table():
    sampler = Source(0.9, 0.1).create_sampler(FockState([1]), 3)
    assert sampler.physical_perf == 0.0
    assert sampler.generate_samples(0) == []
    with pytest.raises(IndexError):
        sampler.generate_samples(1)
    for call in (sampler.generate_samples, sampler.generate_separated_samples):
        with pytest.raises(ValueError):
            call(-1)
        with pytest.raises(TypeError):
            call(2.0)
    perfect = Source().create_sampler(FockState([2, 1]), 7)  # whatever the filter
    assert perfect.generate_samples(3) == [NoisyFockState(FockState([2, 1]))] * 3


def test_sampled_histograms_follow_the_distribution():
    source = Source(0.85, 0.1, 0.7, 0.15)
    expected = FockState([1, 0, 1])
    exact = grouped_distribution(source.generate_distribution(expected), 1)
    total = sum(exact.values())
    sampler = source.create_sampler(expected, 1)
    assert sampler.physical_perf == pytest.approx(total)
    lw.set_seed(7)
    draws = 20000
    for samples in (sampler.generate_samples(draws), sampler.generate_separated_samples(draws)):
        counts = collections.Counter(grouping(s) for s in samples)
        statistic, merged_expected, merged_observed, bins = 0.0, 0.0, 0, 0
        for key, probability in exact.items():
            expect, observed = probability / total * draws, counts.pop(key, 0)
            if expect < 5:
                merged_expected, merged_observed = merged_expected + expect, merged_observed + observed
                continue
            statistic += (observed - expect) ** 2 / expect
            bins += 1
        assert not counts  # nothing outside the distribution
        if merged_expected:
            statistic += (merged_observed - merged_expected) ** 2 / merged_expected
            bins += 1
        dof = max(bins - 1, 1)
        h = 2 / (9 * dof)
        assert statistic <= dof * (1 - h + 4.265 * math.sqrt(h)) ** 3


def test_sampler_is_reproducible_after_set_seed_and_copies_share_the_generator():
    sampler = Source(0.8, 0.1, 0.6, 0.2).create_sampler(FockState([1, 1, 1]))
    lw.set_seed(3)
    first = [str(s) for s in sampler.generate_samples(50)]
    lw.set_seed(3)
    assert [str(s) for s in copy.deepcopy(sampler).generate_samples(50)] == first
    separated = sampler.generate_separated_samples(5)
    assert all(isinstance(s, lw.BSSamples) and len(s) >= 1 for s in separated)


# ----------------------------------------------------------------------------------------------------------
# SimpleSourceIterator


def test_iterator_walk_of_a_lossy_source():
    iterator = Source(1, 0, 1, 0.2).create_simple_iterator(FockState([1, 1]))
    assert iterator.max_p == pytest.approx(0.64)
    assert iterator.physical_perf == pytest.approx(1.0)
    assert iterator.min_photons_filter == 0.0 and isinstance(iterator.min_photons_filter, float)
    assert iterator.prob_threshold == 0.0
    items = list(iterator)
    assert [([list(s) for s in states], round(p, 12)) for states, p in items] == [
        ([[1, 1]], 0.64), ([[0, 0]], 0.04), ([[1, 0], [0, 0]], 0.16), ([[0, 1], [0, 0]], 0.16)]
    assert all(isinstance(states, lw.BSSamples) and isinstance(p, float) for states, p in items)
    items[0][0].append(FockState([0, 0]))  # each item is a new BSSamples
    assert len(next(iter(iterator))[0]) == 1

    iterator.prob_threshold = 0.1
    assert len(list(iterator)) == 3
    iterator.prob_threshold = iterator.max_p + 0.01
    assert list(iterator) == []
    iterator.prob_threshold = -1.0
    assert len(list(iterator)) == 4
    with pytest.raises(AttributeError):
        del iterator.prob_threshold
    with pytest.raises(TypeError):
        iterator.prob_threshold = "high"
    for name in ["max_p", "physical_perf", "min_photons_filter", "expected_input"]:
        with pytest.raises(AttributeError):
            setattr(iterator, name, 1)


def test_iterator_walks_sum_to_the_distribution():
    source = Source(0.9, 0.05, 0.8, 0.1, g2_distinguishable=False)
    expected = FockState([1, 2, 0])
    for min_photons in (0, 2):
        iterator = source.create_simple_iterator(expected, min_photons)
        walked = collections.defaultdict(float)
        for states, probability in iterator:
            walked[grouping(states)] += probability
        exact = grouped_distribution(source.generate_distribution(expected), min_photons)
        assert walked.keys() == exact.keys()
        assert all(walked[key] == pytest.approx(exact[key], abs=1e-14) for key in exact)
        assert sum(walked.values()) == pytest.approx(iterator.physical_perf, abs=1e-14)


def test_iterators_keep_their_owner_alive_and_walks_are_independent():
    iterator = Source(0.9, 0.1, 0.8).create_simple_iterator(FockState([1, 1, 1]))
    first, second = iter(iterator), iter(iterator)
    copied = copy.copy(iterator)
    assert [(list(map(list, s)), p) for s, p in first] == [(list(map(list, s)), p) for s, p in second]
    walk = iter(copied)
    del copied
    gc.collect()
    assert sum(p for _, p in walk) == pytest.approx(iterator.physical_perf)
    with pytest.raises(StopIteration):
        next(walk)
    assert copy.deepcopy(iterator).prob_threshold == iterator.prob_threshold


def test_registered_after_the_distributions_in_order():
    names = [name for name in vars(lw) if not name.startswith("__")]
    assert names.index("SVDistribution") < names.index("SourceSampler") < names.index("SimpleSourceIterator") \
        < names.index("Source")
