"""ConfiguratorMap, SLAP and SLAPSampler from Python: values against permanents computed here, feed-forward
against the effective matrix each output selects, sampled histograms against exact probabilities, errors."""
import math
import re

import numpy as np
import pytest

import lumenwarp as lw
from test_clifford import chi_square_passes, exact_distribution, permanent, random_unitary
from test_slos import all_counts


def amplitude(u, inp, out):
    rows = [mode for mode, c in enumerate(out) for _ in range(c)]
    cols = [mode for mode, c in enumerate(inp) for _ in range(c)]
    norm = math.prod(math.factorial(c) for c in inp + out)
    return permanent(u[np.ix_(rows, cols)]) / math.sqrt(norm)


def slap_with(u, inp, *entries):
    slap = lw.SLAP()
    slap.set_unitary(u)
    for entry in entries:
        slap.add_feed_forward_config(entry)
    slap.set_input_state(lw.FockState(inp))
    return slap


# ConfiguratorMap


def test_configurator_lookups_and_properties():
    u0, u1, d = random_unitary(2, 1), random_unitary(2, 2), random_unitary(2, 3)
    cfg = lw.ConfiguratorMap(0, 0, 1, {(1,): u1, (0,): u0}, d)
    assert (cfg.first_measured_mode, cfg.last_measured_mode, cfg.first_configured_mode) == (0, 0, 1)
    assert cfg.is_default([1]) is False
    assert cfg.is_default((2,)) is True
    assert np.array_equal(cfg[[2]], d)
    assert np.array_equal(cfg[(0,)], u0)
    copy = cfg[(0,)]
    assert copy.flags.writeable
    copy[0, 0] = 42
    assert np.array_equal(cfg[(0,)], u0), "the item is a copy"
    with pytest.raises(AttributeError):
        cfg.first_measured_mode = 3


def test_default_unitary_is_a_read_only_view_that_keeps_the_configurator():
    d = random_unitary(3, 4)
    view = lw.ConfiguratorMap(0, 0, 0, {}, d).default_unitary
    assert view.dtype == np.complex128 and not view.flags.writeable
    with pytest.raises(ValueError):
        view[0, 0] = 1
    assert np.array_equal(view, d)  # the configurator itself is no longer referenced


def test_configurator_without_keys_is_always_default():
    d = random_unitary(2, 5)
    cfg = lw.ConfiguratorMap(0, 0, 0, {}, d)
    for detection in ([0], (3,), [1, 2]):
        assert cfg.is_default(detection)
        assert np.array_equal(cfg[detection], d)


@pytest.mark.parametrize("args, message", [
    ((2, 1, 0, {}), "The last configured mode must be greater or equal to the first measured mode"),
    ((0, 1, 2, {(1,): np.eye(2)}), "All measures must have a size of the number of modes"),
])
def test_configurator_validation(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        lw.ConfiguratorMap(*args, np.eye(2))


def test_configurator_arguments_convert_strictly():
    with pytest.raises(TypeError):
        lw.ConfiguratorMap(0.0, 0, 0, {}, np.eye(2))
    with pytest.raises(TypeError):
        lw.ConfiguratorMap(0, 0, 0, {"1": np.eye(2)}, np.eye(2))
    cfg = lw.ConfiguratorMap(first_measured_mode=0, last_measured_mode=1, first_configured_mode=2,
                             map={(1, 0): [[0, 1], [1, 0]]}, default_unitary=np.eye(2))
    assert not cfg.is_default([1, 0])


# SLAP


def test_amplitudes_match_the_permanent():
    u = random_unitary(4, 6)
    slap = lw.SLAP()
    slap.set_unitary(u)
    for inp in ([1, 1, 1, 0], [0, 3, 0, 0], [2, 0, 0, 1], [1, 1, 1, 1], [2, 1, 1, 1]):
        slap.set_input_state(lw.FockState(inp))
        n = sum(inp)
        expected = [amplitude(u, inp, out) for out in all_counts(4, n)]
        amplitudes = slap.all_amplitudes()
        assert all(isinstance(a, complex) for a in amplitudes)
        assert amplitudes == pytest.approx(expected, abs=1e-12)
        assert slap.all_probabilities() == pytest.approx([abs(a) ** 2 for a in expected], abs=1e-12)


def test_distribution_and_docstrings():
    slap = slap_with(np.array([[1, 1j], [1j, 1]]) / math.sqrt(2), [1, 1])
    assert slap.all_amplitudes() == pytest.approx([1j / math.sqrt(2), 0, 1j / math.sqrt(2)], abs=1e-15)
    distribution = slap.distribution()
    assert type(distribution).__name__ == "FSFunction"
    assert len(distribution) == 3
    assert distribution[lw.FockState([1, 1])] == pytest.approx(0.0, abs=1e-30)
    assert lw.SLAP.__doc__.startswith("Strong simulation back-end")
    assert "histogram" in lw.SLAPSampler.__doc__
    assert "default_unitary" in lw.ConfiguratorMap.__doc__
    assert lw.SLAP.reset_feed_forward.__doc__.strip().endswith("Clears any pre-existing feed-forward information.")


def test_classes_are_defined_between_the_slos_family_and_clifford2017():
    names = list(vars(lw))
    order = [names.index(name) for name in ("SLOS", "ConfiguratorMap", "SLAP", "SLAPSampler", "Clifford2017")]
    assert order == sorted(order)


def test_set_unitary_checks_unitarity_where_slos_does_not():
    not_unitary = np.array([[1, 0.5], [0, 1]])
    for cls in (lw.SLAP, lw.SLAPSampler):
        with pytest.raises(RuntimeError, match="^Matrix is not unitary$"):
            cls().set_unitary(not_unitary)
    lw.SLOS_V2().set_unitary(not_unitary)


@pytest.mark.parametrize("bad", [None, [1, 0], "|1,0>"])
def test_input_state_must_be_a_fock_state(bad):
    with pytest.raises(TypeError):
        lw.SLAP().set_input_state(bad)
    sampler = lw.SLAPSampler()
    sampler.set_unitary(np.eye(2))
    with pytest.raises(TypeError):
        sampler.sampling(bad, 10)
    if hasattr(lw, "NoisyFockState"):
        with pytest.raises(TypeError):
            lw.SLAP().set_input_state(lw.NoisyFockState([1, 0]))


def test_input_sizes():
    slap = slap_with(np.eye(2), [1, 0, 1])
    with pytest.raises(RuntimeError, match="^Matrix/input state sizes mismatch$"):
        slap.all_amplitudes()
    slap.set_input_state(lw.FockState([1]))
    with pytest.raises(IndexError, match="^invalid mode$"):
        slap.all_probabilities()
    slap.set_input_state(lw.FockState([0, 0]))
    assert slap.all_amplitudes() == [1]


@pytest.mark.parametrize("entry", [lambda: lw.ConfiguratorMap(0, 0, 1, {}, np.eye(2)), lambda: (np.eye(2), 0)])
def test_feed_forward_needs_the_main_unitary(entry):
    with pytest.raises(RuntimeError, match="^The main unitary must be set before setting feed-forward$"):
        lw.SLAP().add_feed_forward_config(entry())


def test_feed_forward_sizes_and_forms():
    slap = lw.SLAP()
    slap.set_unitary(random_unitary(4, 7))
    with pytest.raises(RuntimeError, match="^Matrix is too big for the given circuit$"):
        slap.add_feed_forward_config(lw.ConfiguratorMap(0, 0, 3, {}, np.eye(2)))
    with pytest.raises(RuntimeError, match="^Matrix is too big for the given circuit$"):
        slap.add_feed_forward_config((np.eye(2), 3))
    with pytest.raises(RuntimeError, match="^Matrix is not unitary$"):
        slap.add_feed_forward_config((np.array([[1, 1], [0, 1]]), 0))
    slap.add_feed_forward_config(lw.ConfiguratorMap(0, 0, 2, {}, np.eye(2)))
    slap.add_feed_forward_config((np.eye(2), 2))
    slap.add_feed_forward_config([np.eye(2), 2])
    with pytest.raises(TypeError):
        slap.add_feed_forward_config((np.eye(2), 2, 0))
    assert slap.reset_feed_forward() is None
    assert lw.SLAP().reset_feed_forward() is None


def test_an_infinite_amplitude_part_gives_an_infinite_probability():
    saved = lw.Config.unitary_check_precision
    lw.Config.unitary_check_precision = math.inf  # lets the 1 x 1 matrix (inf) pass the unitarity test
    try:
        slap = slap_with(np.array([[np.inf + 0j]]), [1])
        probabilities = slap.all_probabilities()
        distribution = slap.distribution()
    finally:
        lw.Config.unitary_check_precision = saved
    assert probabilities == [math.inf]
    assert dict(distribution.items()) == {lw.FockState([1]): math.inf}


def test_feed_forward_block_past_the_last_mode_is_too_big_in_both_forms():
    slap = lw.SLAP()
    slap.set_unitary(random_unitary(4, 7))
    tall = np.eye(3)[:, :2]  # orthonormal columns pass the unitarity test, but the block is not square
    for entry in [(tall, 3), lw.ConfiguratorMap(0, 0, 3, {}, tall), lw.ConfiguratorMap(0, 0, 3, {}, np.eye(2))]:
        with pytest.raises(RuntimeError, match="^Matrix is too big for the given circuit$"):
            slap.add_feed_forward_config(entry)
    for entry in [(tall, 1), lw.ConfiguratorMap(0, 0, 1, {}, tall)]:
        with pytest.raises(RuntimeError, match="^Feed-forward matrix must be square$"):
            slap.add_feed_forward_config(entry)


def effective(u, entries, out):
    """The matrix an output selects: u, then each entry in order (a configurator by the output's counts)."""
    w = np.array(u, dtype=complex)
    for entry in entries:
        if isinstance(entry, tuple):
            block, first = np.asarray(entry[0], dtype=complex), entry[1]
        else:
            measure = list(out[entry.first_measured_mode:entry.last_measured_mode + 1])
            block, first = entry[measure], entry.first_configured_mode
        size = block.shape[0]
        w[first:first + size] = block @ w[first:first + size]
    return w


def test_feed_forward_matches_the_effective_matrix_of_each_output():
    u = random_unitary(4, 8)
    configurator = lw.ConfiguratorMap(0, 1, 2, {(1, 0): random_unitary(2, 9), (0, 1): random_unitary(2, 10),
                                                (2, 0): random_unitary(2, 11)}, random_unitary(2, 12))
    fixed = (random_unitary(2, 13), 2)  # acts after the measured modes only
    entries = [configurator, fixed]
    for inp in ([1, 1, 0, 0], [1, 0, 1, 1], [2, 1, 1, 1], [1, 2, 1, 1]):
        slap = slap_with(u, inp, *entries)
        outputs = all_counts(4, sum(inp))
        expected = [amplitude(effective(u, entries, out), inp, out) for out in outputs]
        assert slap.all_amplitudes() == pytest.approx(expected, abs=1e-11), inp


NOT_AFTER = "^Configured modes must lie after the measured modes: "


@pytest.mark.parametrize("first_measured, last_measured, first_configured, size, message", [
    (0, 0, 0, 2, "mode 0 is measured, the block starts at mode 0"),  # at the measured mode
    (1, 2, 2, 2, "modes 1 to 2 are measured, the block starts at mode 2"),
    (2, 2, 1, 2, "mode 2 is measured, the block starts at mode 1"),  # over the measured mode
    (0, 3, 1, 2, "modes 0 to 3 are measured, the block starts at mode 1"),
    (1, 1, 0, 3, "mode 1 is measured, the block starts at mode 0"),
    (2, 2, 0, 2, "mode 2 is measured, the block starts at mode 0"),  # before the measured mode
    (3, 4, 0, 2, "modes 3 to 4 are measured, the block starts at mode 0"),
])
def test_feed_forward_block_not_after_the_measured_modes_is_refused(first_measured, last_measured, first_configured,
                                                                   size, message):
    u = random_unitary(5, 17)
    kept = [lw.ConfiguratorMap(0, 0, 1, {(1,): random_unitary(2, 18)}, np.eye(2)), (random_unitary(2, 19), 3)]
    inp = [1, 1, 0, 1, 0]
    slap = slap_with(u, inp, *kept)
    before = slap.all_probabilities()
    measure = tuple([1] * (last_measured - first_measured + 1))
    refused = lw.ConfiguratorMap(first_measured, last_measured, first_configured, {measure: random_unitary(size, 20)},
                                 random_unitary(size, 21))
    with pytest.raises(RuntimeError, match=NOT_AFTER + re.escape(message) + "$"):
        slap.add_feed_forward_config(refused)
    assert slap.all_probabilities() == before
    expected = [abs(amplitude(effective(u, kept, out), inp, out)) ** 2 for out in all_counts(5, 3)]
    assert before == pytest.approx(expected, abs=1e-12)


def random_configurator(rng, m, after):
    """A configurator on m modes with a 1- or 2-mode block after its measured modes, or (after=False) at or before
    the last of them; keys drawn from the small counts."""
    size = int(rng.integers(1, 3))
    if after:
        last = int(rng.integers(0, m - size))
        first_configured = int(rng.integers(last + 1, m - size + 1))
    else:
        first_configured = int(rng.integers(0, m - size + 1))
        last = int(rng.integers(first_configured, m))
    first = int(rng.integers(0, last + 1))
    keys = {tuple(int(c) for c in rng.integers(0, 2, size=last - first + 1)) for _ in range(3)}
    seeds = rng.integers(0, 2**31, size=len(keys) + 1)
    return lw.ConfiguratorMap(first, last, first_configured,
                              {key: random_unitary(size, int(seed)) for key, seed in zip(sorted(keys), seeds)},
                              random_unitary(size, int(seeds[-1])))


@pytest.mark.parametrize("seed", range(8))
def test_feed_forward_of_random_set_ups_keeps_the_blocks_after_the_measured_modes(seed):
    """Accepted configurators agree with the effective matrix of each output; those between them whose block is
    not after their measured modes are refused and change nothing."""
    rng = np.random.default_rng(seed)
    m = int(rng.integers(3, 6))
    inp = [int(c) for c in rng.multinomial(int(rng.integers(2, 5)), [1 / m] * m)]
    u = random_unitary(m, seed + 100)
    slap = lw.SLAP()
    slap.set_unitary(u)
    kept = []
    for _ in range(2):
        kept.append(random_configurator(rng, m, after=True))
        slap.add_feed_forward_config(kept[-1])
        with pytest.raises(RuntimeError, match=NOT_AFTER):
            slap.add_feed_forward_config(random_configurator(rng, m, after=False))
    slap.set_input_state(lw.FockState(inp))
    outputs = all_counts(m, sum(inp))
    expected = [abs(amplitude(effective(u, kept, out), inp, out)) ** 2 for out in outputs]
    assert slap.all_probabilities() == pytest.approx(expected, abs=1e-12)


def test_feed_forward_changes_drop_the_computed_amplitudes():
    u = random_unitary(3, 14)
    slap = slap_with(u, [1, 0, 1])
    plain = slap.all_amplitudes()
    slap.add_feed_forward_config((np.array([[1j]]), 2))
    shifted = u.copy()
    shifted[2] *= 1j
    assert slap.all_amplitudes() == pytest.approx(slap_with(shifted, [1, 0, 1]).all_amplitudes(), abs=1e-15)
    slap.reset_feed_forward()
    assert slap.all_amplitudes() == plain


def test_mask():
    if not hasattr(lw, "FSMask"):
        pytest.skip("FSMask is not in this build")
    u = random_unitary(4, 15)
    slap = slap_with(u, [1, 1, 1, 0])
    everything = slap.all_probabilities()
    slap.set_mask(lw.FSMask(4, 3, ["1***"]))
    assert slap.all_probabilities() == pytest.approx(
        [p for p, out in zip(everything, all_counts(4, 3)) if out[0] == 1], abs=1e-15)
    slap.set_mask(None)
    assert len(slap.all_probabilities()) == len(everything)


# SLAPSampler


def test_sampling_histogram_follows_the_exact_probabilities():
    u = random_unitary(5, 16)
    sampler = lw.SLAPSampler()
    sampler.set_unitary(u)
    for inp in ([1, 1, 0, 1, 0], [2, 0, 1, 0, 2]):
        lw.set_seed(31)
        counts = sampler.sampling(lw.FockState(inp), 100000)
        assert isinstance(counts, list) and sum(counts) == 100000
        outputs = [tuple(out) for out in all_counts(5, sum(inp))]
        ok, message = chi_square_passes(dict(zip(outputs, counts)), exact_distribution(u, inp), 100000)
        assert ok, message


def test_sampling_basics():
    sampler = lw.SLAPSampler()
    sampler.set_unitary(np.array([[1, 1], [1, -1]]) / math.sqrt(2))
    counts = sampler.sampling(lw.FockState([1, 1]), 1000)
    assert len(counts) == 3 and sum(counts) == 1000 and counts[1] == 0
    with pytest.raises(TypeError):
        sampler.sampling(lw.FockState([1, 1]), 1000.0)
    assert sampler.sampling(input_state=lw.FockState([0, 0]), n_samples=7) == [7]
    one_photon = sampler.sampling(lw.FockState([0, 1]), 5)
    assert len(one_photon) == 2 and sum(one_photon) == 5
    with pytest.raises(ValueError, match="^Number of samples must be non-negative$"):
        sampler.sampling(lw.FockState([1, 1]), -1)
    with pytest.raises(RuntimeError, match="^Matrix/input state sizes mismatch$"):
        sampler.sampling(lw.FockState([1, 1, 0]), 10)


def test_sampling_repeats_after_set_seed():
    sampler = lw.SLAPSampler()
    sampler.set_unitary(random_unitary(6, 17))
    state = lw.FockState([1, 1, 1, 0, 1, 1])
    lw.set_seed(5)
    first = sampler.sampling(state, 5000)
    second = sampler.sampling(state, 5000)
    lw.set_seed(5)
    assert sampler.sampling(state, 5000) == first
    assert first != second
