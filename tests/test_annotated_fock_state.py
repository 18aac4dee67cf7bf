"""Python class AnnotatedFockState: photons carrying annotations such as a polarization."""
import copy

import pytest

from lumenwarp import AnnotatedFockState, Annotation, FockState, NoisyFockState, ParsedBasicState


@pytest.mark.parametrize(
    "args, kwargs, text, has_annotations",
    [
        ((), {}, "|>", False),
        ((3,), {}, "|0,0,0>", False),
        ((), {"fs": AnnotatedFockState("|{P:H},1>")}, "|{P:H},1>", True),
        ((ParsedBasicState("|{P:H}1,0>"),), {}, "|{P:H}1,0>", True),
        ((), {"parsed_bs": ParsedBasicState("|0,0>")}, "|0,0>", False),
        (("|2{a:1}{a:2},0>",), {}, "|2{a:1}{a:2},0>", True),
        ((), {"str": b"|0,0>"}, "|0,0>", False),
        (([1, 0, 2],), {}, "|1,0,2>", False),
        ((), {"fs_vec": (1, 2)}, "|1,2>", False),
        (([1, 2], {1: ["P:V", "P:H"]}), {}, "|1,{P:H}{P:V}>", True),
        (([1, 2], {1: ("a:1", "a:1")}), {}, "|1,2{a:1}>", True),
        ((), {"fs_vec": [1, 0], "mode_annotation": {0: []}}, "|1,0>", True),  # an empty entry still counts
        (([1, 0], {}), {}, "|1,0>", False),
        # Plain and noisy states are sequences of counts: they reach the constructor from counts.
        ((FockState([1, 0, 2]),), {}, "|1,0,2>", False),
        ((NoisyFockState(FockState([1, 0, 2]), [4, 5, 6]),), {}, "|1,0,2>", False),
    ],
)
def test_construction(args, kwargs, text, has_annotations):
    state = AnnotatedFockState(*args, **kwargs)
    assert type(state) is AnnotatedFockState
    assert str(state) == repr(state) == text
    assert state.has_annotations is has_annotations


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("|1,0>",), RuntimeError, "Cannot initialise annotated FockState from simple or noisy Fock state."),
        (("|{1},0>",), RuntimeError, "Cannot initialise annotated FockState from simple or noisy Fock state."),
        ((ParsedBasicState("|2>"),), RuntimeError, "Cannot initialise annotated FockState from simple or noisy Fock state."),
        (("|{P:H>",), ValueError, "Unauthorised character in annotation."),
        (([1], {0: ["a:1,a:2"]}), ValueError, "invalid annotation (duplicate tag)"),
        (([1], {1: ["a:1"]}), ValueError, "invalid mode index"),
        (([1], {-1: ["a:1"]}), ValueError, "invalid mode index"),
        (([1], {0: ["a:1", "a:2"]}), ValueError, "invalid mode annotations"),
        (([1], {"0": ["a:1"]}), TypeError, None),
        (([1], {0: "a:1"}), TypeError, None),
        (([1], {0: [1]}), TypeError, None),
        (([1], {0: None}), TypeError, None),
        ((None,), TypeError, None),
        ((1.5,), TypeError, None),
        ((257,), RuntimeError, "Fock state size is capped from 0 to 256 modes"),
    ],
)
def test_construction_errors(args, error, message):
    with pytest.raises(error) as caught:
        AnnotatedFockState(*args)
    if message:
        assert str(caught.value).splitlines()[0] == message


def test_annotations_of_modes_and_photons():
    state = AnnotatedFockState([1, 2], {1: ["P:V", "P:H"]})
    assert [str(a) for a in state.get_mode_annotations(1)] == ["P:H", "P:V"]
    empty = state.get_mode_annotations(m=0)
    assert len(empty) == 1 and type(empty[0]) is Annotation and len(empty[0]) == 0
    assert state.get_photon_annotation(n=2) == Annotation("P:V")
    assert state.get_photon_annotation(0) == Annotation()
    assert state.has_polarization and not AnnotatedFockState("|{a:1}>").has_polarization


@pytest.mark.parametrize(
    "method, args, error, message",
    [
        ("get_mode_annotations", (2,), IndexError, "invalid mode"),
        ("get_mode_annotations", (-1,), IndexError, "invalid mode"),
        ("get_photon_annotation", (3,), IndexError, "photon index out of range"),
        ("get_photon_annotation", (1.0,), TypeError, None),
        ("inject_annotation", ("P:H",), TypeError, None),
    ],
)
def test_annotation_member_errors(method, args, error, message):
    with pytest.raises(error) as caught:
        getattr(AnnotatedFockState([1, 2]), method)(*args)
    if message:
        assert str(caught.value) == message


def test_text_forms():
    state = AnnotatedFockState("|2{P:H}1,0>")
    assert str(state) == repr(state) == "|2{P:H}1,0>"
    assert state.__str__(show_annotations=False) == state.__repr__(False) == "|3,0>"


def test_inject_annotation_changes_the_object_in_place():
    a = AnnotatedFockState("|{a:1}1,0,2>")
    b = a
    before = hash(a)
    assert a.inject_annotation(annot=Annotation("P:D")) is None
    assert str(b) == "|2{P:D},0,2{P:D}>" and hash(b) != before


def test_in_place_product_changes_every_reference():
    a = AnnotatedFockState("|{P:H}>")
    b = a
    a *= FockState([1])
    assert a is b and str(b) == "|{P:H},1>"
    a *= NoisyFockState(FockState([1]), [7])
    assert a is b and str(b) == "|{P:H},1,{_:7}>"


def test_deep_copy_is_independent():
    state = AnnotatedFockState("|{P:H},1>")
    duplicate = copy.deepcopy(state)
    duplicate.inject_annotation(Annotation("a:1"))
    assert str(state) == "|{P:H},1>" and str(duplicate) == "|{a:1},{a:1}>"


def test_noise_tags_become_annotations_inside_combinations():
    noisy = NoisyFockState(FockState([1]), [3])
    replaced = AnnotatedFockState("|{P:H},1>").set_slice(slice(1, 2), noisy)
    assert str(replaced) == "|{P:H},{_:3}>"
    assert replaced.get_photon_annotation(1) == Annotation("_:3")
    assert replaced.get_photon_annotation(1)["_"] == 3 + 0j


def test_results_of_every_kind():
    state = AnnotatedFockState("|{P:H},1>")
    assert type(state * FockState([1])) is AnnotatedFockState
    assert type(state.merge(NoisyFockState(FockState([0, 1]), [1]))) is AnnotatedFockState
    assert type(state**2) is AnnotatedFockState
    assert type(state.clear_annotations()) is FockState and state.clear_annotations() == FockState([1, 1])
    assert type(state.threshold_detection()) is FockState


def test_slice_replacement_needs_a_step_of_one():
    state = AnnotatedFockState("|{P:H},1,{P:V}>")
    with pytest.raises(RuntimeError) as caught:
        state.set_slice(slice(0, 3, 2), AnnotatedFockState(2))
    assert str(caught.value) == "set_slice does not support step!=1"
    assert str(state[0:3:2]) == "|{P:H},{P:V}>"


def test_group_order_does_not_matter():
    # Tags converted from noise are ordered by value (9 before 10); annotation texts by text ("_:10" first).
    from_noise = AnnotatedFockState([0]).merge(NoisyFockState(FockState([2]), [9, 10]))
    from_text = AnnotatedFockState([2], {0: ["_:10", "_:9"]})
    assert [str(a) for a in from_noise.get_mode_annotations(0)] == ["_:9", "_:10"]
    assert [str(a) for a in from_text.get_mode_annotations(0)] == ["_:10", "_:9"]
    assert from_noise == from_text and hash(from_noise) == hash(from_text)


def test_comparison_with_a_plain_state_is_false():
    assert not (AnnotatedFockState([1, 0]) == FockState([1, 0]))
    assert AnnotatedFockState([1, 0]) != FockState([1, 0])


def test_docstrings():
    assert AnnotatedFockState.__doc__.startswith("An annotated Fock state aims at being a general descriptor of a state.")
    assert "it is generally impossible to infer how annotations should be translated into distinguishability" in (
        AnnotatedFockState.__doc__
    )
    assert "|0, {lambda:625.2}, {lambda:625.3}>" in AnnotatedFockState.__doc__
    assert str(AnnotatedFockState("|0, {lambda:625.2}, {lambda:625.3}>")) == "|0,{lambda:625.2},{lambda:625.3}>"
    assert ":param annot: The annotation to inject" in AnnotatedFockState.inject_annotation.__doc__
