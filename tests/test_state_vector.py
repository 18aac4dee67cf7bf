"""StateVector from Python: construction, flag, text, arithmetic, hashing, sampling and measurement."""
import copy
import os
import random
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

import lumenwarp as lw
from lumenwarp import AnnotatedFockState, FockState, NoisyFockState, StateVector


def amplitudes(vector):
    """{state: amplitude} without normalising."""
    return dict(vector.unnormalized_iterator())


def sv(*terms):
    """A vector from (amplitude, state or text) pairs, added up in the given order."""
    vector = StateVector()
    for amplitude, state in terms:
        state = StateVector(state).keys().__next__() if isinstance(state, str) else state
        vector += amplitude * state
    return vector


def joined(vector, terms):
    """The expected text: per-key terms in the vector's own order, "+" before terms without a sign."""
    out = ""
    for state in vector.keys():
        term = terms[str(state)]
        out += ("+" if out and not term.startswith("-") else "") + term
    return out


# --- construction ---

@pytest.mark.parametrize("argument, kind, m", [
    (FockState([1, 0, 2]), FockState, 3),
    (NoisyFockState("|{1},0>"), NoisyFockState, 2),
    ("|1,0,2>", FockState, 3),
    ("|{1},0>", NoisyFockState, 2),
    ("|{P:H},0>", AnnotatedFockState, 2),
    (b"|1,0>", FockState, 2),
    (bytearray(b"|0,1>"), FockState, 2),
    ([1, 0, 2], FockState, 3),
    ((0, 1), FockState, 2),
])
def test_construction(argument, kind, m):
    vector = StateVector(argument)
    assert len(vector) == 1 and vector.m == m and not vector.is_normalized
    (state, amplitude), = vector.unnormalized_iterator()
    assert type(state) is kind and amplitude == 1


def test_empty_vector():
    vector = StateVector()
    assert (len(vector), vector.m, vector.n, vector.is_normalized, str(vector)) == (0, 0, set(), False, "|>")
    assert list(vector) == [] and vector.is_normalized


def test_constructor_keywords_and_refusals():
    state = FockState([1, 0])
    assert StateVector(fock_state=state) == StateVector(state)
    for argument in ({"fock_state": "|1,0>"}, {"fock_state": [1, 0]}):
        with pytest.raises(TypeError):
            StateVector(**argument)
    for argument in (1.5, None, {1: 2}):
        with pytest.raises(TypeError):
            StateVector(argument)


@pytest.mark.parametrize("argument, error, message", [
    ("|1,0", ValueError, None),
    ([0] * 257, RuntimeError, "Fock state size is capped from 0 to 256 modes"),
    ([1, -1], RuntimeError, "invalid photon count '-1' for mode 1"),
    ([200, 100], RuntimeError, "Fock state number of photons is capped to 256"),
])
def test_construction_errors(argument, error, message):
    with pytest.raises(error) as raised:
        StateVector(argument)
    if message:
        assert str(raised.value) == message


# --- access and the normalised flag ---

def test_item_access():
    vector = StateVector([1, 0]) + StateVector([0, 1])
    vector.normalize()
    absent = FockState([2, 0])
    assert vector[absent] == 0j
    assert len(vector) == 3 and absent in vector and not vector.is_normalized
    vector.normalize()
    assert absent not in vector and len(vector) == 2
    assert vector[FockState([1, 0])] == pytest.approx(2 ** -0.5)
    assert not vector.is_normalized  # reading a present state clears the flag too
    assert {vector[0], vector[1]} == {FockState([1, 0]), FockState([0, 1])}
    with pytest.raises(RuntimeError, match=r"^Out of bounds component \(pos=2, size=2\)$"):
        vector[2]
    with pytest.raises(TypeError):
        vector[-1]
    with pytest.raises(TypeError):
        1 in vector


def normalized_vector():
    vector = StateVector([1, 0]) + StateVector([0, 1])
    vector.normalize()
    return vector


# (operation, is the result's flag set); each starts from a flagged vector of two components.
FLAG_CASES = {
    "iadd": (lambda v: v.__iadd__(StateVector([1, 1])), False),
    "isub state": (lambda v: v.__isub__(FockState([1, 1])), False),
    "imul state": (lambda v: v.__imul__(FockState([1])), False),
    "imul 1": (lambda v: v.__imul__(1), True),
    "imul 1.0": (lambda v: v.__imul__(1.0), True),
    "imul 1+0j": (lambda v: v.__imul__(1 + 0j), True),
    "imul 2": (lambda v: v.__imul__(2), False),
    "getitem state": (lambda v: (v[FockState([1, 0])], v)[1], False),
    "add": (lambda v: v + StateVector([1, 1]), False),
    "radd state": (lambda v: FockState([1, 1]) + v, False),
    "rsub state": (lambda v: FockState([1, 1]) - v, False),
    "neg": (lambda v: -v, False),
    "mul 1": (lambda v: v * 1, True),
    "rmul 1.0": (lambda v: 1.0 * v, True),
    "mul 2j": (lambda v: v * 2j, False),
    "mul state": (lambda v: v * FockState([1]), False),
    "rmul state": (lambda v: FockState([1]) * v, False),
    "pow": (lambda v: v ** 2, True),
    "copy": (lambda v: copy.copy(v), True),
    "deepcopy": (lambda v: copy.deepcopy(v), True),
    "mul flagged": (lambda v: v * normalized_vector(), True),
    "mul unflagged": (lambda v: v * StateVector([1, 0]), False),
    "empty mul flagged": (lambda v: StateVector() * v, True),
    "str": (lambda v: (str(v), v)[1], True),
    "hash": (lambda v: (hash(v), v)[1], True),
    "unnormalized_iterator": (lambda v: (list(v.unnormalized_iterator()), v)[1], True),
}


@pytest.mark.parametrize("name", FLAG_CASES)
def test_flag_transitions(name):
    operation, flagged = FLAG_CASES[name]
    assert operation(normalized_vector()).is_normalized is flagged


@pytest.mark.parametrize("operation", [
    lambda v: v.normalize(), lambda v: list(v), lambda v: v.sample(), lambda v: v.samples(0),
    lambda v: v.measure([0]),
])
def test_normalising_members_set_the_flag(operation):
    vector = StateVector([1, 0]) * 3 + StateVector([0, 1]) * 4j
    operation(vector)
    assert vector.is_normalized
    assert amplitudes(vector) == {FockState([1, 0]): 0.6, FockState([0, 1]): 0.8j}


def test_normalising_a_null_vector_warns_once_on_the_user_channel():
    script = """if True:
        import lumenwarp as lw
        lw.logging.initialize()
        lw.logging.enable_console()
        empty, nulls = lw.StateVector(), lw.StateVector([1, 0]) * 0
        assert list(empty) == [] and empty.is_normalized
        nulls.normalize()
        nulls.normalize()  # flagged: nothing to do, no second warning
        assert len(nulls) == 0
        lw.logging.set_level(lw.logging.level.off, lw.logging.channel.user)
        lw.StateVector().normalize()
    """
    env = {**os.environ, "PYTHONPATH": os.path.dirname(lw.__file__)}
    env.pop("SPDLOG_LEVEL", None)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["[warning] Unable to normalize an object with only null components"] * 2


# The plain sum of |a|^2 overflows above about 1.3e154 and turns subnormal below about 1.5e-154. A vector at such a
# scale normalises as the same vector at unit scale does: the same states kept, the same amplitudes, measurements
# and draws. Each case: (name, the vector, the unit-scale vector). UNIT is (0.36 - 0.48j, 0.8j, 2e-6, 5e-7), of a
# norm of about 1: 2e-6 has a relative weight of 4e-12, above the threshold of 1e-12, and 5e-7 one of 2.5e-13,
# below it. Its terms are given a million times larger, since a sum drops the amplitudes whose |a|^2 is at most 1e-12.
UNIT = [(0.36e6 - 0.48e6j, "|1,0,0>"), (0.8e6j, "|0,1,0>"), (2, "|0,0,1>"), (0.5, "|1,1,0>")]
EXTREME_SCALES = [(f"{scale:g}", lambda scale=scale: sv(*UNIT) * (scale * 1e-6), lambda: sv(*UNIT))
                  for scale in (1e160, 1e200, 1e300, 1e-160, 1e-170, 1e-300)] + [
    ("huge beside ordinary", lambda: 1e160 * StateVector("|1,0,0>") + StateVector("|0,1,0>"),
     lambda: StateVector("|1,0,0>")),
    ("huge beside tiny", lambda: 1e-300 * StateVector("|0,0,1>") + 1e300 * StateVector("|1,0,0>")
     + 1e295 * StateVector("|0,1,0>"), lambda: sv((1, "|1,0,0>"), (1e-5, "|0,1,0>"))),
    ("each |a|^2 finite, their sum not", lambda: sv((1, "|1,0,0>"), (1j, "|0,1,0>"), (-1, "|0,0,1>")) * 1.2e154,
     lambda: sv((1, "|1,0,0>"), (1j, "|0,1,0>"), (-1, "|0,0,1>"))),
    ("subnormal only", lambda: sv((3, "|1,0,0>"), (4j, "|0,1,0>")) * 5e-324,  # 3 and 4 times the least subnormal
     lambda: sv((3, "|1,0,0>"), (4j, "|0,1,0>"))),
]


@pytest.mark.parametrize("name, make, make_unit", EXTREME_SCALES, ids=[case[0] for case in EXTREME_SCALES])
def test_vectors_at_extreme_scales_normalise_as_at_unit_scale(name, make, make_unit):
    expected = dict(iter(make_unit()))  # dict(vector) would read the amplitudes through `keys`, unnormalised
    normalized = dict(iter(make()))
    if name.startswith("1e"):
        assert len(expected) == 3  # UNIT keeps 2e-6 and erases 5e-7
    assert normalized.keys() == expected.keys()
    for state, amplitude in expected.items():
        assert normalized[state] == pytest.approx(amplitude, abs=1e-15), state

    outcomes, unit_outcomes = make().measure([0]), make_unit().measure([0])
    assert outcomes.keys() == unit_outcomes.keys()
    for outcome, (probability, rest) in unit_outcomes.items():
        assert outcomes[outcome][0] == pytest.approx(probability, abs=1e-15)
        assert amplitudes(outcomes[outcome][1]) == pytest.approx(amplitudes(rest), abs=1e-15)

    lw.set_seed(3)
    drawn = make().samples(4000)
    assert make().sample() in expected
    for state, amplitude in expected.items():  # within 5 standard deviations
        assert drawn.count(state) / 4000 == pytest.approx(abs(amplitude) ** 2, abs=0.04)
    assert sum(map(drawn.count, expected)) == 4000


def test_equality_and_text_of_vectors_whose_squared_norm_overflows():
    plus, minus = sv((1, "|1,0>"), (1, "|0,1>")), sv((1, "|1,0>"), (-1, "|0,1>"))
    for scale in (1e160, 1e300):
        assert plus * scale != minus * scale and minus * scale != plus * scale
        assert str(plus * scale) == str(plus) and str(minus * scale) == str(minus)
    # Powers of two keep the arithmetic exact: at 2**511 each |a|^2 is 2**1022 and their sum 2**1023 is finite; at
    # 2**512 the sum overflows. Equality has no tolerance, and all three are the same vector.
    finite, overflowing = plus * 2.0**511, plus * 2.0**512
    assert overflowing == finite and finite == overflowing and overflowing == plus and plus == overflowing
    assert overflowing != minus * 2.0**512


def test_iteration_normalises_once_and_survives_changes():
    vector = StateVector([1, 0]) * 3 + StateVector([0, 1]) * 4
    iterator = iter(vector)
    vector += StateVector([2, 0]) * 100  # a running iterator keeps what it started with
    for extra in range(1, 30):
        vector[FockState([extra, 0])]  # inserts, rehashing the vector's table
    assert dict(iterator) == {FockState([1, 0]): 0.6, FockState([0, 1]): 0.8}
    with pytest.raises(StopIteration):
        next(iterator)
    with pytest.raises(StopIteration):
        next(iterator)
    assert type(iterator).__name__ == "iterator"


def test_handed_out_states_are_copies():
    vector = StateVector([1, 0])
    vector[FockState([0, 1])]  # inserted at amplitude 0
    from_keys = next(s for s in vector.keys() if s == FockState([0, 1]))
    from_pairs = next(s for s, _ in vector.unnormalized_iterator() if s == FockState([1, 0]))
    by_index = vector[0]
    lw.set_seed(3)
    sampled = vector.sample()
    vector.normalize()  # erases |0,1>: the states handed out stay whole
    assert from_keys == FockState([0, 1]) and from_pairs == FockState([1, 0])
    for state in (from_keys, from_pairs, by_index, sampled):
        state *= FockState([1])  # changes the Python object, never a key of the vector
    assert from_pairs == FockState([1, 0, 1])
    assert list(vector.keys()) == [FockState([1, 0])]
    assert hash(vector) == hash(StateVector([1, 0]))


# --- text form ---

@pytest.mark.parametrize("amplitude, text", [
    (1, "|1,0>"), (2.5, "|1,0>"), (-1, "-1*|1,0>"), (1j, "I*|1,0>"), (-1j, "-1I*|1,0>"),
    (0.5 + 0.5j, "(0.707+0.707I)*|1,0>"), (0.5 - 0.5j, "(0.707-0.707I)*|1,0>"), (1e-13, "|>"), (0, "|>"),
])
def test_text_of_one_term(amplitude, text):
    vector = StateVector([1, 0]) * amplitude
    assert str(vector) == repr(vector) == text


def test_text_of_several_terms():
    plus = StateVector([1, 0]) + StateVector([0, 1])
    assert str(plus) == joined(plus, {"|1,0>": "0.707*|1,0>", "|0,1>": "0.707*|0,1>"})
    minus = FockState([1, 0]) - FockState([0, 1])
    assert str(minus) == joined(minus, {"|1,0>": "0.707*|1,0>", "|0,1>": "-0.707*|0,1>"})
    mixed = sv((1, "|1,0>"), (-1j, "|{2},0>"), (1 + 1j, "|{P:H},0>"), (1e-4, "|0,1>"))
    assert str(mixed) == joined(mixed, {"|1,0>": "0.5*|1,0>", "|{2},0>": "-0.5I*|{2},0>",
                                        "|{P:H},0>": "(0.5+0.5I)*|{P:H},0>", "|0,1>": "(0+0I)*|0,1>"})
    # Norm 16: 1/16, 15/16 and 5/16 are ties at the third decimal, rounded away from zero.
    ties = sv((1, "|4,0>"), (-1, "|3,1>"), (15, "|2,2>"), (5, "|1,3>"), (2, "|0,4>"))
    assert str(ties) == joined(ties, {"|4,0>": "0.063*|4,0>", "|3,1>": "-0.063*|3,1>", "|2,2>": "0.938*|2,2>",
                                      "|1,3>": "0.313*|1,3>", "|0,4>": "0.125*|0,4>"})
    assert not ties.is_normalized


# --- arithmetic ---

def test_sums_and_differences_against_hand_computed_vectors():
    s, t, u = FockState([1, 0]), FockState([0, 1]), FockState([1, 1])
    v = sv((1 + 2j, s), (3, t))
    w = sv((1j, t), (2, u))
    assert amplitudes(v + w) == {s: 1 + 2j, t: 3 + 1j, u: 2}
    assert amplitudes(v - w) == {s: 1 + 2j, t: 3 - 1j, u: -2}
    assert amplitudes(v + u) == {s: 1 + 2j, t: 3, u: 1}
    assert amplitudes(u + v) == {s: 1 + 2j, t: 3, u: 1}
    assert amplitudes(v - s) == {s: 2j, t: 3}
    assert amplitudes(s - v) == {s: -2j, t: -3}
    assert amplitudes(-v) == {s: -1 - 2j, t: -3}
    assert amplitudes(v) == {s: 1 + 2j, t: 3}  # operands unchanged
    original = v
    v += w
    assert v is original and amplitudes(v) == {s: 1 + 2j, t: 3 + 1j, u: 2}
    v -= s
    assert v is original and amplitudes(v)[s] == 2j
    v -= v
    assert set(amplitudes(v).values()) == {0}


def test_mode_count_rule():
    message = "^The mode count in both StateVectors is different$"
    with pytest.raises(RuntimeError, match=message):
        StateVector([1, 0]) + StateVector([1, 0, 0])
    with pytest.raises(RuntimeError, match=message):
        StateVector([1, 0]) + StateVector()
    with pytest.raises(RuntimeError, match=message):
        FockState([1]) - StateVector([1, 0])
    vector = StateVector([1, 0])
    with pytest.raises(RuntimeError, match=message):
        vector += FockState([0, 0, 1])
    assert amplitudes(vector) == {FockState([1, 0]): 1}
    assert (StateVector() + StateVector([1, 0])).m == 2
    assert (StateVector([0, 1]) + (-FockState([1, 0]))).m == 2


@pytest.mark.parametrize("scalar, expected", [
    (2, 2), (2.0, 2), (2j, 2j), (True, 1), (np.int64(3), 3), (np.float64(2.5), 2.5), (np.float32(2.5), 2.5),
    (np.float16(0.5), 0.5), (np.complex64(1j), 1j), (np.complex64(2), 2), (Fraction(5, 2), 2.5), (2 ** 70, 2.0 ** 70),
])
def test_scalar_products(scalar, expected):
    s = FockState([1, 0])
    vector = StateVector(s)
    for product in (vector * scalar, scalar * vector):
        assert amplitudes(product) == {s: expected}
    original = vector
    vector *= scalar
    assert vector is original and amplitudes(vector) == {s: expected}
    assert amplitudes(vector) == {s: expected}


def test_tensor_products():
    v = sv((2, FockState([1, 0])), (1j, FockState([0, 1])))
    state = FockState([1])
    assert amplitudes(v * state) == {FockState([1, 0, 1]): 2, FockState([0, 1, 1]): 1j}
    assert amplitudes(state * v) == {FockState([1, 1, 0]): 2, FockState([1, 0, 1]): 1j}
    w = StateVector([0, 1, 1])
    assert amplitudes(StateVector([1, 0]) * w) == {FockState([1, 0, 0, 1, 1]): 1}
    assert amplitudes(w * StateVector([1, 0])) == {FockState([0, 1, 1, 1, 0]): 1}
    square = v ** 2
    assert square.m == 4 and amplitudes(square) == {
        FockState([1, 0, 1, 0]): 4, FockState([1, 0, 0, 1]): 2j, FockState([0, 1, 1, 0]): 2j,
        FockState([0, 1, 0, 1]): -1}
    assert len(v ** 3) == 8 and (v ** 3).m == 6
    other_name = v
    v *= w  # no in-place product of two vectors: `v` is rebound
    assert v is not other_name and v.m == 5 and other_name.m == 2
    v = other_name
    v *= state
    assert v is other_name and v.m == 3


def test_mixed_kind_keys():
    plain, noisy = FockState([1, 0]), NoisyFockState("|{0},0>")
    vector = plain + noisy
    assert len(vector) == 2 and {type(s) for s in vector.keys()} == {FockState, NoisyFockState}
    assert vector != StateVector(plain) and StateVector(plain) != StateVector(noisy)
    # Tensoring promotes: plain and tag-0 noisy photons meet in one key and their amplitudes add up.
    left = sv((1, "|1>"), (1j, "|{0}>"))
    product = left * NoisyFockState("|{0}>")
    assert amplitudes(product) == {NoisyFockState("|{0},{0}>"): 1 + 1j}
    annotated = StateVector("|{P:H}>") * FockState([1])
    assert type(next(annotated.keys())) is AnnotatedFockState


def test_powers():
    v = StateVector([1, 0]) + StateVector([0, 1])
    v.normalize()
    assert v ** 1 == v and (v ** 1).is_normalized
    with pytest.raises(ValueError, match="^Power must be at least 1$"):
        v ** 0
    for exponent in (-1, 2.0, 2 ** 64):
        with pytest.raises(TypeError):
            v ** exponent
    for exponent in (2 ** 32, 2 ** 32 + 1):
        with pytest.raises(OverflowError):
            v ** exponent
    # Within the 32-bit range, the rules of the states' own power, with their messages.
    with pytest.raises(RuntimeError, match=r"^CodeBuffer limited to 0x1FF$"):
        v ** 2 ** 30
    with pytest.raises(RuntimeError, match="^FockState mode count overflow$"):
        StateVector([0, 0]) ** 2 ** 30


def test_operators_answer_not_implemented():
    v = StateVector([1, 0])
    assert (v == FockState([1, 0])) is False and (v != FockState([1, 0])) is True
    assert (v == "|1,0>") is False
    for operation in (lambda: 1 + v, lambda: v + 1, lambda: "x" * v, lambda: v - None, lambda: 1 - v):
        with pytest.raises(TypeError):
            operation()


def test_equality_ignores_scale():
    assert StateVector([1, 0]) * 2 == StateVector([1, 0])
    assert StateVector([1, 0]) != StateVector([1, 0, 0])
    v = sv((1, "|1,0>"), (1j, "|0,1>"), (-1, "|2,0>"), (1, "|{1},1>"))  # norm 2: exact arithmetic
    w = copy.copy(v)
    w.normalize()
    assert v == w and w == v


# --- hash ---

def test_equal_vectors_hash_alike():
    # Equality has no tolerance and keeps the phase: the squared norm is 16 in any order, scales are powers of 2.
    terms = [(1 + 1j, "|1,0,0>"), (-1, "|0,1,0>"), (2j, "|{1},0,0>"), (1 - 1j, "|{P:H},0,0>"), (2, "|0,0,2>"),
             (-1 - 1j, "|1,1,0>"), (1j, "|0,{2},0>")]
    reference = sv(*terms)
    shuffler = random.Random(11)
    for round_ in range(48):
        shuffler.shuffle(terms)
        vector = sv(*terms) * (1, 2, 0.5, 4)[round_ % 4]
        if round_ % 3 == 0:
            vector.normalize()
        if round_ % 5 == 0:
            vector[FockState([0, 2, 0])]  # an amplitude-0 component does not count
        assert vector == reference and reference == vector
        assert hash(vector) == hash(reference)
    table = {reference: "found"}
    assert table[reference * 4] == "found"
    assert hash(StateVector([1, 0])) != hash(StateVector([0, 1]))


# --- sampling ---

def test_sampled_frequencies_follow_the_amplitudes():
    vector = sv((1, "|2,0,0>"), (-2j, "|1,1,0>"), (1 + 1j, "|{1},0,{2}>"), (3, "|0,0,2>"))
    weights = {state: abs(a) ** 2 for state, a in vector}
    lw.set_seed(2024)
    count = 100000
    drawn = vector.samples(count)
    assert len(drawn) == count
    histogram = {state: 0 for state in weights}
    for state in drawn:
        histogram[state] += 1
    chi_square = sum((histogram[s] - w * count) ** 2 / (w * count) for s, w in weights.items())
    assert chi_square < 16.27  # 3 degrees of freedom, p = 0.001
    assert {type(s) for s in drawn} == {FockState, NoisyFockState}


def test_sampling_repeats_after_the_same_seed():
    vector = sv((1, "|1,0>"), (1j, "|0,1>"), (0.5, "|{3},0>"))
    lw.set_seed(9)
    first = vector.samples(40)
    lw.set_seed(9)
    assert vector.samples(40) == first
    lw.set_seed(9)
    assert [vector.sample() for _ in range(40)] == first
    assert vector.samples(0) == []
    with pytest.raises(TypeError):
        vector.samples(-1)
    assert len(vector.samples(count=5)) == 5


def test_sampling_an_empty_vector_raises():
    for vector in (StateVector(), StateVector([1, 0]) * 0):
        assert vector.samples(0) == []
        with pytest.raises(RuntimeError, match="^Unable to sample from an empty state vector$"):
            vector.samples(1)
        with pytest.raises(RuntimeError, match="^Unable to sample from an empty state vector$"):
            vector.sample()


# --- measurement ---

def test_measure_example():
    vector = StateVector([1, 0, 0]) + StateVector([0, 1, 1])
    result = vector.measure([2])
    assert set(result) == {FockState([0]), FockState([1])}
    probability, rest = result[FockState([0])]
    assert probability == pytest.approx(0.5) and amplitudes(rest) == {FockState([1, 0]): pytest.approx(2 ** -0.5)}
    probability, rest = result[FockState([1])]
    assert probability == pytest.approx(0.5) and amplitudes(rest) == {FockState([0, 1]): pytest.approx(2 ** -0.5)}
    assert vector.measure([2, 2]) == result == vector.measure([7, 2]) == vector.measure(modes=[2])
    (key, (probability, rest)), = vector.measure([]).items()
    assert key == FockState([]) and probability == pytest.approx(1) and rest == vector


def test_measure_probabilities_and_remainders():
    rng = random.Random(5)
    vector = StateVector()
    for counts in ([2, 0, 1], [1, 1, 1], [0, 2, 1], [0, 0, 3], [1, 0, 2], [3, 0, 0]):
        vector += complex(rng.gauss(0, 1), rng.gauss(0, 1)) * FockState(counts)
    vector += complex(0.3, -0.2) * NoisyFockState("|{1},0,2{2}>")
    for modes in ([0], [1, 2], [2, 0], [0, 1, 2]):
        result = vector.measure(modes)
        assert sum(p for p, _ in result.values()) == pytest.approx(1, abs=1e-14)
        for key, (probability, rest) in result.items():
            assert key.m == len(modes) and rest.m == 3 - len(modes)
            assert all(type(s) is FockState for s in rest.keys())
        # Plain keys only: each remainder's squared norm is its outcome's probability.
        plain = sv(*[(a, s) for s, a in vector if type(s) is FockState])
        for probability, rest in plain.measure(modes).values():
            assert sum(abs(a) ** 2 for _, a in rest.unnormalized_iterator()) == pytest.approx(probability)


# --- superpositions built by the state classes ---

@pytest.mark.parametrize("state", [FockState([1, 0]), NoisyFockState("|{2},0>"), AnnotatedFockState("|{P:V},0>")])
def test_state_class_operators(state):
    kind = type(state)
    for product, expected in ((state * 2, 2), (2 * state, 2), (state * 2.5, 2.5), (state * 1j, 1j),
                              (1j * state, 1j), (state * np.float32(0.5), 0.5), (np.float32(0.5) * state, 0.5),
                              (state + state, 2),
                              (state - state, 0), (-state, -1)):
        assert type(product) is StateVector and product.m == 2
        (key, amplitude), = product.unnormalized_iterator()
        assert type(key) is kind and key == state and amplitude == expected
    mixed = state + FockState([0, 1]) - NoisyFockState("|0,{1}>")
    assert len(mixed) == 3
    assert StateVector([0, 1]) + (-state) == StateVector([0, 1]) - state
    with pytest.raises(RuntimeError, match="^The mode count in both StateVectors is different$"):
        state + FockState([1])
    for operation in (lambda: 1 + state, lambda: 1 - state, lambda: state + 1, lambda: state * "x"):
        with pytest.raises(TypeError):
            operation()
