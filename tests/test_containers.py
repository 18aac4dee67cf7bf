"""Result containers BSCount (a count per plain state) and BSSamples (an ordered list of plain states)."""
import copy

import pytest

from lumenwarp import BSCount, BSSamples, FockState, NoisyFockState

A, B, C = FockState([1, 0]), FockState([0, 1]), FockState([2, 0])


# ----------------------------------------------------------------------------------------------------------
# BSCount


def test_lookup_inserts_missing_states():
    counts = BSCount()
    assert counts[A] == 0
    assert len(counts) == 1 and A in counts
    with pytest.raises(TypeError):
        counts["|1,0>"]


def test_add_and_total():
    counts = BSCount()
    counts.add(A, 0)
    assert len(counts) == 0
    counts.add(A, 2)
    counts.add(fs=A, value=3)
    counts.add(B, 1)
    assert counts[A] == 5 and counts.total() == 6
    assert BSCount().total() == 0


@pytest.mark.parametrize("args", [(A, -1), (A, 1.0), ("|1,0>", 1), (NoisyFockState(A), 1), (A, 2**64)])
def test_add_refusals(args):
    with pytest.raises(TypeError):
        BSCount().add(*args)


def test_add_and_total_refuse_to_wrap_around():
    counts = BSCount({A: 2**64 - 1})
    with pytest.raises(OverflowError):
        counts.add(A, 1)
    assert counts[A] == 2**64 - 1
    counts[B] = 1
    with pytest.raises(OverflowError):
        counts.total()
    counts[B] = 0
    assert counts.total() == 2**64 - 1


def test_item_assignment_stores_zero():
    counts = BSCount()
    counts[A] = 0
    assert len(counts) == 1 and counts[A] == 0
    counts[A] = 7
    assert counts[A] == 7
    del counts[A]
    assert A not in counts
    with pytest.raises(KeyError):
        del counts[A]
    with pytest.raises(TypeError):
        counts[A] = -1


@pytest.mark.parametrize(
    "source, expected",
    [
        ({}, {}),
        ({A: 3, B: 0}, {A: 3, B: 0}),
        ({A: True}, {A: 1}),
    ],
)
def test_construction_from_a_dict(source, expected):
    for counts in (BSCount(source), BSCount(bscount=source)):
        assert dict(counts.items()) == expected


@pytest.mark.parametrize(
    "source, type_name",
    [
        ({A: -1}, "int"),
        ({A: 1.5}, "float"),
        ({"|1,0>": 1}, "str"),
        ({5: "x"}, "str"),  # the count is read before the key
        ({NoisyFockState(A): 1}, "NoisyFockState"),
    ],
)
def test_construction_from_a_dict_refusals(source, type_name):
    with pytest.raises(RuntimeError, match=type_name):
        BSCount(source)


@pytest.mark.parametrize("argument", [[(A, 1)], None, 3])
def test_construction_refusals(argument):
    with pytest.raises(TypeError):
        BSCount(argument)


def test_copies_are_independent():
    counts = BSCount({A: 1})
    for duplicate in (BSCount(counts), BSCount(bscount=counts), copy.copy(counts), copy.deepcopy(counts)):
        assert type(duplicate) is BSCount and duplicate == counts and duplicate is not counts
        duplicate.add(A, 1)
        assert counts[A] == 1
    with pytest.raises(TypeError):
        counts.__deepcopy__(None)


def test_equality():
    assert BSCount({A: 1, B: 2}) == BSCount({B: 2, A: 1})
    assert BSCount({A: 1}) != BSCount({A: 2})
    assert BSCount({A: 0}) != BSCount()
    assert not (BSCount({A: 1}) == {A: 1})
    assert BSCount({A: 1}) != {A: 1}


def test_keys_handed_out_are_copies():
    counts = BSCount({A: 1, B: 2})
    for key in list(counts) + list(counts.keys()) + [key for key, _ in counts.items()]:
        key *= FockState([1])  # changes the returned object only
    assert sorted(map(str, counts)) == ["|0,1>", "|1,0>"]
    assert counts[A] == 1 and counts[B] == 2 and len(counts) == 2
    assert sorted(counts.values()) == [1, 2]
    assert A in counts.keys() and C not in counts.keys() and "x" not in counts.keys()
    assert "x" not in counts


def test_text_forms():
    assert str(BSCount()) == "{\n}"
    assert str(BSCount({A: 3})) == "{\n  |1,0>: 3\n}"
    assert repr(BSCount({A: 3})) == "BSCount{|1,0>: 3}"
    two = str(BSCount({A: 3, C: 4})).splitlines()
    assert two[0] == "{" and two[-1] == "}" and sorted(two[1:-1]) == ["  |1,0>: 3", "  |2,0>: 4"]
    assert not BSCount() and BSCount({A: 0})


def test_class_docstring():
    assert "bscount" in BSCount.__doc__
    assert BSCount.add.__doc__.count("Increment the count of a given state. Zeroes are discarded.") == 1


# ----------------------------------------------------------------------------------------------------------
# BSSamples


def test_list_protocol():
    samples = BSSamples([A, B])
    samples.append(C)
    samples.extend([A])
    samples.insert(0, B)
    assert list(samples) == [B, A, B, C, A]
    assert samples[-1] == A and samples[1:3] == BSSamples([A, B]) and type(samples[1:3]) is BSSamples
    assert samples.count(A) == 2 and B in samples
    assert samples.pop() == A and samples.pop(0) == B
    samples.remove(B)
    with pytest.raises(ValueError):
        samples.remove(FockState([5]))
    with pytest.raises(IndexError):
        samples[3]
    del samples[0]
    assert list(samples) == [C]


def test_states_handed_out_are_copies():
    # A state read from the list stays valid and unchanged whatever happens to the list afterwards.
    samples = BSSamples([FockState([9] * 3), B])
    first = samples[0]
    iterated = next(iter(samples))
    samples.clear()
    samples.extend([C] * 100)
    assert first == FockState([9] * 3) and iterated == first
    first *= FockState([1])
    assert samples[0] == C


def test_in_place_addition():
    samples = BSSamples([A])
    alias = samples
    samples += BSSamples([B, C])
    samples += [A]
    assert samples is alias and list(samples) == [A, B, C, A]
    samples += samples
    assert list(samples) == [A, B, C, A] * 2


def test_in_place_addition_of_a_list_keeps_the_states_before_a_failure():
    samples = BSSamples()
    with pytest.raises(RuntimeError):
        samples += [A, 1]
    assert list(samples) == [A]


@pytest.mark.parametrize("operand", [(A,), (state for state in [A]), None, A])
def test_in_place_addition_refusals(operand):
    samples = BSSamples()
    with pytest.raises(TypeError):
        samples += operand
    assert len(samples) == 0


@pytest.mark.parametrize(
    "count, text",
    [
        (0, "[  ]"),
        (1, "[ |0,0> ]"),
        (3, "[ |0,0>, |0,1>, |0,2> ]"),
        (11, "[ " + ", ".join(f"|0,{i}>" for i in range(11)) + " ]"),
        (12, "[ " + ", ".join(f"|0,{i}>" for i in range(11)) + ", ... (size=12) ]"),
        (1000, "[ " + ", ".join(f"|0,{i}>" for i in range(11)) + ", ... (size=1000) ]"),
    ],
)
def test_text_form(count, text):
    samples = BSSamples([FockState([0, i % 200]) for i in range(count)])
    assert str(samples) == text


def test_repr_lists_every_state():
    assert repr(BSSamples([A, B])) == "BSSamples[|1,0>, |0,1>]"
    assert repr(BSSamples()) == "BSSamples[]"


def test_copies_are_independent_lists():
    samples = BSSamples([A])
    for duplicate in (BSSamples(samples), copy.copy(samples), copy.deepcopy(samples)):
        assert type(duplicate) is BSSamples and duplicate == samples
        duplicate.append(B)
        assert list(samples) == [A]


def test_results_are_opaque_containers():
    separated = NoisyFockState(FockState([1, 2]), [1, 1, 0]).separate_state()
    assert type(separated) is BSSamples and list(separated) == [FockState([0, 1]), FockState([1, 1])]
    assert all(type(group) is BSSamples for group in FockState([1, 1]).partition([1]))
