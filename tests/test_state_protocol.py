"""The members that FockState, NoisyFockState and AnnotatedFockState share, checked on all three kinds,
and the kind of every result when two kinds meet."""
import copy
import itertools

import pytest

from lumenwarp import AnnotatedFockState, Annotation, FockState, NoisyFockState

KINDS = [FockState, NoisyFockState, AnnotatedFockState]


def make(kind, counts, tag=1):
    """A state of the given kind with these per-mode counts; noisy photons carry `tag`, annotated ones "t:<tag>"."""
    plain = FockState(counts)
    if kind is FockState:
        return plain
    if kind is NoisyFockState:
        return NoisyFockState(plain, [tag] * plain.n)
    return plain.inject_annotation(Annotation(f"t:{tag}"))


@pytest.fixture(params=KINDS, ids=lambda kind: kind.__name__)
def kind(request):
    return request.param


COUNTS = [1, 2, 0, 3, 4]


# ----------------------------------------------------------------------------------------------------------
# Sizes, indexing, slices, iteration


def test_sizes_iteration_and_indexing(kind):
    state = make(kind, COUNTS)
    assert (len(state), state.m, state.n) == (5, 5, 10)
    assert list(state) == COUNTS == [state[i] for i in range(len(state))] == [state.__getitem__(mk=i) for i in range(5)]
    assert bool(make(kind, [0])) and not kind()
    iterator = iter(state)
    assert iter(iterator) is iterator and type(iterator).__name__ == "ModeIterator"
    assert list(iterator) == COUNTS
    with pytest.raises(StopIteration):
        next(iterator)


@pytest.mark.parametrize("index, error", [(-1, IndexError), (5, IndexError), (1.0, TypeError), (2**31, TypeError)])
def test_index_errors(kind, index, error):
    with pytest.raises(error) as caught:
        make(kind, COUNTS)[index]
    if error is IndexError:
        assert str(caught.value) == "invalid mode"


@pytest.mark.parametrize(
    "key",
    [
        slice(1, 3), slice(0, 5, 2), slice(-2, None), slice(None, -1), slice(-100, 100), slice(5, 1), slice(7, 9),
        slice(None, None, 3), slice(1, None, 2**40), slice(4, 5), slice(0, 0), slice(True, None),
    ],
)
def test_slices_follow_python_sequence_rules(kind, key):
    state = make(kind, COUNTS)
    sliced = state[key]
    assert type(sliced) is kind
    assert list(sliced) == COUNTS[key]
    assert sliced.has_annotations == (kind is not FockState and sliced.n > 0)


@pytest.mark.parametrize(
    "key, error",
    [(slice(None, None, -1), ValueError), (slice(None, None, -2**40), ValueError), (slice(None, None, 0), ValueError),
     (slice("a", None), TypeError), (slice(1.5, None), TypeError)],
)
def test_slice_errors(kind, key, error):
    with pytest.raises(error):
        make(kind, COUNTS)[key]


@pytest.mark.parametrize("step", [0, -1])
def test_slice_method_refuses_steps_below_one(kind, step):
    with pytest.raises(ValueError):
        make(kind, COUNTS).slice(0, 5, step)


def test_slice_method(kind):
    state = make(kind, COUNTS)
    assert list(state.slice(0, 5, 2)) == [1, 0, 4] and type(state.slice(0, 5, 2)) is kind
    assert list(state.slice(-2, 5, 1)) == [3, 4]
    with pytest.raises(TypeError):
        state.slice(start=0, end=1, step=1)


def test_iterator_outlives_its_temporary_state(kind):
    iterator = iter(make(kind, [2, 1]))
    assert list(iterator) == [2, 1]


def test_iterator_over_a_state_changed_in_place(kind):
    state = make(kind, [1, 2])
    iterator = iter(state)
    assert next(iterator) == 1
    state *= make(FockState, [9, 0, 1])
    assert list(iterator) == [2, 9, 0, 1]


# ----------------------------------------------------------------------------------------------------------
# Mode removal, queries


@pytest.mark.parametrize("modes, counts", [([1, 3], [1, 0, 4]), ((3, 1, 1), [1, 0, 4]), ([], COUNTS), (range(5), [])])
def test_remove_modes(kind, modes, counts):
    state = make(kind, COUNTS)
    removed = state.remove_modes(modes=modes)
    assert type(removed) is kind and list(removed) == counts
    assert removed == state.remove_modes(modes)


@pytest.mark.parametrize("modes, error", [([5], RuntimeError), ([256], TypeError), ([-1], TypeError), ("ab", TypeError)])
def test_remove_modes_errors(kind, modes, error):
    with pytest.raises(error) as caught:
        make(kind, COUNTS).remove_modes(modes)
    if error is RuntimeError:
        assert str(caught.value) == "Mode index to remove out of bound"


def test_queries(kind):
    state = make(kind, [1, 0, 2])
    assert [state.photon2mode(n=i) for i in range(3)] == [0, 2, 2]
    assert [state.mode2photon(mode=i) for i in range(3)] == [0, -1, 1]
    assert state.prodnfact() == 2.0
    for result, counts in ((state.threshold_detection(), [1, 0, 1]), (state.threshold_detection(threshold=2), [1, 0, 2])):
        assert type(result) is FockState and list(result) == counts
    assert type(state.clear_annotations()) is FockState and list(state.clear_annotations()) == [1, 0, 2]


@pytest.mark.parametrize(
    "method, args, error, message",
    [
        ("photon2mode", (3,), IndexError, "photon index out of range"),
        ("mode2photon", (3,), IndexError, "mode index out of range"),
        ("mode2photon", (-1,), IndexError, "mode index out of range"),
        ("threshold_detection", (0,), ValueError, "detections must be positive"),
        ("threshold_detection", (1.5,), TypeError, None),
        ("merge", (make(FockState, [1]),), RuntimeError, "Cannot merge fock states of different length"),
        ("merge", (None,), TypeError, None),
        ("set_slice", (slice(0, 3, 2), make(FockState, [1, 1])), RuntimeError, "set_slice does not support step!=1"),
    ],
)
def test_query_errors(kind, method, args, error, message):
    with pytest.raises(error) as caught:
        getattr(make(kind, [1, 0, 2]), method)(*args)
    if message:
        assert str(caught.value) == message


def test_prodnfact_overflow(kind):
    with pytest.raises(OverflowError, match=r"overflow error in FockState::prodnfact\(\)"):
        make(kind, [171]).prodnfact()


# ----------------------------------------------------------------------------------------------------------
# Powers, equality, hashing, copies


@pytest.mark.parametrize("power", [0, 1, 3])
def test_power(kind, power):
    state = make(kind, [1, 0])
    result = state**power
    assert type(result) is kind and list(result) == [1, 0] * power
    assert result.has_annotations == (kind is not FockState and power > 0)


@pytest.mark.parametrize("power", [-1, 2.0, 2**32, None])
def test_power_refusals(kind, power):
    with pytest.raises(TypeError):
        make(kind, [1, 0]) ** power


def test_equality_and_hash(kind):
    first, second = make(kind, [1, 0, 2]), make(kind, [1, 0, 2])
    assert first == second and not (first != second) and hash(first) == hash(second)
    assert first != make(kind, [1, 2, 0])
    counts = {first: 1}
    counts[second] += 1
    assert counts == {make(kind, [1, 0, 2]): 2}


@pytest.mark.parametrize("left, right", list(itertools.permutations(KINDS, 2)), ids=lambda kind: kind.__name__)
def test_states_of_different_kinds_are_never_equal(left, right):
    # Even without noise or annotations the kinds differ: `==` falls back to identity.
    assert not (make(left, [1, 0]) == make(right, [1, 0]))
    assert make(left, [1, 0]) != make(right, [1, 0])


def test_copies_are_deep(kind):
    state = make(kind, [1, 2])
    for duplicate in (copy.copy(state), copy.deepcopy(state), state.__deepcopy__({})):
        assert type(duplicate) is kind and duplicate == state and duplicate is not state
        duplicate *= make(FockState, [1])
        assert list(state) == [1, 2]
    with pytest.raises(TypeError):
        state.__deepcopy__(None)


def test_no_attribute_dictionary(kind):
    with pytest.raises(AttributeError):
        make(kind, [1]).extra = 1


def test_shared_docstrings(kind):
    assert kind.m.__doc__ == ":return: The number of modes"
    assert kind.n.__doc__ == ":return: The number of photons"
    assert kind.has_annotations.__doc__ == ":return: ``True`` if the state has any photon with annotation, ``False`` otherwise."
    assert (
        ":return: The product of factorials of the photon count in each mode (``self[0]! * self[1]! * ... * self[m-1]!``)"
        in kind.prodnfact.__doc__
    )
    assert kind.set_slice.__doc__.count("Creates a new state from ``self`` with a section replaced") == 1
    assert kind.merge.__doc__.count(":param other: a Fock state object of any type") == 1
    assert ":param threshold: Maximum number of photons per mode." in kind.threshold_detection.__doc__


# ----------------------------------------------------------------------------------------------------------
# Mixed kinds: the result takes the richer kind, `self` stays on the left


def richer(left, right):
    return max(left, right, key=KINDS.index)


@pytest.mark.parametrize("left, right", list(itertools.product(KINDS, repeat=2)), ids=lambda kind: kind.__name__)
def test_combinations_take_the_richer_kind(left, right):
    a, b = make(left, [1, 0], tag=2), make(right, [0, 3], tag=5)
    expected = richer(left, right)
    results = {
        "product": (a * b, [1, 0, 0, 3]),
        "merge": (a.merge(b), [1, 3]),
        "set_slice with a slice": (a.set_slice(slice(1, 2), b[1:]), [1, 3]),
        "set_slice with bounds": (a.set_slice(b[:1], 1, 2), [1, 0]),
    }
    for name, (result, counts) in results.items():
        assert type(result) is expected, name
        assert list(result) == counts, name
    assert (a, b) == (make(left, [1, 0], tag=2), make(right, [0, 3], tag=5))  # operands unchanged


@pytest.mark.parametrize(
    "left, right, text",
    [
        (FockState, NoisyFockState, "|{0},3{5}>"),
        (NoisyFockState, FockState, "|{2},3{0}>"),
        (NoisyFockState, AnnotatedFockState, "|{_:2},3{t:5}>"),
        (AnnotatedFockState, NoisyFockState, "|{t:2},3{_:5}>"),
        (FockState, AnnotatedFockState, "|1,3{t:5}>"),
        (AnnotatedFockState, FockState, "|{t:2},3>"),
    ],
)
def test_promotion_converts_tags_and_photons(left, right, text):
    a, b = make(left, [1, 0], tag=2), make(right, [0, 3], tag=5)
    assert str(a.merge(b)) == text
    assert str(a[:1] * b[1:]) == text


@pytest.mark.parametrize("left, right", list(itertools.product(KINDS, repeat=2)), ids=lambda kind: kind.__name__)
def test_in_place_product(left, right):
    a = make(left, [1])
    alias = a
    a *= make(right, [2])
    assert list(a) == [1, 2] and type(a) is richer(left, right)
    if KINDS.index(right) <= KINDS.index(left):
        assert a is alias  # changed in place, every reference sees it
    else:
        assert a is not alias and list(alias) == [1] and type(alias) is left  # fell back to `*`


def test_in_place_square(kind):
    a = make(kind, [1, 2])
    alias = a
    a *= a
    assert a is alias and list(a) == [1, 2, 1, 2] and a == make(kind, [1, 2]) ** 2


@pytest.mark.parametrize("operand", [None, "x", [1], Annotation("a:1")])
def test_operator_refusals(kind, operand):
    state = make(kind, [1])
    with pytest.raises(TypeError):
        state * operand
    with pytest.raises(TypeError):
        state *= operand
    assert list(state) == [1]


def test_product_limit(kind):
    big = make(kind, [256]) ** 16  # 4096 photons
    with pytest.raises(RuntimeError, match="CodeBuffer limited to 0x1FF"):
        big * big
    with pytest.raises(RuntimeError, match="CodeBuffer limited to 0x1FF"):
        big**2
    alias = big
    with pytest.raises(RuntimeError, match="CodeBuffer limited to 0x1FF"):
        big *= alias
    assert big is alias and list(big) == [256] * 16


@pytest.mark.parametrize("args", [(slice(0, 2), None), (None, 0, 1), (1, make(FockState, [1])), (make(FockState, [1]), 0.0, 1)])
def test_set_slice_refusals(kind, args):
    with pytest.raises(TypeError):
        make(kind, [1, 0]).set_slice(*args)


def test_positional_only_parameters(kind):
    state = make(kind, [1, 0])
    with pytest.raises(TypeError):
        state.merge(other=state)
    with pytest.raises(TypeError):
        state.set_slice(other=state, start=0, end=2)
