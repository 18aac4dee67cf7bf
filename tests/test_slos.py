"""The exact back-ends SLOS, SLOS_V2 and SLOS_V3 and all_prob_normalize_output, against an independent
permanent written here."""
import itertools
import math

import numpy as np
import pytest

import lumenwarp as lw

BACKENDS = [lw.SLOS, lw.SLOS_V2, lw.SLOS_V3]
LAYERED = [lw.SLOS_V2, lw.SLOS_V3]


def haar_unitary(m, seed):
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def permanent(a):
    n = a.shape[0]
    return sum(math.prod(a[i, p[i]] for i in range(n)) for p in itertools.permutations(range(n)))


def all_counts(m, n):
    """Count vectors of n photons over m modes, in natural order."""
    if m == 1:
        return [[n]]
    return [[first] + rest for first in range(n, -1, -1) for rest in all_counts(m - 1, n - first)]


def probability(u, inp, out):
    rows = [mode for mode, c in enumerate(out) for _ in range(c)]
    cols = [mode for mode, c in enumerate(inp) for _ in range(c)]
    norm = math.prod(math.factorial(c) for c in inp + out)
    return abs(permanent(u[np.ix_(rows, cols)])) ** 2 / norm


def counts(state):
    return [state[i] for i in range(state.m)]


@pytest.mark.parametrize("backend_class", BACKENDS)
def test_probabilities_match_the_permanent(backend_class):
    u = haar_unitary(4, 3)
    backend = backend_class()
    backend.set_unitary(u)
    for inp in ([1, 1, 1, 0], [0, 3, 0, 0], [2, 0, 0, 1]):
        backend.set_input_state(lw.FockState(inp))
        probabilities = backend.all_probabilities()
        assert isinstance(probabilities, list)
        expected = [probability(u, inp, out) for out in all_counts(4, 3)]
        assert probabilities == pytest.approx(expected, abs=1e-12)
        amplitudes = backend.all_amplitudes()
        assert len(amplitudes) == len(expected) and all(isinstance(a, complex) for a in amplitudes)


def balanced_pair_law(photons_per_mode):
    """|N,N> through a balanced beam splitter: |2k, 2N - 2k> with C(2k, k) C(2N - 2k, N - k) / 4^N, odd counts never."""
    n = photons_per_mode
    return {2 * k: math.comb(2 * k, k) * math.comb(2 * n - 2 * k, n - k) / 4 ** n for k in range(n + 1)}


@pytest.mark.parametrize("backend_class, backward", [(lw.SLOS, False), (lw.SLOS_V2, False), (lw.SLOS_V2, True),
                                                     (lw.SLOS_V3, False), (lw.SLOS_V3, True)])
def test_many_photons_on_few_modes_keep_every_digit(backend_class, backward):
    # The layers add the input's photons mode by mode in turn: taking all of one mode first built sums that the
    # other mode's photons cancelled by many orders of magnitude (|40,40> lost 6 digits, |80,80> all of them).
    # Two modes step through the walks over states; four, with 2^15 outputs and more, through the dense layers.
    beam_splitter = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
    beside_two_idle_modes = np.eye(4, dtype=complex)
    beside_two_idle_modes[:2, :2] = beam_splitter
    for u, per_mode in [(beam_splitter, 20), (beam_splitter, 45), (beam_splitter, 80), (beside_two_idle_modes, 40)]:
        backend = backend_class()
        if backward:
            backend.set_backward(True)
        backend.set_unitary(u)
        backend.set_input_state(lw.FockState([per_mode, per_mode] + [0] * (len(u) - 2)))
        law = balanced_pair_law(per_mode)
        for state, p in backend.distribution().items():
            on_the_pair = all(state[mode] == 0 for mode in range(2, len(u)))
            expected = law.get(state[0], 0.0) if on_the_pair else 0.0
            assert p == pytest.approx(expected, abs=1e-14), (per_mode, str(state))


@pytest.mark.parametrize("backend_class", LAYERED)
def test_states_indices_and_amplitudes_share_one_order(backend_class):
    backend = backend_class()
    backend.set_unitary(haar_unitary(3, 1))
    backend.set_input_state(lw.FockState([1, 1, 0]))
    amplitudes = backend.all_amplitudes()
    states = backend.get_states()
    assert type(states).__name__ == "BSSamples"
    assert [counts(s) for s in states] == all_counts(3, 2)
    assert len(states) == len(amplitudes)
    assert [backend.get_index(s) for s in states] == list(range(len(states)))
    assert backend.get_index(lw.FockState([1, 1, 0, 0])) is None
    assert backend.get_index(lw.FockState([1, 0, 0])) is None


def test_beam_splitter_amplitudes_and_slos_path_sums():
    u = np.array([[1, 1], [1, -1]]) / math.sqrt(2)
    for backend_class, expected in ((lw.SLOS_V2, [math.sqrt(0.5), 0, -math.sqrt(0.5)]),
                                    (lw.SLOS_V3, [math.sqrt(0.5), 0, -math.sqrt(0.5)]),
                                    (lw.SLOS, [0.5, 0, -0.5])):
        backend = backend_class()
        backend.set_unitary(u.tolist())  # anything numpy turns into a matrix
        backend.set_input_state(lw.FockState([1, 1]))
        assert backend.all_amplitudes() == pytest.approx(expected, abs=1e-15)
        assert backend.all_probabilities() == pytest.approx([0.5, 0, 0.5], abs=1e-15)


def test_members_of_each_class():
    for name in ("set_post_select", "set_backward", "get_index", "get_states"):
        with pytest.raises(AttributeError):
            getattr(lw.SLOS(), name)
        for backend_class in LAYERED:
            assert callable(getattr(backend_class(), name))
    for backend_class in BACKENDS:
        for name in ("set_unitary", "set_input_state", "all_amplitudes", "all_probabilities", "distribution",
                     "set_mask"):
            assert callable(getattr(backend_class(), name))


@pytest.mark.parametrize("backend_class", LAYERED)
def test_set_backward_by_keyword_keeps_the_cached_amplitudes(backend_class):
    backend = backend_class()
    backend.set_unitary(haar_unitary(5, 2))
    backend.set_input_state(lw.FockState([1, 0, 2, 0, 1]))
    forward = backend.all_amplitudes()
    assert backend.set_backward(bool=True) is None
    assert backend.all_amplitudes() == forward
    backend.set_backward(1)
    fresh = backend_class()
    fresh.set_backward(True)
    fresh.set_unitary(haar_unitary(5, 2))
    fresh.set_input_state(lw.FockState([1, 0, 2, 0, 1]))
    assert fresh.all_amplitudes() == pytest.approx(forward, abs=1e-14)


def test_get_index_before_any_computation_is_none():
    assert lw.SLOS_V2().get_index(lw.FockState([1, 0])) is None


@pytest.mark.parametrize("backend_class", BACKENDS)
@pytest.mark.parametrize("bad", [None, [1, 0], "|1,0>"])
def test_input_state_must_be_a_fock_state(backend_class, bad):
    with pytest.raises(TypeError):
        backend_class().set_input_state(bad)


def test_noisy_input_state_is_refused():
    if not hasattr(lw, "NoisyFockState"):
        pytest.skip("NoisyFockState is not in this build")
    with pytest.raises(TypeError):
        lw.SLOS_V2().set_input_state(lw.NoisyFockState([1, 0]))


@pytest.mark.parametrize("backend_class, u, state", [
    (lw.SLOS_V2, np.eye(2), [1, 0, 1]),
    (lw.SLOS_V2, np.eye(3)[:, :2], [1, 0, 1]),
    (lw.SLOS_V3, np.eye(3)[:, :2], [1, 0, 1]),
    (lw.SLOS, np.eye(2), [1, 0, 1]),
])
@pytest.mark.parametrize("member", ["all_amplitudes", "all_probabilities", "distribution"])
def test_size_mismatch(backend_class, u, state, member):
    backend = backend_class()
    backend.set_unitary(u)
    backend.set_input_state(lw.FockState(state))
    with pytest.raises(RuntimeError, match="^Matrix/input state sizes mismatch$"):
        getattr(backend, member)()


def test_slos_refuses_a_rectangular_matrix():
    with pytest.raises(RuntimeError, match="^Matrix/input state sizes mismatch$"):
        lw.SLOS().set_unitary(np.ones((3, 2)))


def test_rectangular_matrix_and_one_dimensional_column():
    u = np.arange(6).reshape(3, 2) + 1j
    for backend_class in LAYERED:
        backend = backend_class()
        backend.set_unitary(u)
        backend.set_input_state(lw.FockState([1, 1]))
        expected = [probability(u, [1, 1], out) for out in all_counts(3, 2)]
        assert backend.all_probabilities() == pytest.approx(expected, rel=1e-12)
        backend.set_unitary(np.array([0.6, 0.8]))  # one dimension: a single column
        backend.set_input_state(lw.FockState([1]))
        assert backend.all_probabilities() == pytest.approx([0.36, 0.64])


def test_distribution_is_a_function_with_every_output():
    if not hasattr(lw, "FSFunction"):
        pytest.skip("FSFunction is not in this build")
    for backend_class in BACKENDS:
        backend = backend_class()
        backend.set_unitary(np.array([[1, 1], [1, -1]]) / math.sqrt(2))
        backend.set_input_state(lw.FockState([1, 1]))
        distribution = backend.distribution()
        assert type(distribution).__name__ == "FSFunction"
        assert len(distribution) == 3
        assert distribution[lw.FockState([2, 0])] == pytest.approx(0.5)


@pytest.mark.parametrize("backend_class", BACKENDS)
def test_an_infinite_amplitude_part_gives_an_infinite_probability(backend_class):
    backend = backend_class()
    backend.set_unitary(np.array([[np.inf + 0j]]))  # the amplitude inf x 1 is (inf, nan)
    backend.set_input_state(lw.FockState([1]))
    assert backend.all_probabilities() == [math.inf]
    if hasattr(lw, "FSFunction"):
        assert dict(backend.distribution().items()) == {lw.FockState([1]): math.inf}


@pytest.mark.parametrize("backend_class", BACKENDS)
def test_mask_keeps_the_matching_subset_in_order(backend_class):
    if not hasattr(lw, "FSMask"):
        pytest.skip("FSMask is not in this build")
    backend = backend_class()
    backend.set_unitary(haar_unitary(4, 9))
    backend.set_input_state(lw.FockState([1, 1, 1, 0]))
    everything = backend.all_probabilities()
    backend.set_mask(lw.FSMask(4, 3, ["1***"]))
    backend.set_input_state(lw.FockState([1, 1, 1, 0]))
    masked = backend.all_probabilities()
    expected = [p for p, out in zip(everything, all_counts(4, 3)) if out[0] == 1]
    assert masked == pytest.approx(expected, abs=1e-15)
    backend.set_mask(None)
    backend.set_input_state(lw.FockState([1, 1, 1, 0]))
    assert len(backend.all_probabilities()) == len(everything)


def test_slos_mask_rejecting_the_vacuum_gives_matching_lengths():
    if not hasattr(lw, "FSMask"):
        pytest.skip("FSMask is not in this build")
    backend = lw.SLOS()
    backend.set_unitary(np.eye(3))
    backend.set_mask(lw.FSMask(3, 0, ["1**"]))
    backend.set_input_state(lw.FockState([0, 0, 0]))
    assert backend.all_probabilities() == []
    assert backend.all_amplitudes() == []


def test_all_prob_normalize_output():
    if not hasattr(lw, "FSArray"):
        pytest.skip("FSArray is not in this build")
    c = np.ones(4)
    assert lw.all_prob_normalize_output(c, lw.FSArray(2, 3)) is None
    assert c.tolist() == [6.0, 2.0, 2.0, 6.0]
    column = np.ones((4, 1))
    lw.all_prob_normalize_output(c=column, fsa=lw.FSArray(2, 3))
    assert column.ravel().tolist() == [6.0, 2.0, 2.0, 6.0]
    empty = np.ones(0)
    lw.all_prob_normalize_output(empty, lw.FSArray(2, 3))
    longer = np.ones(5)
    with pytest.raises(IndexError, match="^index too large$"):
        lw.all_prob_normalize_output(longer, lw.FSArray(2, 3))
    assert longer.tolist() == [6.0, 2.0, 2.0, 6.0, 1.0]
    read_only = np.ones(4)
    read_only.flags.writeable = False
    for bad in (np.ones(4, dtype=int), read_only, np.ones((4, 2)), [1.0, 1.0], np.ones(8)[::2]):
        with pytest.raises(TypeError):
            lw.all_prob_normalize_output(bad, lw.FSArray(2, 3))


def test_all_prob_normalize_output_docstring():
    assert "FSArray" in lw.all_prob_normalize_output.__doc__


# Post-selections with their meaning written out in Python, the oracle of the back-ends' filtering.
POST_SELECTIONS = [
    ("[0] == 1 & [1, 2] < 2", lambda c: c[0] == 1 and c[1] + c[2] < 2),
    ("NOT ([0] > 0 | [3] == 2)", lambda c: not (c[0] > 0 or c[3] == 2)),
    ("[0] == 1 ^ [1] == 1 ^ [3] >= 1", lambda c: (c[0] == 1) ^ (c[1] == 1) ^ (c[3] >= 1)),
    ("[1, 3] != 1", lambda c: c[1] + c[3] != 1),
]


@pytest.mark.parametrize("backend_class", LAYERED)
@pytest.mark.parametrize("text, holds", POST_SELECTIONS)
def test_post_select_keeps_exactly_the_passing_outputs_in_order(backend_class, text, holds):
    u = haar_unitary(4, 5)
    inp = lw.FockState([1, 1, 0, 1])
    backend = backend_class()
    backend.set_unitary(u)
    backend.set_input_state(inp)
    everything = backend.all_probabilities()
    backend.set_post_select(lw.PostSelect(text))
    kept = [out for out in all_counts(4, 3) if holds(out)]
    assert [counts(state) for state in backend.get_states()] == kept
    assert backend.all_probabilities() == pytest.approx(
        [p for p, out in zip(everything, all_counts(4, 3)) if holds(out)], abs=1e-14)
    assert backend.all_probabilities() == pytest.approx([probability(u, [1, 1, 0, 1], out) for out in kept],
                                                         abs=1e-12)


@pytest.mark.parametrize("backend_class", LAYERED)
def test_post_select_and_mask_share_one_filter(backend_class):
    backend = backend_class()
    backend.set_unitary(haar_unitary(3, 4))
    backend.set_input_state(lw.FockState([1, 1, 0]))
    everything = len(backend.all_probabilities())
    backend.set_mask(lw.FSMask(3, 2, ["1**"]))
    backend.set_post_select(None)
    assert len(backend.all_probabilities()) == everything
    backend.set_post_select(lw.PostSelect("[0] == 2"))
    assert len(backend.all_probabilities()) == 1
    backend.set_mask(None)
    assert len(backend.all_probabilities()) == everything
    backend.set_post_select(lw.PostSelect(""))
    assert len(backend.all_probabilities()) == everything
    backend.set_post_select(mask=lw.PostSelect("[2] == 0"))
    backend.set_mask(lw.FSMask(3, 2, ["1**"]))
    assert [counts(s) for s in backend.get_states()] == [[1, 1, 0], [1, 0, 1]]


@pytest.mark.parametrize("backend_class", LAYERED)
def test_post_select_is_copied(backend_class):
    backend = backend_class()
    backend.set_unitary(haar_unitary(3, 6))
    backend.set_input_state(lw.FockState([1, 0, 1]))
    ps = lw.PostSelect("[0] == 1")
    backend.set_post_select(ps)
    before = backend.all_probabilities()
    ps.clear()
    ps.merge(lw.PostSelect("[1] == 2"))
    backend.set_input_state(lw.FockState([0, 1, 1]))
    backend.set_input_state(lw.FockState([1, 0, 1]))
    assert backend.all_probabilities() == before
    assert len(before) == 2


@pytest.mark.parametrize("backend_class", LAYERED)
def test_post_select_naming_a_missing_mode(backend_class):
    backend = backend_class()
    backend.set_unitary(haar_unitary(3, 7))
    backend.set_input_state(lw.FockState([1, 0, 1]))
    backend.set_post_select(lw.PostSelect("[5] == 0"))
    with pytest.raises(ValueError, match="names mode 5 but the state has 3 modes"):
        backend.all_probabilities()
    backend.set_post_select(None)
    assert sum(backend.all_probabilities()) == pytest.approx(1.0)


MODE_LIMIT = "^Fock state size is capped from 0 to 256 modes$"


@pytest.mark.parametrize("backend_class", LAYERED)
@pytest.mark.parametrize("m, state", [
    (257, [1]),     # one photon: the walk, or the transition tables
    (260, [1]),
    (257, [1, 1]),  # C(258, 2) outputs: the block steps of a large space, which build no state
    (257, [0]),     # the vacuum
])
@pytest.mark.parametrize("post_select", [None, "[0] == 0"])  # with a filter: the filtered walk and tables
def test_more_output_modes_than_a_state_holds_are_refused_and_the_back_end_stays_usable(backend_class, m, state,
                                                                                        post_select):
    # SLOS_V3 used to answer with states whose modes wrapped around at 256 (260 outputs of 1/260 named by 4
    # distinct states; the strong simulator's law over those 4 states); SLOS_V2 gave probabilities without states
    # on its block steps.
    backend = backend_class()
    backend.set_unitary(np.full((m, len(state)), 1 / math.sqrt(m), dtype=complex))
    backend.set_input_state(lw.FockState(state))
    if post_select:
        backend.set_post_select(lw.PostSelect(post_select))
    for member in ["all_probabilities", "all_amplitudes", "get_states", "distribution"]:
        with pytest.raises(RuntimeError, match=MODE_LIMIT):
            getattr(backend, member)()
    strong = lw.StrongSimulator(backend)
    with pytest.raises(RuntimeError, match=MODE_LIMIT):
        strong.probs_svd(lw.SVDistribution(lw.FockState(state)))
    with pytest.raises(RuntimeError, match=MODE_LIMIT):
        strong.probs_svd(lw.Source(emission_probability=0.9, indistinguishability=0.9), lw.FockState(state))

    # The same objects with a matrix of 4 output modes (the simulator set an input and a filter of its own on the
    # back-end).
    u = haar_unitary(4, 8)[:, :len(state)]
    backend.set_unitary(u)
    backend.set_input_state(lw.FockState(state))
    backend.set_post_select(lw.PostSelect(post_select) if post_select else None)
    kept = [out for out in all_counts(4, sum(state)) if not post_select or out[0] == 0]
    expected = [probability(u, state, out) for out in kept]
    assert [counts(s) for s in backend.get_states()] == kept
    assert backend.all_probabilities() == pytest.approx(expected, abs=1e-14)
    law = {tuple(s): p for s, p in strong.probs_svd(lw.SVDistribution(lw.FockState(state))).items()}
    outputs = all_counts(4, sum(state))  # the simulator filters with its own settings, not the back-end's
    assert law == pytest.approx({tuple(out): probability(u, state, out) for out in outputs}, abs=1e-12)


@pytest.mark.parametrize("backend_class", LAYERED)
def test_256_output_modes_are_served(backend_class):
    backend = backend_class()
    backend.set_unitary(np.full((256, 1), 1 / 16, dtype=complex))
    backend.set_input_state(lw.FockState([1]))
    assert [s.photon2mode(0) for s in backend.get_states()] == list(range(256))
    assert backend.all_probabilities() == pytest.approx([1 / 256] * 256)
