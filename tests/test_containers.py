"""Result containers BSCount (a count per plain state) and BSSamples (an ordered list of plain states)."""
import collections
import copy
import itertools

import pytest

from child_process import run_isolated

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


def test_remove_of_a_missing_state_says_what_a_list_says():
    with pytest.raises(ValueError) as from_list:
        [A, B].remove(C)
    samples = BSSamples([A, B])
    with pytest.raises(ValueError) as from_samples:
        samples.remove(C)
    assert str(from_samples.value) == str(from_list.value)
    assert list(samples) == [A, B]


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


# ----------------------------------------------------------------------------------------------------------
# Changes under an iterator, slices against Python lists. Cases that used to read freed memory or corrupt
# the heap run in a child interpreter, so that a fault there cannot take the test run down.




SAMPLES_CHANGES = {
    "clear": "s.clear()",
    "append": "s.append(FockState([1]))",
    "extend": "s.extend(BSSamples([FockState([2, 2])] * 5000))",
    "extend_iterable": "s.extend([FockState([2, 2])] * 5000)",
    "insert": "s.insert(0, FockState([3]))",
    "pop": "s.pop()",
    "del_item": "del s[0]",
    "del_slice": "del s[::-2]",
    "grow_slice": "s[0:1] = BSSamples([FockState([4])] * 3000)",
    "in_place_add": "s += s",
}


def test_samples_iterator_refuses_to_go_on_after_a_change_of_size():
    lines = run_isolated(f"""
        for name, change in {SAMPLES_CHANGES!r}.items():
            s = BSSamples([FockState([40, 40, 40])] * 1000)
            it = iter(s)
            next(it)
            exec(change)
            try:
                print(name, "continued", next(it))
            except RuntimeError as error:
                print(name, error)
            try:
                next(it)
                print(name, "still continued")
            except (StopIteration, RuntimeError):
                pass
    """)
    assert lines == [f"{name} container changed during iteration" for name in SAMPLES_CHANGES]


def test_samples_iterator_follows_replaced_elements_and_ends_once():
    samples = BSSamples([A, B, C])
    it = iter(samples)
    assert next(it) == A
    samples[1] = C
    assert list(it) == [C, C]
    samples.append(A)
    with pytest.raises(StopIteration):
        next(it)
    assert list(iter(BSSamples())) == []


COUNT_CHANGES = {
    "lookup_inserts": "c[FockState([0, 200])]",
    "assign_new": "c[FockState([0, 201])] = 1",
    "add_new": "c.add(FockState([0, 202]), 1)",
    "delete": "del c[FockState([1, 50])]",
    "delete_then_insert": "del c[FockState([1, 50])]; c[FockState([0, 203])] = 1",
    "rehash": "[c.add(FockState([2, i]), 1) for i in range(200)]",
}


def test_count_iterators_refuse_to_go_on_after_a_change_of_size():
    lines = run_isolated(f"""
        for name, change in {COUNT_CHANGES!r}.items():
            for how in ("iter", "keys", "values", "items"):
                c = BSCount({{FockState([1, i]): i for i in range(100)}})
                it = iter(c) if how == "iter" else iter(getattr(c, how)())
                next(it)
                exec(change)
                try:
                    for _ in it:
                        pass
                    print(name, how, "ended quietly")
                except RuntimeError as error:
                    print(name, how, error)
    """)
    assert lines == [f"{name} {how} container changed during iteration"
                     for name in COUNT_CHANGES for how in ("iter", "keys", "values", "items")]


def test_count_iterators_yield_every_entry_once():
    counts = BSCount({FockState([1, i]): i for i in range(50)})
    expected = {FockState([1, i]): i for i in range(50)}
    assert {key: counts[key] for key in counts} == expected
    assert dict(zip(counts.keys(), counts.values())) == expected
    assert dict(counts.items()) == expected
    for key in counts:  # a new count for a present state changes no position
        counts[key] += 1
        counts.add(key, 1)
    assert dict(counts.items()) == {key: value + 2 for key, value in expected.items()}
    view = counts.keys()
    assert len(view) == 50 and FockState([1, 3]) in view and FockState([9]) not in view


WALKS = {"iter": iter, "keys": lambda c: iter(c.keys()), "values": lambda c: iter(c.values()),
         "items": lambda c: iter(c.items())}
# (the map walked, the map entries are deleted from), given the original and its copy
FILTERED_PAIRS = {
    "a copy of the walked map": lambda original, duplicate: (original, duplicate),
    "the original of the walked copy": lambda original, duplicate: (duplicate, original),
}
COPIES = {"BSCount(c)": BSCount, "copy.copy": copy.copy, "copy.deepcopy": copy.deepcopy}


@pytest.mark.parametrize("pair", FILTERED_PAIRS)
@pytest.mark.parametrize("make_copy", COPIES)
@pytest.mark.parametrize("how", WALKS)
def test_a_walk_goes_on_while_another_count_loses_entries(pair, make_copy, how):
    entries = {FockState([1, i]): i for i in range(100)}
    original = BSCount(entries)
    walked, filtered = FILTERED_PAIRS[pair](original, COPIES[make_copy](original))
    seen = []
    for item in WALKS[how](walked):
        seen.append(item)
        # The common loop: filter one map while walking the other, deleting an entry that is present and then
        # inserting one, so that the filtered map's size and buckets stay as they were.
        state = item[0] if how == "items" else FockState([1, item]) if how == "values" else item
        del filtered[state]
        filtered[FockState([2, len(seen)])] = 0
    expected = {"iter": list(entries), "keys": list(entries), "values": list(entries.values()),
                "items": list(entries.items())}[how]
    assert collections.Counter(seen) == collections.Counter(expected)
    assert dict(walked.items()) == entries
    assert dict(filtered.items()) == {FockState([2, i]): 0 for i in range(1, 101)}
    # A walk over the filtered map itself still stops at that same change.
    walk = WALKS[how](filtered)
    next(walk)
    del filtered[FockState([2, 1])]
    filtered[FockState([2, 0])] = 0
    with pytest.raises(RuntimeError, match="^container changed during iteration$"):
        next(walk)


SLICES = [slice(start, stop, step)
          for start, stop, step in itertools.product([None, -12, -7, -1, 0, 1, 3, 6, 11],
                                                     [None, -12, -6, -2, 0, 2, 5, 7, 11],
                                                     [None, -11, -3, -2, -1, 1, 2, 3, 10])]


def slice_mismatches(size=7):
    """Every slice form of a BSSamples of `size` states against a Python list; returns the differences."""
    reference = [FockState([i]) for i in range(size)]
    extra = [FockState([100 + i]) for i in range(9)]
    mismatches = []

    def attempt(action):
        try:
            return action(), None
        except Exception as error:  # noqa: BLE001 - the type is what is compared
            return None, type(error)

    for cut in SLICES:
        got, error = attempt(lambda: list(BSSamples(reference)[cut]))
        if (got, error) != (reference[cut], None):
            mismatches.append(("get", cut, got, error))

        samples, expected = BSSamples(reference), list(reference)
        del samples[cut]
        del expected[cut]
        if list(samples) != expected:
            mismatches.append(("del", cut, list(samples), expected))

        for count in (0, 1, len(reference[cut]), len(reference[cut]) + 2):
            samples, expected = BSSamples(reference), list(reference)
            _, error = attempt(lambda: samples.__setitem__(cut, BSSamples(extra[:count])))
            _, expected_error = attempt(lambda: expected.__setitem__(cut, extra[:count]))
            if list(samples) != expected or error != expected_error:
                mismatches.append(("set", cut, count, list(samples), expected, error, expected_error))

        samples, expected = BSSamples(reference), list(reference)
        _, error = attempt(lambda: samples.__setitem__(cut, samples))  # the list assigned into itself
        _, expected_error = attempt(lambda: expected.__setitem__(cut, expected))
        if list(samples) != expected or error != expected_error:
            mismatches.append(("set self", cut, list(samples), expected, error, expected_error))
    return [repr(mismatch) for mismatch in mismatches]


def test_every_slice_form_behaves_as_on_a_python_list():
    lines = run_isolated(f"""
        import importlib.util
        module_spec = importlib.util.spec_from_file_location("containers", {__file__!r})
        containers = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(containers)
        for size in (0, 1, 7):
            for mismatch in containers.slice_mismatches(size):
                print(mismatch)
    """)
    assert [line for line in lines if line] == []


def test_slice_assignment_messages():
    samples = BSSamples([A, B, C])
    with pytest.raises(ValueError, match="attempt to assign sequence of size 1 to extended slice of size 2"):
        samples[::2] = BSSamples([A])
    assert list(samples) == [A, B, C]
    samples[1:2] = BSSamples([C, C, C])
    assert list(samples) == [A, C, C, C, C]


def test_extend_with_itself_and_with_a_failing_iterable():
    samples = BSSamples([A, B])
    samples.extend(samples)
    assert list(samples) == [A, B, A, B]
    with pytest.raises(RuntimeError):
        samples.extend([C, 1])
    assert list(samples) == [A, B, A, B]
    samples.extend(iter(samples))  # read out before anything is appended
    assert list(samples) == [A, B] * 4
