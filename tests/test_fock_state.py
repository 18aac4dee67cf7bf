"""Python class FockState and its mode iterator, with the members that all three state kinds share."""
import copy
import math

import pytest

import lumenwarp as lw
from child_process import run_isolated
from lumenwarp import AnnotatedFockState, Annotation, BSSamples, FockState, NoisyFockState, ParsedBasicState


# ----------------------------------------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize(
    "args, kwargs, counts",
    [
        ((), {}, []),
        ((3,), {}, [0, 0, 0]),
        ((True,), {}, [0]),
        ((FockState([2, 1]),), {}, [2, 1]),
        (([1, 0, 2],), {}, [1, 0, 2]),
        (((1, 0, 2),), {}, [1, 0, 2]),
        ((range(3),), {}, [0, 1, 2]),
        ((ParsedBasicState("|0,3>"),), {}, [0, 3]),
        (("|1,0,2>",), {}, [1, 0, 2]),
        ((b"|1,0,2>",), {}, [1, 0, 2]),
        (("|1,0>\0garbage",), {}, [1, 0]),  # the text ends at its first NUL
        (("|>",), {}, []),
        ((), {"code": [1, 0]}, [1, 0]),
        ((), {"fs": FockState([0, 1])}, [0, 1]),
        ((), {"str": "|1,0>"}, [1, 0]),
        ((), {"parsed_bs": ParsedBasicState("|2>")}, [2]),
        ((NoisyFockState(FockState([1, 2]), [0, 1, 1]),), {}, [1, 2]),  # a sequence of counts
        ((256,), {}, [0] * 256),
    ],
)
def test_construction(args, kwargs, counts):
    state = FockState(*args, **kwargs)
    assert type(state) is FockState
    assert list(state) == counts
    assert state.m == len(counts) and state.n == sum(counts)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((2.0,), {}, TypeError, None),
        ((None,), {}, TypeError, None),
        ((), {"str": None}, TypeError, None),
        ((), {"m": 3}, TypeError, None),  # the vacuum constructor's parameter has no name
        ((2**40,), {}, TypeError, None),
        (([1, 0.5],), {}, TypeError, None),
        ((257,), {}, RuntimeError, "Fock state size is capped from 0 to 256 modes"),
        ((-1,), {}, RuntimeError, "Fock state size is capped from 0 to 256 modes"),
        (([0] * 257,), {}, RuntimeError, "Fock state size is capped from 0 to 256 modes"),
        (([1, -1],), {}, RuntimeError, "invalid photon count '-1' for mode 1"),
        (([200, 100],), {}, RuntimeError, "Fock state number of photons is capped to 256"),
        (("|{1},0>",), {}, RuntimeError, "Cannot initialise simple FockState from noisy or annotated Fock state."),
        (("|0{1}>",), {}, RuntimeError, "Cannot initialise simple FockState from noisy or annotated Fock state."),
        ((ParsedBasicState("|{P:H}>"),), {}, RuntimeError,
         "Cannot initialise simple FockState from noisy or annotated Fock state."),
        (("|1,,2>",), {}, ValueError, "Invalid character. Should be a digit."),
        (("1,0>",), {}, ValueError, "BasicState should start with the character '|'."),
    ],
)
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        FockState(*args, **kwargs)
    if message is not None:
        assert str(caught.value).splitlines()[0] == message


def test_malformed_text_shows_the_text_and_a_caret():
    with pytest.raises(ValueError) as caught:
        FockState("|1,,2>")
    assert str(caught.value).splitlines()[1:] == ["|1,,2>", "   ^"]


@pytest.mark.parametrize("counts, text", [([], "|>"), ([1, 0, 2], "|1,0,2>"), ([0], "|0>"), ([10, 246], "|10,246>")])
def test_text_forms(counts, text):
    state = FockState(counts)
    assert str(state) == repr(state) == text
    assert FockState(text) == state


def test_docstrings():
    assert "is an immutable container representing the positions of n indistinguishable photons in m modes." in (
        FockState.__doc__
    )
    assert FockState.m.__doc__ == ":return: The number of modes"
    assert FockState.n.__doc__ == ":return: The number of photons"
    assert "constructor from string representation" in FockState.__init__.__doc__
    assert ":param modes: The list of modes to remove." in FockState.remove_modes.__doc__


# ----------------------------------------------------------------------------------------------------------
# Sizes, indexing, iteration


def test_sizes_and_truth():
    state = FockState([1, 0, 2])
    assert (len(state), state.m, state.n) == (3, 3, 3)
    assert not FockState()
    assert FockState(3)


def test_index_by_keyword_name():
    assert FockState([1, 0, 2]).__getitem__(mk=2) == 2


def test_iteration():
    state = FockState([0, 3, 0, 1])
    iterator = iter(state)
    assert type(iterator) is lw.ModeIterator
    assert iter(iterator) is iterator
    assert list(iterator) == [0, 3, 0, 1]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(iterator)
    assert list(FockState()) == []
    assert list(FockState(3)) == [0, 0, 0]


def test_iterator_survives_an_in_place_product():
    # Multiplying in place replaces the photon code the iterator walks; the iterator re-reads the state
    # and goes on with the counts of the new one.
    state = FockState([1, 2])
    iterator = iter(state)
    assert next(iterator) == 1
    state *= FockState([3] * 4 + [0] * 6)  # more than 8 photons: a new heap code
    assert list(iterator) == [2, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0]
    exhausted = iter(FockState([1]))
    assert list(exhausted) == [1]
    with pytest.raises(StopIteration):
        next(exhausted)


def test_mode_iterator_has_no_constructor():
    with pytest.raises(TypeError):
        lw.ModeIterator()


# ----------------------------------------------------------------------------------------------------------
# Slice replacement and mode removal


@pytest.mark.parametrize(
    "args, counts",
    [
        ((slice(1, 3), FockState([7, 8])), [1, 7, 8]),
        ((slice(None, None, 1), FockState([4, 5, 6])), [4, 5, 6]),
        ((slice(-1, None), FockState([9])), [1, 0, 9]),
        ((slice(1, 1), FockState()), [1, 0, 2]),
        ((FockState([3]), 1, 2), [1, 3, 2]),
        ((FockState([3, 3]), -2, 3), [1, 3, 3]),
    ],
)
def test_set_slice(args, counts):
    state = FockState([1, 0, 2])
    replaced = state.set_slice(*args)
    assert type(replaced) is FockState and list(replaced) == counts
    assert list(state) == [1, 0, 2]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((slice(0, 3, 2), FockState([1, 1])), RuntimeError, "set_slice does not support step!=1"),
        ((slice(None, None, -1), FockState([1, 1, 1])), RuntimeError, "set_slice does not support step!=1"),
        ((slice(0, 2), FockState([1])), ValueError, "invalid FockState to replace in slice"),
        ((FockState([3]), 0, 2), ValueError, "invalid FockState to replace in slice"),
        ((slice(0, 1), None), TypeError, None),
        ((slice(0, 1), [1]), TypeError, None),
        ((1, FockState([1])), TypeError, None),
    ],
)
def test_set_slice_errors(args, error, message):
    with pytest.raises(error) as caught:
        FockState([1, 0, 2]).set_slice(*args)
    if message:
        assert str(caught.value) == message


# ----------------------------------------------------------------------------------------------------------
# Products, powers, merges and the promotion of mixed kinds


def noisy(counts, tags):
    return NoisyFockState(FockState(counts), tags)


@pytest.mark.parametrize(
    "left, right, kind, text",
    [
        (FockState([1, 0]), FockState([0, 2]), FockState, "|1,0,0,2>"),
        (FockState([1, 0]), noisy([1], [3]), NoisyFockState, "|{0},0,{3}>"),
        (FockState([1]), AnnotatedFockState("|{P:H}>"), AnnotatedFockState, "|1,{P:H}>"),
        (noisy([1], [2]), FockState([1]), NoisyFockState, "|{2},{0}>"),
        (noisy([1], [2]), AnnotatedFockState("|{P:V}>"), AnnotatedFockState, "|{_:2},{P:V}>"),
        (AnnotatedFockState("|{a:1}>"), noisy([1], [4]), AnnotatedFockState, "|{a:1},{_:4}>"),
        (AnnotatedFockState("|{a:1}>"), FockState([2]), AnnotatedFockState, "|{a:1},2>"),
        (FockState(), FockState([1]), FockState, "|1>"),
    ],
)
def test_tensor_product_kinds(left, right, kind, text):
    before = (str(left), str(right))
    product = left * right
    assert type(product) is kind and str(product) == text
    assert (str(left), str(right)) == before


@pytest.mark.parametrize(
    "other, kind, text",
    [
        (FockState([0, 1, 1]), FockState, "|1,1,3>"),
        (noisy([0, 1, 0], [2]), NoisyFockState, "|{0},{2},2{0}>"),
        (AnnotatedFockState("|0,{P:H},0>"), AnnotatedFockState, "|1,{P:H},2>"),
    ],
)
def test_merge_kinds(other, kind, text):
    merged = FockState([1, 0, 2]).merge(other)
    assert type(merged) is kind and str(merged) == text


def test_merge_docstring_is_carried_by_the_own_kind():
    assert FockState.merge.__doc__.count(":param other: a Fock state object of any type") == 1


# ----------------------------------------------------------------------------------------------------------
# Equality, hashing, copies


@pytest.mark.parametrize("other", [NoisyFockState(FockState([1]), [0]), AnnotatedFockState([1]), [1], "|1>", None])
def test_equality_with_other_objects_is_identity(other):
    assert not (FockState([1]) == other)
    assert FockState([1]) != other


# ----------------------------------------------------------------------------------------------------------
# Queries


def test_prodnfact_values_and_overflow():
    assert FockState([3, 170]).prodnfact() == pytest.approx(6 * float(math.factorial(170)), rel=1e-13)
    with pytest.raises(OverflowError, match=r"overflow error in FockState::prodnfact\(\)"):
        (FockState([171])).prodnfact()


# ----------------------------------------------------------------------------------------------------------
# Annotation members of the plain kind


def test_plain_state_has_no_annotations():
    state = FockState([1, 0])
    assert state.get_mode_annotations(7) is None
    assert state.get_photon_annotation(-3) is None
    assert state.get_mode_annotations(m=0) is None and state.get_photon_annotation(n=0) is None
    assert state.has_annotations is False and state.has_polarization is False
    assert state.clear_annotations() is state
    with pytest.raises(TypeError):
        state.get_mode_annotations(1.0)


def test_inject_noise_tag():
    injected = FockState([1, 1]).inject_annotation(5)
    assert type(injected) is NoisyFockState
    assert injected.get_mode_annotations(0) == [5] and injected.get_mode_annotations(1) == [5]
    assert FockState([2]).inject_annotation(tag=0) == NoisyFockState(FockState([2]))


def test_inject_annotation():
    injected = FockState([2, 0]).inject_annotation(Annotation("P:H"))
    assert type(injected) is AnnotatedFockState
    assert str(injected) == "|2{P:H},0>"
    assert injected.has_polarization
    assert FockState([1]).inject_annotation(annot=Annotation("a:1")) == AnnotatedFockState("|{a:1}>")


@pytest.mark.parametrize("tag", [256, -1, 1.0, None, "P:H"])
def test_inject_annotation_refusals(tag):
    with pytest.raises(TypeError):
        FockState([1, 1]).inject_annotation(tag)


# ----------------------------------------------------------------------------------------------------------
# Partition


def test_partition_gives_a_list_of_bssamples():
    groups = FockState([2]).partition([1, 1])
    assert type(groups) is list and len(groups) == 1
    assert type(groups[0]) is BSSamples and list(groups[0]) == [FockState([1]), FockState([1])]


@pytest.mark.parametrize(
    "counts, sizes, expected",
    [
        ([1, 1], [1, 1], {("|1,0>", "|0,1>"), ("|0,1>", "|1,0>")}),
        ([2, 0], [1], {("|1,0>",)}),
        ([1, 1], [1], {("|1,0>",), ("|0,1>",)}),
        ([1, 1], [], {()}),
        ([1, 1], [0], set()),
        ([1, 1], [3], set()),
    ],
)
def test_partition_results(counts, sizes, expected):
    groups = FockState(counts).partition(vector=sizes)
    assert {tuple(str(state) for state in group) for group in groups} == expected
    assert len(groups) == len(expected)


def test_partition_refuses_negative_sizes():
    with pytest.raises(ValueError):
        FockState([1, 1]).partition([-1])


def test_partition_into_groups_that_need_more_photons_than_the_state_holds_gives_nothing_at_once():
    # 64 photons cannot fill groups of 32 and 40: nothing, without walking the C(64, 32) = 1.8e18 ways to fill the
    # first group. A child interpreter, so that a walk fails the test instead of holding the run.
    lines = run_isolated("""
        print(FockState([1] * 64).partition([32, 40]), FockState([1] * 64).partition([32, 0, 40]))
        try:
            FockState([1] * 64).partition([32, -1])
        except ValueError:
            print("ValueError")
    """, timeout=60)
    assert lines == ["[] []", "ValueError"]
