"""Python classes Annotation (named complex values of one photon) and ParsedBasicState (a read state text)."""
import pytest

import lumenwarp as lw
from child_process import run_isolated
from lumenwarp import Annotation, FockState, ParsedBasicState


# ----------------------------------------------------------------------------------------------------------
# Annotation


def test_empty_annotation():
    annotation = Annotation()
    assert len(annotation) == 0 and str(annotation) == "" and list(annotation) == []
    assert annotation["a"] is None and "a" not in annotation


def test_annotation_members():
    annotation = Annotation("a:0,b:1+2j")
    assert len(annotation) == 2
    assert str(annotation) == "a:0,b:(1,2)"
    assert annotation["b"] == 1 + 2j and type(annotation["b"]) is complex
    assert annotation["z"] is None
    assert "a" in annotation and "z" not in annotation
    assert annotation.str_value("b") == "(1,2)" and annotation.str_value(tag="a") == "0"
    assert list(annotation) == [("a", 0j), ("b", 1 + 2j)]


@pytest.mark.parametrize(
    "key, default, expected",
    [("z", 1, 1 + 0j), ("z", 2.5, 2.5 + 0j), ("z", 1j, 1j), ("b", 7, 1 + 2j), ("z", 0.1, complex(0.10000000149011612))],
)
def test_get_with_a_default(key, default, expected):
    annotation = Annotation("a:0,b:1+2j")
    assert annotation.get(key, default) == expected
    assert annotation.get(k=key, default=default) == expected


@pytest.mark.parametrize("args", [("z",), ("z", "x"), ("z", None), (1, 1)])
def test_get_refusals(args):
    with pytest.raises(TypeError):
        Annotation("a:0").get(*args)


def test_values_come_back_in_single_precision():
    assert Annotation("a:0.1")["a"] == complex(0.10000000149011612, 0)


def test_iteration_keeps_the_annotation_alive():
    iterator = iter(Annotation("b:1,a:2"))
    assert list(iterator) == [("a", 2 + 0j), ("b", 1 + 0j)]


def test_missing_tag_text():
    with pytest.raises(IndexError) as caught:
        Annotation("a:0").str_value("z")
    assert str(caught.value) == "map::at:  key not found"


@pytest.mark.parametrize(
    "text, message",
    [
        ("P:h", "invalid annotation (unknown polarization value: h)"),
        ("a:xyz", "invalid annotation (the value is invalid: xyz)"),
        ("12:1", "invalid annotation (digit only name is forbidden: 12)"),
        ("a:1,a:2", "invalid annotation (duplicate tag)"),
        ("abc", "invalid annotation (cannot parse value)"),
    ],
)
def test_malformed_annotation_text(text, message):
    with pytest.raises(ValueError) as caught:
        Annotation(text)
    assert str(caught.value) == message


@pytest.mark.parametrize("argument", [None, 1, 1.5])
def test_annotation_text_refusals(argument):
    with pytest.raises(TypeError):
        Annotation(argument)


def test_annotation_text_ends_at_nul():
    assert str(Annotation("a:1\0junk")) == "a:1"
    assert str(Annotation(s=b"a:1")) == "a:1"


def test_equality_and_hash():
    first, second = Annotation("a:1,b:2"), Annotation("b:2,a:1")
    assert first == second and not (first != second) and hash(first) == hash(second)
    assert first != Annotation("a:1") and first != Annotation("a:1,b:3")
    assert not (first == "a:1,b:2") and first != "a:1,b:2"
    assert {first: 1}[second] == 1 and len({first, second, Annotation()}) == 2


def test_annotation_cannot_be_changed_from_python():
    annotation = Annotation("a:1")
    with pytest.raises(TypeError):
        annotation["a"] = 2
    with pytest.raises(AttributeError):
        annotation.extra = 1


def test_annotation_docstrings():
    assert Annotation.__doc__.startswith(
        "An Annotation is a mapping between string keys representing annotation names, and (complex) values that "
        "can be any number."
    )
    assert "They are primarily used to annotate photons in AnnotatedStates." in Annotation.__doc__
    assert "retrieve an annotation or a default value" in Annotation.get.__doc__


def test_docstring_example():
    assert str(FockState([1, 1]).inject_annotation(Annotation("a:0,b:1+2j"))) == "|{a:0,b:(1,2)},{a:0,b:(1,2)}>"


# ----------------------------------------------------------------------------------------------------------
# ParsedBasicState


@pytest.mark.parametrize(
    "text, counts, noisy_modes, is_noisy, is_annotated",
    [
        ("|1,0>", [1, 0], {}, False, False),
        ("|>", [], {}, False, False),
        ("|2{1},0>", [2, 0], {0: [1, 1]}, True, False),
        ("|0{1}>", [0], {0: []}, True, False),
        ("|{3},{4}{5}>", [1, 2], {0: [3], 1: [4, 5]}, True, False),
        ("|{P:H}1,0>", [2, 0], {}, False, True),
        (b"|1>", [1], {}, False, False),
        ("|1>\0junk", [1], {}, False, False),
    ],
)
def test_parsed_basic_state(text, counts, noisy_modes, is_noisy, is_annotated):
    parsed = ParsedBasicState(text)
    assert parsed.get_fs_vect() == counts
    assert parsed.get_noisy_modes() == noisy_modes
    assert parsed.is_noisy() is is_noisy and parsed.is_annotated() is is_annotated
    assert (parsed.get_annotated_modes() != {}) is is_annotated


def test_parsed_annotations_are_new_copies():
    parsed = ParsedBasicState("|{P:H}1,0>")
    first, second = parsed.get_annotated_modes(), parsed.get_annotated_modes()
    assert list(first) == [0] and len(first[0]) == 1
    assert str(first[0][0]) == "P:H" and first[0][0] == second[0][0] and first[0][0] is not second[0][0]
    first[0].clear()
    parsed.get_fs_vect().append(5)
    assert len(parsed.get_annotated_modes()[0]) == 1 and parsed.get_fs_vect() == [2, 0]


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("1>", ValueError, "BasicState should start with the character '|'."),
        ("|1,>", ValueError, "Invalid character. Should be a digit."),
        ("|{P:h}>", ValueError, "invalid annotation (unknown polarization value: h)"),
        (None, TypeError, None),
        (3, TypeError, None),
    ],
)
def test_parsed_basic_state_errors(text, error, message):
    with pytest.raises(error) as caught:
        ParsedBasicState(text)
    if message:
        assert str(caught.value).splitlines()[0] == message


def test_parsed_basic_state_is_positional_only():
    with pytest.raises(TypeError):
        ParsedBasicState(text="|1>")


# ----------------------------------------------------------------------------------------------------------
# Definition sequence


def test_state_classes_are_defined_in_sequence():
    names = [name for name in vars(lw) if not name.startswith("__")]
    sequence = ["Annotation", "ParsedBasicState", "AnnotatedFockState", "ModeIterator", "FockState", "NoisyFockState"]
    assert [names.index(name) for name in sequence] == sorted(names.index(name) for name in sequence)
    assert names.index("set_seed") < names.index("BSCount") < names.index("BSSamples")
    assert names.index("NoisyFockState") < names.index("logging")


# ----------------------------------------------------------------------------------------------------------
# Reading never holds the interpreter long: an annotation text longer than 1024 characters is refused
# before the pattern runs (its cost grows with the square of the length), and the state reader is linear.


def test_long_annotation_texts_are_refused_at_once():
    # Unbounded, 256,000 digits took about 11 s; these texts of two million characters must be read or
    # refused in far less than the timeout.
    lines = run_isolated("""
        digits = "1" * 2_000_000
        texts = ["|{a:" + digits + "}>", "|{a:." + digits + "}>", "|{a:" + digits + "ej}>", "|{a:1e" + digits + "j}>",
                 "|{" + "a:" * 1_000_000 + "}>", "|{" + "a:1," * 500_000 + "}>", "|" + "1{a:1}," * 250 + "1{a:1}>"]
        for text in texts:
            try:
                state = AnnotatedFockState(text)
                print("read", state.n)
            except ValueError as error:
                print("refused", error)
        for text in ["a:." + digits, "a:." + "1" * 1020]:
            try:
                print(Annotation(text)["a"] == Annotation("a:0.111111111111")["a"])
            except ValueError as error:
                print("refused", error)
    """, timeout=60)
    refused = "refused invalid annotation (the text holds {} characters, more than 1024)".format
    assert lines == [refused(2000002), refused(2000003), refused(2000004), refused(2000005), refused(2000000),
                     refused(2000000), "read 251", refused(2000003), "True"]
