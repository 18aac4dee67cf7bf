"""Fock-space tables from Python: npos, FSMask, FSArray (order, counts, lookup, iteration, norm_coefs) and
FSMap (successors, the SLOS layer step)."""
import gc
import itertools
import math
import random

import numpy as np
import pytest

import lumenwarp as lw
from lumenwarp import FockState, FSArray, FSMap, FSMask

NPOS = 2**64 - 1


def counts_of(modes, m):
    """Per-mode photon counts of a multiset of photon modes."""
    counts = [0] * m
    for mode in modes:
        counts[mode] += 1
    return tuple(counts)


def natural_order(m, n):
    """Every state of n photons over m modes in natural order (ascending photon codes), as count tuples."""
    return [counts_of(code, m) for code in sorted(itertools.combinations_with_replacement(range(m), n))]


def add_photon(counts, mode):
    return tuple(c + (i == mode) for i, c in enumerate(counts))


def random_unitary(m, rng):
    z = rng.normal(size=(m, m)) + 1j * rng.normal(size=(m, m))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / abs(np.diag(r)))


def digit(char):
    """The fixed count of a condition character, or None for a free mode."""
    return ord(char) - 0x30 if 0x30 <= ord(char) <= 0x4F else None


def mask_accepts(conditions, unbounded, n, counts, allow_missing):
    """Reference mask test, written from the mask rules: any condition accepting is enough."""
    for condition in conditions:
        budget, ok = n - sum(counts), True
        for mode, char in enumerate(condition):
            d = digit(char)
            if d is None:
                continue
            if allow_missing:
                if counts[mode] > d:
                    if mode not in unbounded:
                        ok = False
                    continue
                budget -= d - counts[mode]
            elif counts[mode] != d and not (mode in unbounded and counts[mode] >= d):
                ok = False
        if ok and (budget >= 0 or not allow_missing):
            return True
    return False


# ----------------------------------------------------------------------------------------------------------
# npos and registration


def test_npos_and_definition_order():
    assert lw.npos == NPOS and type(lw.npos) is int
    names = [name for name in vars(lw) if not name.startswith("__")]
    assert names.index("StateVector") < names.index("npos") < names.index("FSMask") < names.index("FSArray")
    assert names.index("FSArray") < names.index("FSMap") < names.index("logging")
    assert "successor table" in FSMap.__doc__ and "natural order" in FSArray.__doc__ and "unbounded_modes" in FSMask.__doc__
    assert "Create a contiguous buffer containing all Fock states in the represented space." in \
        FSArray.generate.__doc__


# ----------------------------------------------------------------------------------------------------------
# FSArray: order, counts and lookup


@pytest.mark.parametrize("m, n", [(m, n) for m in range(0, 6) for n in range(0, 5)] + [(2, 11), (3, 9)])
def test_natural_order_lookup_and_both_iteration_regimes(m, n):
    expected = natural_order(m, n)
    fsa = FSArray(m, n)
    assert (fsa.m, fsa.n, fsa.count(), fsa.size()) == (m, n, len(expected), len(expected) * n)
    walked = [tuple(state) for state in fsa]  # walks the space: no buffer yet
    assert walked == expected
    fsa.generate()
    assert [tuple(state) for state in fsa] == expected  # reads the buffer
    for index, counts in enumerate(expected):
        assert tuple(fsa[index]) == counts
        assert fsa.find(FockState(list(counts))) == index
    with pytest.raises(IndexError, match="^index too large$"):
        fsa[len(expected)]


def test_counts_against_comb_and_the_running_product_limit():
    for m, n in [(1, 0), (1, 200), (2, 255), (12, 6), (20, 10), (24, 10), (30, 30), (64, 18), (3, -1), (0, 3)]:
        expected = 1 if n <= 0 else (math.comb(m + n - 1, n) if m else 0)
        assert FSArray(m, n).count() == expected, (m, n)
    # The limit is the running product m(m+1)...(m+n-1) leaving 64 bits, not the count itself.
    assert math.comb(64 + 19 - 1, 19) < 2**64
    with pytest.raises(RuntimeError, match=r"^FsArray overflow with m=64 n=19$"):
        FSArray(64, 19)
    with pytest.raises(RuntimeError, match=r"^FsArray overflow with m=10 n=-1$"):
        FSArray(10, -1).size()
    assert FSArray(64, 18).size() == math.comb(81, 18) * 18  # the last running product is count x n itself
    with pytest.raises(ValueError, match=r"^Invalid FsArray mode count \(m=-1\)$"):
        FSArray(-1, 2)
    assert FSArray(0, 0).count() == 1 and FSArray(0, 0).size() == 0 and FSArray(0, 2).count() == 0


@pytest.mark.parametrize("m, n", [(300, 2), (1000, 4), (2**20, 3)])
def test_an_array_of_states_beyond_the_limits_is_refused_as_such_at_every_size(m, n):
    # Counted without a state, listed only from states within the limits: that refusal comes before the size check
    # of the listing, however many states there would be (1.7e11 and 5.8e17 bytes for the last two).
    with pytest.raises(RuntimeError, match="^Fock state size is capped from 0 to 256 modes$"):
        FSArray(m, n).generate()
    # A table over such arrays is refused as such too, before its own size is counted.
    with pytest.raises(RuntimeError, match="^Fock state size is capped from 0 to 256 modes$"):
        FSMap(FSArray(m, n), FSArray(m, n - 1), True)


def test_find_errors_and_missing_states():
    fsa = FSArray(3, 2)
    assert [str(state) for state in fsa] == ["|2,0,0>", "|1,1,0>", "|1,0,1>", "|0,2,0>", "|0,1,1>", "|0,0,2>"]
    assert fsa.find(FockState("|0,1,1>")) == 4
    assert fsa.find(FockState("|0,1,0>")) == lw.npos  # another photon count
    assert FSArray(3, 0).find(FockState(3)) == 0 and FSArray(3, 0).find(FockState("|1,0,0>")) == lw.npos
    with pytest.raises(ValueError, match="^incorrect fock state$"):
        fsa.find(FockState("|1,1>"))
    with pytest.raises(TypeError):
        fsa.find(lw.NoisyFockState("|1,{0}1,0>"))  # the plain class only
    with pytest.raises(TypeError):
        fsa[-1]
    empty = FSArray(3, 2, FSMask(3, 2, ["3**"]))
    assert empty.count() == 0 and list(empty) == [] and empty.find(FockState("|2,0,0>")) == lw.npos


# ----------------------------------------------------------------------------------------------------------
# FSMask and masked arrays


def test_mask_construction_errors():
    with pytest.raises(ValueError, match="^FsMask: empty condition list$"):
        FSMask(2, 1, [])
    with pytest.raises(ValueError, match="^Inconsistent condition length$"):
        FSMask(2, 1, ["1"])
    with pytest.raises(ValueError, match="^Inconsistent condition length$"):
        FSMask(2, 1, ["1*", "1"], [0])
    with pytest.raises(TypeError):
        FSMask(2, 1, "1*")  # a str is not a list of conditions
    mask = FSMask(m=3, n=2, conditions=("1**", "*1*"), unbounded_modes=[-1, 3, 8])  # out-of-range modes ignored
    assert mask.match(FockState("|1,0,0>")) and mask.match(FockState("|0,1,1>"), allow_missing=False)
    assert mask.match(FockState("|0,2,0>"), False) is False and mask.match(FockState("|0,2,0>")) is False
    with pytest.raises(RuntimeError, match=r"^FsMask::match\(\): incoherent sizes: FsMask m = 3 / FockState m = 2$"):
        mask.match(FockState("|1,0>"))
    with pytest.raises(RuntimeError, match=r"^FsMask::match\(\): incoherent sizes: FsMask m = 3 / FockState m = 4$"):
        FSArray(4, 2, mask)


@pytest.mark.parametrize("conditions, unbounded, n", [
    (["101"], [], 2),
    (["101"], [2], 4),
    (["10*", "*1*"], [], 3),
    (["1**"], [], 3),
    ([":*P", "x O"], [], 2),  # ':' fixes 10 photons, 'O' 31; 'P', 'x' and blank are free
    (["2*0", "02*"], [0, 1], 4),
])
def test_mask_match_against_reference(conditions, unbounded, n):
    m = len(conditions[0])
    mask = FSMask(m, n, conditions, unbounded) if unbounded else FSMask(m, n, conditions)
    for photons in range(n + 3):
        for counts in natural_order(m, photons):
            for allow_missing in (True, False):
                assert mask.match(FockState(list(counts)), allow_missing) == \
                    mask_accepts(conditions, set(unbounded), n, counts, allow_missing), (counts, allow_missing)


def test_masked_arrays_against_filtered_space():
    rng = random.Random(7)
    for _ in range(30):
        m, n = rng.randint(1, 5), rng.randint(0, 5)
        conditions = ["".join(rng.choice("0123**") for _ in range(m)) for _ in range(rng.randint(1, 3))]
        unbounded = [mode for mode in range(m) if rng.random() < 0.3]
        fsa = FSArray(m, n, FSMask(m, n, conditions, unbounded))
        expected = [c for c in natural_order(m, n) if mask_accepts(conditions, set(unbounded), n, c, False)]
        assert fsa.count() == len(expected) and [tuple(s) for s in fsa] == expected
        for index, counts in enumerate(expected):
            assert tuple(fsa[index]) == counts and fsa.find(FockState(list(counts))) == index
    masked = FSArray(3, 2, FSMask(3, 2, ["1**"]))
    assert [str(state) for state in masked] == ["|1,1,0>", "|1,0,1>"] and masked.count() == 2
    assert masked.find(FockState("|0,2,0>")) == lw.npos


# ----------------------------------------------------------------------------------------------------------
# FSArray: iteration protocol and the ownership of states read from it


def test_iterator_protocol_and_lifetime():
    fsa = FSArray(2, 1)
    iterator = iter(fsa)
    assert type(iterator).__name__ == "iterator" and iter(iterator) is iterator
    del fsa
    gc.collect()
    assert [str(state) for state in iterator] == ["|1,0>", "|0,1>"]  # the iterator keeps the array alive
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(iterator)


@pytest.mark.parametrize("read", ["getitem", "iterate-buffer", "iterate-walk"])
def test_states_outlive_their_array(read):
    m, n = 3, 12  # more than 8 photons: codes that a built buffer would lend out
    fsa = FSArray(m, n)
    if read != "iterate-walk":
        fsa.generate()
    states = [fsa[i] for i in range(fsa.count())] if read == "getitem" else list(fsa)
    expected = natural_order(m, n)
    del fsa
    gc.collect()
    clobber = [bytearray(b"\x07" * (len(expected) * n)) for _ in range(20)]  # reuse the freed buffer memory
    assert [tuple(state) for state in states] == expected
    assert [str(state) for state in states] == [str(FockState(list(c))) for c in expected]
    del clobber


# ----------------------------------------------------------------------------------------------------------
# FSArray.norm_coefs


def test_norm_coefs_in_place():
    fsa = FSArray(3, 3)
    coefs = np.arange(fsa.count(), dtype=complex) * (1 + 2j)
    original = coefs.copy()
    assert fsa.norm_coefs(coefs) is None
    factors = [math.sqrt(math.prod(math.factorial(c) for c in counts)) for counts in natural_order(3, 3)]
    assert np.allclose(coefs, original * factors, rtol=1e-15, atol=0)
    # A 2-D array and a longer one: the first count values of the flat row-major data are scaled.
    grid = np.ones((5, 3), dtype=np.complex128)
    FSArray(2, 3).norm_coefs(grid)
    assert np.allclose(grid.ravel()[:4], [math.sqrt(6), math.sqrt(2), math.sqrt(2), math.sqrt(6)])
    assert np.all(grid.ravel()[4:] == 1)
    vacuum = np.full(1, 3j)
    FSArray(4, 0).norm_coefs(vacuum)
    assert vacuum[0] == 3j


def test_norm_coefs_refuses_arrays_it_cannot_write_in_place():
    fsa = FSArray(2, 2)
    read_only = np.ones(3, dtype=complex)
    read_only.setflags(write=False)
    strided = np.ones(6, dtype=complex)[::2]
    for argument in [np.ones(3), np.ones(3, dtype=np.complex64), read_only, strided, [1j, 1j, 1j],
                     np.ones((3, 2), dtype=complex, order="F"), np.ones((1, 1, 3), dtype=complex)]:
        before = np.array(argument, copy=True)
        with pytest.raises(TypeError):
            fsa.norm_coefs(argument)
        assert np.array_equal(np.asarray(argument), before)
    with pytest.raises(TypeError):
        fsa.norm_coefs(coefs=np.ones(3, dtype=complex))  # positional only
    short = np.ones(4, dtype=complex)
    with pytest.raises(ValueError, match="^norm_coefs: the array holds 2 values, fewer than the 3 states$"):
        fsa.norm_coefs(short[:2])
    assert np.all(short == 1)


# ----------------------------------------------------------------------------------------------------------
# FSMap


MAP_CASES = [(1, 1), (2, 1), (3, 1), (3, 2), (4, 3), (5, 2), (2, 9)]


@pytest.mark.parametrize("m, n", MAP_CASES)
def test_successors_against_find(m, n):
    current, parent = FSArray(m, n), FSArray(m, n - 1)
    fsm = FSMap(current, parent)
    assert (fsm.m, fsm.n, fsm.count()) == (m, n - 1, parent.count())
    for i, state in enumerate(parent):
        counts = tuple(state)
        for mode in range(m):
            assert fsm.get(i, mode) == current.find(FockState(list(add_photon(counts, mode)))) == \
                natural_order(m, n).index(add_photon(counts, mode))


def test_successors_in_masked_layers_and_errors():
    mask = FSMask(3, 3, ["1**", "*2*"])
    current, parent = FSArray(3, 3, mask), FSArray(3, 2, mask)
    fsm = FSMap(fsa_current=current, fsa_parent=parent, generate=True)
    successors = 0
    for i, state in enumerate(parent):
        for mode in range(3):
            grown = FockState(list(add_photon(tuple(state), mode)))
            assert fsm.get(i, mode) == current.find(grown)  # npos where the mask removed the successor
            successors += fsm.get(i, mode) != lw.npos
    assert 0 < successors < 3 * parent.count()
    with pytest.raises(IndexError, match="^mode id too large$"):
        fsm.get(parent.count(), 3)  # the mode is tested first
    with pytest.raises(IndexError, match="^mode id too large$"):
        fsm.get(0, -1)
    with pytest.raises(IndexError, match="^idx too large$"):
        fsm.get(parent.count(), 0)
    with pytest.raises(TypeError):
        fsm.get(-1, 0)


@pytest.mark.parametrize("current, parent", [((3, 2), (3, 2)), ((3, 2), (2, 1)), ((3, 2), (3, 0)), ((3, 0), (3, 0))])
def test_map_refuses_a_parent_that_is_not_the_layer_below(current, parent):
    with pytest.raises(ValueError, match="^FsMap: the parent array must be the layer with one photon fewer"):
        FSMap(FSArray(*current), FSArray(*parent))


def test_table_size_uses_the_narrowest_entry():
    for m, width in [(254, 1), (255, 2)]:  # 254 current states plus none fit one byte, 255 do not
        fsm = FSMap(FSArray(m, 1), FSArray(m, 0))
        assert fsm.count() == 1 and fsm.size() == width * m
        assert [fsm.get(0, mode) for mode in (0, m - 1)] == [0, m - 1]
    assert FSMap(FSArray(3, 2), FSArray(3, 1)).size() == 9


def test_map_keeps_its_arrays_alive():
    fsm = FSMap(FSArray(4, 3), FSArray(4, 2))  # the table is built after the arrays lost their last name
    gc.collect()
    clobber = [bytearray(b"\xff" * 64) for _ in range(200)]
    expected = FSMap(FSArray(4, 3), FSArray(4, 2), True)
    assert [fsm.get(i, j) for i in range(10) for j in range(4)] == \
        [expected.get(i, j) for i in range(10) for j in range(4)]
    del clobber


# ----------------------------------------------------------------------------------------------------------
# FSMap.compute_slos_layer


def test_one_layer_step_against_numpy_reference():
    rng = np.random.default_rng(11)
    m, n = 4, 3
    unitary = random_unitary(m, rng)
    current, parent = FSArray(m, n), FSArray(m, n - 1)
    fsm = FSMap(current, parent)
    amplitudes = rng.normal(size=parent.count()) + 1j * rng.normal(size=parent.count())
    current_states = natural_order(m, n)
    for col in range(m):
        expected = np.zeros(current.count(), dtype=complex)
        for i, counts in enumerate(natural_order(m, n - 1)):
            for mode in range(m):
                expected[current_states.index(add_photon(counts, mode))] += amplitudes[i] * unitary[mode, col]
        out = np.full(current.count(), np.nan, dtype=complex)
        assert fsm.compute_slos_layer(unitary, m, col, out, amplitudes) is None
        assert np.allclose(out, expected, rtol=0, atol=1e-14)


def permanent(matrix):
    size = matrix.shape[0]
    return sum(math.prod(matrix[i, p[i]] for i in range(size)) for p in itertools.permutations(range(size)))


@pytest.mark.parametrize("input_counts", [(1, 1, 1), (2, 0, 1), (0, 3, 0), (1, 0, 1, 1)])
def test_layer_chain_and_norm_coefs_give_permanents(input_counts):
    """Adding the input photons one by one, then norm_coefs, gives perm(U[s, t]) / sqrt(prod s!) for every
    output s; divided by sqrt(prod t!) of the input t, that is the output amplitude."""
    rng = np.random.default_rng(len(input_counts) * 10 + sum(input_counts))
    m = len(input_counts)
    unitary = random_unitary(m, rng)
    input_modes = [mode for mode, count in enumerate(input_counts) for _ in range(count)]
    layers = [FSArray(m, k) for k in range(len(input_modes) + 1)]
    amplitudes = np.ones(1, dtype=complex)
    for k, col in enumerate(input_modes, start=1):
        out = np.empty(layers[k].count(), dtype=complex)
        FSMap(layers[k], layers[k - 1]).compute_slos_layer(unitary.tolist(), m, col, out, amplitudes)
        amplitudes = out
    layers[-1].norm_coefs(amplitudes)
    input_norm = math.prod(math.factorial(c) for c in input_counts)
    for index, counts in enumerate(natural_order(m, len(input_modes))):
        rows = [mode for mode, count in enumerate(counts) for _ in range(count)]
        expected = permanent(unitary[np.ix_(rows, input_modes)]) / math.sqrt(
            math.prod(math.factorial(c) for c in counts) * input_norm)
        assert abs(amplitudes[index] / math.sqrt(input_norm) - expected) < 1e-12, counts
    assert abs(np.linalg.norm(amplitudes) / math.sqrt(input_norm) - 1) < 1e-12  # a unitary keeps the norm


def test_layer_step_argument_forms():
    fsm = FSMap(FSArray(2, 1), FSArray(2, 0))
    out = np.full((2, 1), 7j)  # a 2-D output is read as its rows
    fsm.compute_slos_layer([[1, 2], [3, 4]], 2, 0, out, [1.0])  # lists and float arrays are converted
    assert out.ravel().tolist() == [1, 3]
    fsm.compute_slos_layer(np.array([[1, 2], [3, 4]], dtype=float), 2, 1, out, np.ones(1, dtype=complex))
    assert out.ravel().tolist() == [2, 4]
    wide = np.full(5, 9 + 0j)
    fsm.compute_slos_layer(np.eye(2), 2, 1, wide, np.zeros(0, dtype=complex))  # an empty input zeroes the output
    assert np.all(wide == 0)


def test_layer_step_checks_every_array_before_writing():
    fsm = FSMap(FSArray(3, 2), FSArray(3, 1))  # 6 current states, 3 parent states
    unitary = np.eye(3, dtype=complex)
    out, source = np.full(8, 5j), np.ones(3, dtype=complex)
    refused = [
        (ValueError, r"^compute_slos_layer: m=2 differs from the map's m=3$", (unitary, 2, 0, out, source)),
        (IndexError, r"^compute_slos_layer: column 3 out of range for m=3$", (unitary, 3, 3, out, source)),
        (ValueError, r"^compute_slos_layer: the unitary holds 8 elements, fewer than m\*m=9$",
         (np.ones(8, dtype=complex), 3, 0, out, source)),
        (ValueError, r"^compute_slos_layer: the output holds 5 amplitudes, fewer than the 6 states of the layer$",
         (unitary, 3, 0, out[:5], source)),
        (ValueError, r"^compute_slos_layer: the output holds 1 amplitudes, fewer than the 6 states of the layer$",
         (unitary, 3, 0, out.reshape(1, 8), source)),  # the first dimension is the length
        (ValueError, r"^compute_slos_layer: the input holds 4 amplitudes, more than the 3 states of the parent",
         (unitary, 3, 0, out, np.ones(4, dtype=complex))),
    ]
    for error, message, arguments in refused:
        with pytest.raises(error, match=message):
            fsm.compute_slos_layer(*arguments)
    assert np.all(out == 5j)
    read_only = np.zeros(6, dtype=complex)
    read_only.setflags(write=False)
    for bad_out in [np.zeros(6), read_only, np.zeros(12, dtype=complex)[::2], [0j] * 6]:
        with pytest.raises(TypeError):
            fsm.compute_slos_layer(unitary, 3, 0, bad_out, source)
    with pytest.raises(TypeError):
        fsm.compute_slos_layer(unitary, 3, -1, out, source)
    with pytest.raises(TypeError):
        fsm.compute_slos_layer(unitary, 3, "a", out, source)


# Layers of 6 states from 3, and of no state (the mask accepts none) from 3.
LAYER_MAPS = {"six states": lambda: FSMap(FSArray(3, 2), FSArray(3, 1)),
              "no state": lambda: FSMap(FSArray(3, 2, FSMask(3, 2, ["3  "])), FSArray(3, 1))}


@pytest.mark.parametrize("layer, role, rows", [
    ("six states", "output", 6), ("six states", "output", 8), ("no state", "output", 5),
    ("six states", "input", 3), ("six states", "input", 1), ("no state", "input", 3),
])
def test_layer_step_refuses_rows_without_elements(layer, role, rows):
    """A (rows, 0) array has a first dimension but no data. The step wrote that many output amplitudes, or read
    that many input amplitudes, in whatever memory followed its data pointer: a heap overrun for an array of its
    own (numpy's empty buffer). Here the view points into a backing array, which shows the overrun instead."""
    backing = np.arange(8) + 1j
    hollow = backing.reshape(8, 1)[:rows, :0]  # shape (rows, 0), its data pointer on the backing's first element
    out = np.full(8, 5j)
    arguments = [np.eye(3, dtype=complex), 3, 0, out, np.ones(3, dtype=complex)]
    arguments[3 if role == "output" else 4] = hollow
    with pytest.raises(ValueError,
                       match=f"^compute_slos_layer: the {role} holds 0 elements, fewer than its first dimension {rows}$"):
        LAYER_MAPS[layer]().compute_slos_layer(*arguments)
    assert np.array_equal(backing, np.arange(8) + 1j)
    assert np.all(out == 5j)
