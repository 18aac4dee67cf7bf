"""The PostSelect class: construction, the six call forms, text forms, equality and the edit methods."""
import copy

import pytest

import lumenwarp as lw

PARSE = "Couldn't parse post selection expression: {}"


def test_without_condition_every_state_passes():
    forms = [lw.PostSelect(), lw.PostSelect(""), lw.PostSelect("   "), lw.PostSelect(expression="")]
    for none in forms:
        assert none == lw.PostSelect()
        assert none.has_condition is False
        assert none.modes == set()
        assert str(none) == "" and repr(none) == ""
        assert none(lw.FockState([0, 3]))
        assert none(lw.FockState([0, 3]), 0)
        assert none(lw.NoisyFockState(lw.FockState([1]), [2]), -4)
        assert none.can_compose_with([0, 5])
        assert none.is_independent_with(lw.PostSelect("[0] == 1"))
        assert lw.PostSelect("[0] == 1").is_independent_with(none)
    assert lw.PostSelect() != lw.PostSelect("[0] >= 0")


def test_a_condition_is_normalised():
    ps = lw.PostSelect("[1,2] == 1")
    assert ps.has_condition is True
    assert ps.modes == {1, 2} and isinstance(ps.modes, set)
    assert str(ps) == repr(ps) == "[1, 2] == 1"
    assert str(lw.PostSelect("NOT ([0] > 0 | [3] == 2)")) == "! ([0] > 0 | [3] == 2)"
    assert str(lw.PostSelect("(![0]==1) and [1]==1")) == "((! [0] == 1) & [1] == 1)"
    assert lw.PostSelect("[0]==1 & [1]==1") == lw.PostSelect("[1] == 1 AND [0] == 1")
    assert lw.PostSelect("[0]==1 & [0]==1") != lw.PostSelect("[0]==1 & [1]==1")
    assert lw.PostSelect("[0]==1 & [1]==1") != lw.PostSelect("[0]==1 & [0]==1")


@pytest.mark.parametrize("text, message", [
    ("\t", PARSE.format("\t")),
    ("[0] == 1 AND", PARSE.format("[0] == 1 AND")),
    (" [0]==1 OR [1]==1 AND [2]==1", PARSE.format(" [0]==1 OR [1]==1 AND [2]==1")),
    ("[0] == 4294967296", PARSE.format("[0] == 4294967296")),
    ("[0] = = 1", PARSE.format("[0] = = 1")),
    ("(" * 257 + "[0]==1" + ")" * 257, PARSE.format("(" * 257 + "[0]==1" + ")" * 257)),
    ("(" * 100000, PARSE.format("(" * 100000)),
    ("NOT " * 100000, PARSE.format("NOT " * 100000)),
    # 129 negations, each reading the chain after it: its printed form would nest 258 levels
    ("![0]==1&" * 129 + "[1]==1", PARSE.format("![0]==1&" * 129 + "[1]==1")),
    ("[0, 0] == 1", "[0, 0] should be a set."),
    ("[3, 2147483648] == 1", "[-2147483648, 3] should contains only positive value."),
    ("[0] == 4294967295", "Expected photon number must be greater or equal to zero, instead is -1."),
    # A NUL is shown as the four characters \x00, and the text after it is shown too.
    ("[0]==1\x00", PARSE.format("[0]==1\\x00")),
    ("\x00[0]==1", PARSE.format("\\x00[0]==1")),
    ("[0]\x00==1 & \x00\x00[1]==0", PARSE.format("[0]\\x00==1 & \\x00\\x00[1]==0")),
])
def test_construction_errors(text, message):
    with pytest.raises(RuntimeError) as error:
        lw.PostSelect(text)
    assert str(error.value) == message


def test_deepest_accepted_nesting():
    assert str(lw.PostSelect("(" * 256 + "[0]==1" + ")" * 256)) == "[0] == 1"
    assert lw.PostSelect("!" * 256 + "[0]==1")(lw.FockState([1]))
    absorbing = lw.PostSelect("![0]==1&" * 128 + "[1]==1")
    assert lw.PostSelect(str(absorbing)) == absorbing


def test_the_six_call_forms():
    ps = lw.PostSelect("[0] == 1")
    assert ps(lw.FockState([1, 0])) is True
    assert ps(lw.FockState([0, 1])) is False
    assert ps(lw.FockState([2, 0])) is False
    assert ps(lw.NoisyFockState(lw.FockState([1, 0]), [7])) is True
    assert ps(lw.AnnotatedFockState("|{P:H},0>")) is True
    assert ps(lw.AnnotatedFockState("|{P:H}{P:V},0>")) is False
    # Partial states: can the missing photons still complete them into a passing state?
    assert ps(lw.FockState([0, 0]), 1) is True
    assert ps(lw.FockState([0, 0]), 0) is False
    assert ps(state=lw.FockState([0, 0]), total_photon_count=1) is True
    for total in (0, 2, 5, -2**31, 2**31 - 1):
        assert ps(lw.FockState([2, 0]), total) is False
    assert lw.PostSelect("[0] == 2")(lw.NoisyFockState(lw.FockState([1, 0]), [3]), 2) is True
    assert lw.PostSelect("[0] == 2")(lw.AnnotatedFockState("|{P:H},0>"), 1) is False
    for bad in ("|1,0>", [1, 0], None):
        with pytest.raises(TypeError):
            ps(bad)
    with pytest.raises(TypeError):
        ps(lw.FockState([1, 0]), 1.0)
    with pytest.raises(TypeError):
        ps(lw.FockState([1, 0]), 2**31)


def test_a_state_with_too_few_modes_is_refused():
    ps = lw.PostSelect("[0] == 1 & [3] > 0")
    with pytest.raises(ValueError, match=r"^Post selection expression names mode 3 but the state has 2 modes$"):
        ps(lw.FockState([0, 0]))
    with pytest.raises(ValueError):
        ps(lw.FockState([1, 0]), 3)
    assert ps(lw.FockState([1, 0, 0, 1]))


def test_copies_are_independent():
    ps = lw.PostSelect("[0] == 1")
    shallow, deep = copy.copy(ps), copy.deepcopy(ps)
    ps.clear()
    assert ps == lw.PostSelect()
    assert str(shallow) == str(deep) == "[0] == 1"
    assert type(shallow) is lw.PostSelect


def test_equality_and_hashing():
    ps = lw.PostSelect("[0] == 1")
    with pytest.raises(TypeError):
        hash(ps)
    assert (ps == 1) is False
    assert (ps != 1) is True
    assert ps != "[0] == 1"


def test_merge():
    empty = lw.PostSelect()
    empty.merge(lw.PostSelect("[0] == 1"))
    assert empty == lw.PostSelect("[0] == 1") and empty.has_condition
    ps = lw.PostSelect("[0] == 1")
    assert ps.merge(lw.PostSelect()) is None
    assert str(ps) == "[0] == 1"
    other = lw.PostSelect("[1] == 1 & [2] == 1")
    ps.merge(other)
    assert str(ps) == "([0] == 1 & [1] == 1 & [2] == 1)"
    assert str(other) == "([1] == 1 & [2] == 1)"


def test_shift_modes():
    ps = lw.PostSelect("[2] == 1")
    with pytest.raises(RuntimeError) as error:
        ps.shift_modes(-5)
    assert str(error.value) == "Cannot shift modes: min is 2, offset is -5 (would result in a negative value)"
    assert ps.modes == {2}
    with pytest.raises(RuntimeError) as error:
        ps.shift_modes(2**31 - 1)
    assert str(error.value) == ("Cannot shift modes: min is 2, offset is 2147483647 "
                                "(would exceed the largest mode index)")
    ps.shift_modes(0)
    assert ps.modes == {2}
    ps.shift_modes(shift=-2)
    assert str(ps) == "[0] == 1"
    with pytest.raises(TypeError):
        ps.shift_modes(2**31)
    empty = lw.PostSelect()
    empty.shift_modes(-5)
    assert empty == lw.PostSelect()


def test_apply_permutation():
    ps = lw.PostSelect("[1] == 1 & [3] == 0")
    ps.apply_permutation([1, 0], 1)
    assert str(ps) == "([2] == 1 & [3] == 0)"
    ps.apply_permutation([2, 1, 0])  # first mode 0 by default
    assert str(ps) == "([0] == 1 & [3] == 0)"
    ps.apply_permutation([], 4)
    assert str(ps) == "([0] == 1 & [3] == 0)"
    ps.apply_permutation(perm_vector=(1, 0), first_mode=3)
    assert str(ps) == "([0] == 1 & [4] == 0)"
    for perm, first, message in [
        ([1, 0], -1, "In applyPermutation: first mode can't be negative (here is -1)"),
        ([0, 0], 0, "In applyPermutation: [0, 0] is not a permutation"),
        ([1, 2], 0, "In applyPermutation: [1, 2] is not a permutation"),
        ([2, 1, 0], 2**31 - 2, "In applyPermutation: first mode 2147483646 plus the permutation's length 3 "
                               "exceeds the largest mode index"),
        ([1, 0], 2**31 - 1, "In applyPermutation: first mode 2147483647 plus the permutation's length 2 exceeds "
                            "the largest mode index"),
    ]:
        with pytest.raises(RuntimeError) as error:
            ps.apply_permutation(perm, first)
        assert str(error.value) == message
        assert str(ps) == "([0] == 1 & [4] == 0)"
    empty = lw.PostSelect()
    empty.apply_permutation([0, 0], -1)
    assert empty == lw.PostSelect()


def test_apply_permutation_up_to_the_largest_mode():
    ps = lw.PostSelect("[2147483647] == 1")
    ps.apply_permutation([1, 0], 2**31 - 2)  # modes 2147483646 and 2147483647 both exist
    assert str(ps) == "[2147483646] == 1"
    ps.apply_permutation([0], 2**31 - 1)
    ps.apply_permutation([2, 0, 1], 2**31 - 3)
    assert str(ps) == "[2147483645] == 1"


def test_composition_and_independence():
    ps = lw.PostSelect("[0, 1] == 1")
    assert ps.can_compose_with([0, 1]) and ps.can_compose_with([2, 3]) and ps.can_compose_with([])
    assert not ps.can_compose_with([1, 2])
    assert ps.can_compose_with(modes=range(2, 5))
    assert lw.PostSelect("[0] == 1").is_independent_with(lw.PostSelect("[1] == 1"))
    assert not ps.is_independent_with(lw.PostSelect("[1] > 0"))


def test_docstrings_and_member_order():
    members = [name for name in vars(lw.PostSelect) if not name.startswith("_") or name in (
        "__init__", "__call__", "__str__", "__repr__", "__eq__", "__copy__", "__deepcopy__")]
    assert members == ["__init__", "__call__", "__str__", "__repr__", "__eq__", "__copy__", "__deepcopy__", "modes",
                       "clear", "apply_permutation", "shift_modes", "can_compose_with", "merge", "has_condition",
                       "is_independent_with"]
    assert lw.PostSelect.__hash__ is None
    assert lw.PostSelect.clear.__doc__.strip().endswith("Clear all existing conditions")
    assert lw.PostSelect.has_condition.__doc__ == "Returns True if at least one condition is defined"
    documented = [lw.PostSelect, lw.PostSelect.__call__, lw.PostSelect.apply_permutation,
                  lw.PostSelect.shift_modes, lw.PostSelect.can_compose_with, lw.PostSelect.merge,
                  lw.PostSelect.is_independent_with]
    for member in documented:
        assert "::" not in member.__doc__
    assert ":param expression:" in lw.PostSelect.__doc__
    assert "PostSelect | None" in lw.SLOS_V2.set_post_select.__doc__
    names = list(vars(lw))
    assert names.index("FSMap") < names.index("PostSelect") < names.index("all_prob_normalize_output")
