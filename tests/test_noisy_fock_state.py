"""Python class NoisyFockState: photons carrying noise tags 0..255."""
import pytest

from lumenwarp import AnnotatedFockState, Annotation, BSSamples, FockState, NoisyFockState, ParsedBasicState


def tags(state):
    return [state.get_photon_annotation(i) for i in range(state.n)]


@pytest.mark.parametrize(
    "args, kwargs, text, photon_tags",
    [
        ((), {}, "|>", []),
        ((NoisyFockState(FockState([1, 1]), [3, 4]),), {}, "|{3},{4}>", [3, 4]),
        ((), {"nfs": NoisyFockState(FockState([1]), [9])}, "|{9}>", [9]),
        ((FockState([2, 0, 1]),), {}, "|2{0},0,{0}>", [0, 0, 0]),
        ((), {"fs": FockState([0, 0])}, "|0,0>", []),
        ((FockState([1, 0, 2]), [0, 0, 1]), {}, "|{0},0,{0}{1}>", [0, 0, 1]),
        ((FockState([2]), (1, 0)), {}, "|{0}{1}>", [0, 1]),  # tags are sorted within a mode
        ((), {"fs": FockState([1]), "noise": [255]}, "|{255}>", [255]),
        ((ParsedBasicState("|2{1},0>"),), {}, "|2{1},0>", [1, 1]),
        ((), {"parsed_bs": ParsedBasicState("|{3}1>")}, "|{0}{3}>", [0, 3]),
        (("|{4}{2},0>",), {}, "|{2}{4},0>", [2, 4]),
        ((), {"str": b"|0,0>"}, "|0,0>", []),
    ],
)
def test_construction(args, kwargs, text, photon_tags):
    state = NoisyFockState(*args, **kwargs)
    assert type(state) is NoisyFockState
    assert str(state) == repr(state) == text
    assert tags(state) == photon_tags


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((AnnotatedFockState([1]),), TypeError, None),
        ((NoisyFockState(FockState([1])), [0]), TypeError, None),
        ((FockState([2]), [0, 256]), TypeError, None),
        ((FockState([2]), [0, -1]), TypeError, None),
        ((FockState([2]), [0, 1.0]), TypeError, None),
        ((None,), TypeError, None),
        ((1.5,), TypeError, None),
        ((FockState([1, 2]), [0, 0]), ValueError, "Wrong noise size (expected 3)"),
        (("|1,0>",), RuntimeError, "Cannot initialise noisy FockState from simple or annotated Fock state."),
        (("|{P:H}>",), RuntimeError, "Cannot initialise noisy FockState from simple or annotated Fock state."),
        ((ParsedBasicState("|1>"),), RuntimeError, "Cannot initialise noisy FockState from simple or annotated Fock state."),
        (("|{1}",), ValueError, "Wrong termination of BasicState. Reached EOS without catching '>'."),
    ],
)
def test_construction_errors(args, error, message):
    with pytest.raises(error) as caught:
        NoisyFockState(*args)
    if message:
        assert str(caught.value).splitlines()[0] == message


def test_empty_state():
    state = NoisyFockState()
    assert (state.m, state.n, str(state)) == (0, 0, "|>")
    assert state.has_annotations is False and state.split_state() == {}
    separated = state.separate_state()
    assert type(separated) is BSSamples and list(separated) == [FockState()]


def test_vacuum_has_no_annotations_but_still_separates():
    state = NoisyFockState("|0,0>")
    assert state.m == 2 and not state.has_annotations
    assert list(state.separate_state()) == [FockState([0, 0])]


def test_text_forms():
    state = NoisyFockState(FockState([1, 0, 2]), [0, 0, 1])
    assert str(state) == "|{0},0,{0}{1}>"
    assert state.__str__(show_annotations=False) == state.__repr__(False) == "|1,0,2>"
    assert state.__str__(None) == "|1,0,2>"  # None reads as False


def test_annotation_members():
    state = NoisyFockState(FockState([1, 0, 2]), [0, 0, 1])
    assert state.get_mode_annotations(2) == [0, 1] and state.get_mode_annotations(m=0) == [0]
    assert state.get_mode_annotations(1) == [] and state.get_mode_annotations(5) == []
    assert state.get_photon_annotation(2) == 1 and state.get_photon_annotation(n=0) == 0
    assert state.has_annotations is True and state.has_polarization is False
    cleared = state.clear_annotations()
    assert type(cleared) is FockState and cleared == FockState([1, 0, 2])
    assert NoisyFockState(FockState([3])).get_mode_annotations(0) == [0, 0, 0]


@pytest.mark.parametrize(
    "method, args, error, message",
    [
        ("get_photon_annotation", (3,), ValueError, "Photon mode index out of range"),
        ("get_photon_annotation", (300,), TypeError, None),
        ("get_photon_annotation", (-1,), TypeError, None),
        ("get_mode_annotations", (256,), TypeError, None),
        ("get_mode_annotations", (1.0,), TypeError, None),
    ],
)
def test_annotation_member_errors(method, args, error, message):
    with pytest.raises(error) as caught:
        getattr(NoisyFockState(FockState([1, 0, 2]), [0, 0, 1]), method)(*args)
    if message:
        assert str(caught.value) == message


def test_photon_index_is_a_byte_even_for_large_states():
    state = NoisyFockState(FockState([200, 56]) * FockState([100]))
    assert state.n == 356
    with pytest.raises(TypeError):
        state.get_photon_annotation(300)


@pytest.mark.parametrize("args, kwargs", [((), {}), ((Annotation("P:H"),), {}), ((1, 2), {"x": 3})])
def test_inject_annotation_is_refused(args, kwargs):
    state = NoisyFockState(FockState([1]), [2])
    with pytest.raises(RuntimeError) as caught:
        state.inject_annotation(*args, **kwargs)
    assert str(caught.value) == "Can't inject annotation in a NoisyFockState"
    assert str(state) == "|{2}>"


def test_separate_and_split():
    state = NoisyFockState(FockState([1, 2]), [1, 1, 0])
    split = state.split_state()
    assert type(split) is dict and list(split) == [0, 1]
    assert split == {0: FockState([0, 1]), 1: FockState([1, 1])}
    separated = state.separate_state()
    assert type(separated) is BSSamples and list(separated) == [split[0], split[1]]


def test_docstring_examples():
    state = NoisyFockState(FockState([1, 2]), [0, 0, 1])
    assert list(state.separate_state()) == [FockState([1, 1]), FockState([0, 1])]
    assert state.split_state() == {0: FockState([1, 1]), 1: FockState([0, 1])}
    assert "|{0},0,{0}{1}>" in NoisyFockState.__doc__
    assert "is a collection of one or several batches of indistinguishable photons" in NoisyFockState.__doc__
    assert ":return: The noise tag of the given photon." in NoisyFockState.get_photon_annotation.__doc__


def test_tag_order_within_a_mode_does_not_matter():
    first = NoisyFockState(FockState([2, 1]), [1, 0, 5])
    second = NoisyFockState(FockState([2, 1]), [0, 1, 5])
    assert first == second and hash(first) == hash(second) and {first: 1}[second] == 1
    assert first != NoisyFockState(FockState([2, 1]), [0, 1, 4])


def test_operations_carry_the_tags():
    state = NoisyFockState(FockState([1, 1, 1, 1, 1]), [0, 1, 2, 3, 4])
    assert tags(state[0:5:2]) == [0, 2, 4]
    assert tags(state.remove_modes([1, 3])) == [0, 2, 4]
    assert tags(state[3:] ** 2) == [3, 4, 3, 4]
    assert tags(state.set_slice(NoisyFockState(FockState([2]), [9, 8]), 1, 2)) == [0, 8, 9, 2, 3, 4]
    assert tags(NoisyFockState(FockState([1]), [2]).merge(NoisyFockState(FockState([1]), [1]))) == [1, 2]


def test_in_place_product_keeps_identity_or_rebinds():
    a = NoisyFockState(FockState([1]), [3])
    b = a
    a *= FockState([1])
    assert a is b and str(b) == "|{3},{0}>"
    a *= AnnotatedFockState("|{P:H}>")
    assert type(a) is AnnotatedFockState and a is not b and str(b) == "|{3},{0}>"
    assert str(a) == "|{_:3},{_:0},{P:H}>"


def test_set_slice_errors():
    state = NoisyFockState(FockState([1, 1]), [1, 2])
    with pytest.raises(ValueError) as caught:
        state.set_slice(slice(0, 1), NoisyFockState(FockState([1, 1]), [0, 0]))
    assert str(caught.value) == "invalid NoisyFockState to replace in slice"
    with pytest.raises(ValueError) as caught:
        state.set_slice(AnnotatedFockState([1, 1]), 0, 1)
    assert str(caught.value) == "invalid FockState to replace in slice"
