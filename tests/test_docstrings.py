"""Signatures and docstrings as a newcomer reads them: every signature names Python classes, never C++
types, and every class and public member says what it does."""
import inspect
import re

import numpy as np
import pytest

import lumenwarp as lw

# A C++ scope such as `std::vector` or `state_protocol::mode_iterator`; a reStructuredText directive
# (`.. note:: text`) has no word character right after its colons.
CPP_SCOPE = re.compile(r"std::|\w::\w")
# C++ names that are no Python names of the module, and what the binding library writes for a type it
# does not know.
CPP_TYPE_NAMES = re.compile(
    r"\b(FockSpaceFunction|FockSpaceDistribution|StateVectorDistribution|FsArray|FsMask|FsMap|AnyFockState|"
    r"mode_iterator|CircuitOptimizerWrapper|Eigen|allocator|unordered_map|level_enum|spdlog|unsigned|const)\b"
    r"|#include|Did you forget")
CLASS_NAMES = sorted(name for name, value in vars(lw).items() if inspect.isclass(value))
# A module class named without its module: the class did not exist yet when the signature was written.
UNQUALIFIED_CLASS = re.compile(r"(?<![\w.])(%s)\b" % "|".join(CLASS_NAMES))


def _members(cls):
    """(name, callable or property) of a class's own members, static methods unwrapped."""
    for name, value in vars(cls).items():
        if isinstance(value, staticmethod):
            value = value.__func__
        if callable(value) or isinstance(value, property):
            yield name, value


def _documented():
    """(path, name, docstring) of the module, its functions, its classes, their nested classes and members,
    and the getters and setters of their properties."""
    yield "lumenwarp", "lumenwarp", lw.__doc__
    for name, value in vars(lw).items():
        if inspect.isclass(value):
            classes = [(name, value)] + [(f"{name}.{inner}", nested) for inner, nested in vars(value).items()
                                         if inspect.isclass(nested)]
            for path, cls in classes:
                yield path, cls.__name__, cls.__doc__
                for member_name, member in _members(cls):
                    if inspect.isclass(member):
                        continue
                    yield f"{path}.{member_name}", member_name, member.__doc__
                    if isinstance(member, property):
                        for accessor in (member.fget, member.fset):
                            if accessor is not None:
                                yield f"{path}.{member_name} (accessor)", "", accessor.__doc__
        elif callable(value):
            yield name, name, value.__doc__


DOCUMENTED = list(_documented())


def _signature_lines(name, doc):
    """The signature lines that the binding library writes: `name(...) -> ...`, numbered for overloads."""
    pattern = re.compile(r"^\s*(\d+\. )?%s\(" % re.escape(name))
    return [line for line in (doc or "").splitlines() if pattern.match(line)]


def _text_lines(name, doc):
    """What a docstring says beyond its signatures."""
    signatures = set(_signature_lines(name, doc))
    return [line for line in (doc or "").splitlines()
            if line.strip() and line not in signatures and line.strip() != "Overloaded function."]


def test_the_walk_sees_the_whole_surface():
    paths = {path for path, _, _ in DOCUMENTED}
    assert {"Clifford2017.samples", "NoisyFockState.separate_state", "FSDistribution.to_function",
            "AnnotatedFockState.__iter__", "FockState.get_mode_annotations", "Config.compute_max_thread_count",
            "logging.info", "FSDistribution.Iterator.__next__", "permanent_fl"} <= paths
    assert len(DOCUMENTED) > 500


@pytest.mark.parametrize("path, name, doc", DOCUMENTED, ids=[path for path, _, _ in DOCUMENTED])
def test_docstrings_name_no_cpp_type(path, name, doc):
    doc = doc or ""
    assert not CPP_SCOPE.search(doc), doc
    for line in _signature_lines(name, doc):
        assert not CPP_TYPE_NAMES.search(line), line
        assert not UNQUALIFIED_CLASS.search(line), line


@pytest.mark.parametrize("function, expected", [
    (lw.Clifford2017.samples, "-> lumenwarp.BSSamples"),
    (lw.SLOS_V2.get_states, "-> lumenwarp.BSSamples"),
    (lw.NoisyFockState.separate_state, "-> lumenwarp.BSSamples"),
    (lw.FockState.partition, "-> list[lumenwarp.BSSamples]"),
    (lw.FSDistribution.to_function, "-> lumenwarp.FSFunction"),
    (lw.SLOS.distribution, "-> lumenwarp.FSFunction"),
    (lw.AnnotatedFockState.__iter__, "-> lumenwarp.ModeIterator"),
    (lw.ModeIterator.__iter__, "-> lumenwarp.ModeIterator"),
    (lw.FockState.__add__, "-> lumenwarp.StateVector"),
    (lw.FockState.get_mode_annotations, "-> list[lumenwarp.Annotation] | None"),
    (lw.FockState.get_photon_annotation, "-> lumenwarp.Annotation | None"),
    (lw.Annotation.__getitem__, "-> complex | None"),
    (lw.FSFunction.__iadd__, "__iadd__(self: lumenwarp.FSFunction, arg0: lumenwarp.FSFunction) "
                             "-> lumenwarp.FSFunction"),
    (lw.SVDistribution.items, "items(self: lumenwarp.SVDistribution)"),
    (lw.permanent_fl, 'M: typing.Annotated[numpy.typing.NDArray[numpy.float64], "[m, n]", "flags.c_contiguous"]'),
    (lw.permanent_in, '"flags.writeable", "flags.c_contiguous"'),
])
def test_signatures_name_the_python_classes(function, expected):
    assert expected in function.__doc__


@pytest.mark.parametrize("call", [
    lambda: lw.Clifford2017().samples(-1),
    lambda: lw.NoisyFockState().separate_state(1),
    lambda: lw.FSDistribution(lw.FockState([1])).to_function(1),
    lambda: lw.SLOS_V3().get_states(None),
    lambda: lw.FockState([1]).partition("x"),
    lambda: lw.permanent_fl(np.ones((2, 2), dtype=np.float32)),
])
def test_argument_errors_name_no_cpp_type(call):
    with pytest.raises(TypeError) as error:
        call()
    message = str(error.value)
    assert "incompatible function arguments" in message
    assert not CPP_SCOPE.search(message) and not CPP_TYPE_NAMES.search(message), message


CLASSES = [(path, cls) for path, cls in
           [(name, value) for name, value in vars(lw).items() if inspect.isclass(value)]
           + [(f"{name}.{inner}", nested) for name, value in vars(lw).items() if inspect.isclass(value)
              for inner, nested in vars(value).items() if inspect.isclass(nested)]]


@pytest.mark.parametrize("path, cls", CLASSES, ids=[path for path, _ in CLASSES])
def test_every_class_and_public_member_says_what_it_does(path, cls):
    assert (cls.__doc__ or "").strip(), f"{path} has no docstring"
    if hasattr(cls, "__members__"):
        return  # an enumeration: its docstring lists its members; `name` and `value` are the library's
    for name, member in _members(cls):
        if name.startswith("_") or inspect.isclass(member):
            continue
        assert _text_lines(name, member.__doc__), f"{path}.{name} has no docstring"


def test_every_module_function_says_what_it_does():
    for name, value in vars(lw).items():
        if callable(value) and not inspect.isclass(value):
            assert _text_lines(name, value.__doc__), name


# Texts that describe the member they are attached to, where the two simulators differ.
PERFORMANCE_CAVEAT = ("Physical and logical performance are each correct only when ``differentiate_perf`` is True; "
                      "their\nproduct, the global performance, is always correct.\n")


@pytest.mark.parametrize("cls, run_method", [(lw.SamplingSimulator, "samples"), (lw.StrongSimulator, "probs_svd")])
@pytest.mark.parametrize("getter, figure", [("get_physical_perf", "physical"), ("get_logical_perf", "logical")])
def test_performance_getters_name_their_own_run_method(cls, run_method, getter, figure):
    text = "\n".join(_text_lines(getter, getattr(cls, getter).__doc__)) + "\n"
    assert text == (f"Return the computed {figure} perf. Must be called after a call to the ``{run_method}`` "
                    f"method.\n" + PERFORMANCE_CAVEAT)


@pytest.mark.parametrize("cls", [lw.SamplingSimulator, lw.StrongSimulator])
def test_callback_interval_has_its_own_text(cls):
    interval, callback = cls.callback_interval.__doc__, cls.progress_callback.__doc__
    assert interval != callback
    assert interval.startswith("The interval, in seconds (a float, default 1.0), between two calls of the progress "
                               "callback")


def test_strong_simulator_docstring_is_its_own_and_its_example_runs():
    import doctest

    doc = lw.StrongSimulator.__doc__
    assert doc != lw.SamplingSimulator.__doc__
    assert "SamplingSimulator" not in doc and "Clifford2017" not in doc and "samples" not in doc
    parser, runner = doctest.DocTestParser(), doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    test = parser.get_doctest(doc, {}, "StrongSimulator", None, 0)
    assert len(test.examples) >= 8
    assert runner.run(test, out=lambda _: None).failed == 0, "the StrongSimulator example does not run as shown"


# What a user needs to know to stop a computation and to set the optimizer up: every interruptible member says
# that Ctrl-C stops it, the others do not claim it.
@pytest.mark.parametrize("member, expected, absent", [
    (lw.Clifford2017.sample, "Ctrl-C stops it with KeyboardInterrupt.", None),
    (lw.Clifford2017.samples, "Ctrl-C stops it with KeyboardInterrupt;", None),
    (lw.SamplingSimulator.samples, "Ctrl-C stops it with KeyboardInterrupt.", None),
    (lw.StrongSimulator.probs_svd, "Ctrl-C stops it with KeyboardInterrupt,", None),
    (lw.sub_permanents_fl, "Ctrl-C stops it with KeyboardInterrupt.", None),
    (lw.sub_permanents_cx, "Ctrl-C stops it with KeyboardInterrupt.", None),
    (lw.CircuitOptimizer.optimize, "No further trial is launched once one has gone below the threshold", None),
    (lw.CircuitOptimizer.set_threshold, "The threshold bounds 1 - fidelity, not the fidelity", None),
    (lw.CircuitOptimizer, ":param random_seed:", None),
    (lw.permanent_fl, None, "Ctrl-C"),
    (lw.estimate_permanent_cx, None, "Ctrl-C"),
    (lw.RectangularDecomposer.decompose, None, "Ctrl-C"),
])
def test_interruption_and_optimizer_texts(member, expected, absent):
    if expected:
        assert expected in member.__doc__
    if absent:
        assert absent not in member.__doc__
    if member is lw.CircuitOptimizer.optimize:
        assert member.__doc__.count("Ctrl-C stops it") == 2  # both overloads


# What newcomers missed: defaults, what each entry of a result is, what an interval below a millisecond means,
# and that a second optimization on the same object starts from other points (compared with spacing folded).
@pytest.mark.parametrize("member, expected", [
    (lw.SamplingSimulator.keep_heralds, "Whether the herald modes stay in the resulting states (default True)."),
    (lw.StrongSimulator.keep_heralds, "Whether the herald modes stay in the resulting states (default True)."),
    (lw.sub_permanents_fl, "entry i is the permanent of M without its row i"),
    (lw.sub_permanents_cx, "entry i is the permanent of M without its row i"),
    (lw.SamplingSimulator.callback_interval, "Below 0.001 s, a run that the back-end draws by itself (one plain "
                                             "FockState, or a perfect Source, with no heralds, no post-selection "
                                             "condition and no detectors but perfect ones) takes it as 1.0 s"),
    (lw.SamplingSimulator.callback_interval, "every other run calls the callback without a pause."),
    (lw.StrongSimulator.callback_interval, "below 0.001 s every progress report of a run reaches the callback."),
    (lw.CircuitOptimizer, "a second call on the same object starts from other points than the first"),
    (lw.CircuitOptimizer.optimize, "repeating the call on the same object gives other trials"),
])
def test_texts_that_say_what_newcomers_missed(member, expected):
    assert expected in " ".join(member.__doc__.split())


@pytest.mark.parametrize("simulator", [lw.SamplingSimulator, lw.StrongSimulator])
def test_set_detectors_asks_for_one_detector_per_output_mode(simulator):
    # A rectangular matrix has as many output modes as rows, more or fewer than the input state's modes.
    text = " ".join(simulator.set_detectors.__doc__.split())
    assert "one detector per output mode (per row of the back-end's matrix" in text
    assert "input state" not in text


@pytest.mark.parametrize("function, expected", [
    (lw.CircuitOptimizer.__init__, "serial_circuit: bytes,"),
    (lw.SamplingSimulator.set_detectors, "serialized_detectors: collections.abc.Sequence[bytes])"),
    (lw.StrongSimulator.set_detectors, "serialized_detectors: collections.abc.Sequence[bytes])"),
])
def test_serialized_documents_show_as_bytes(function, expected):
    assert expected in function.__doc__


@pytest.mark.parametrize("document", [bytes, str, bytearray])
def test_serialized_documents_still_take_str_and_bytearray(document):
    # A one-mode template with one variable phase, all of whose bytes are ASCII.
    template = b"\n\x01t\x10\x01\"\x0b\x10\x01Z\x07\n\x05\x12\x03phi"
    assert template.isascii()
    as_given = document(template.decode()) if document is str else document(template)
    optimizer = lw.CircuitOptimizer(np.eye(1, dtype=complex), as_given)
    optimizer.optimize(1)
    assert optimizer.fidelity == pytest.approx(1.0)
    for cls, backend in [(lw.SamplingSimulator, lw.Clifford2017()), (lw.StrongSimulator, lw.SLOS())]:
        cls(backend).set_detectors([document(), document()])  # two perfect detectors


def test_generate_distribution_says_how_its_threshold_prunes_and_its_example_runs():
    import doctest

    doc = lw.Source.generate_distribution.__doc__
    text = " ".join(doc.split())
    assert "drops each outcome of one emitter whose probability is at or below it" in text
    assert "whose probability, the product of theirs, is below it, before the combinations that give the same " \
           "state are added up" in text
    assert "falls under" not in text
    test = doctest.DocTestParser().get_doctest(doc, {}, "Source.generate_distribution", None, 0)
    assert len(test.examples) == 6
    assert doctest.DocTestRunner().run(test, out=lambda _: None).failed == 0, "the example does not run as shown"


def test_generate_distribution_says_that_a_perfect_source_has_nothing_for_the_threshold_to_drop():
    text = " ".join(lw.Source.generate_distribution.__doc__.split())
    assert "A threshold at or above every outcome of one emitter gives an empty distribution for an imperfect " \
           "source on an input with photons." in text
    assert "So a perfect source gives a one-mode input back whatever the threshold; on several modes, the step " \
           "across modes drops the input once the threshold is above 1" in text
    assert ":param prob_threshold: The pruning threshold (default 0.0): outcomes of one emitter at or below it, " \
           "combinations of the outcomes of several emitters on one mode below it, and products of the modes' " \
           "states below it are dropped" in text
    # What the text says, for each kind of source it names.
    assert lw.Source().is_perfect and not lw.Source(losses=0.1).is_perfect
    for source, expected_input, threshold, kept in [
            (lw.Source(), [2], 2.0, [("|2>", 1.0)]),
            (lw.Source(), [1, 1], 1.0, [("|1,1>", 1.0)]),
            (lw.Source(), [1, 1], 1.5, []),
            (lw.Source(emission_probability=0.5), [0], 2.0, [("|0>", 1.0)]),
            (lw.Source(emission_probability=0.5), [1], 0.5, []),
            (lw.Source(emission_probability=0.5), [0, 1], 0.5, [])]:
        distribution = source.generate_distribution(lw.FockState(expected_input), threshold)
        assert sorted((str(state), p) for state, p in distribution.items()) == kept, (expected_input, threshold)


# The largest count each sampler takes, as its docstring gives it; one more is refused before anything is drawn.
SOURCE_SAMPLER = lw.Source(emission_probability=0.5).create_sampler(lw.FockState([1, 0]), 0)
SAMPLE_COUNT_CAPS = [
    (lw.Clifford2017.samples, "at most 2**32 - 1", lambda count: lw.Clifford2017().samples(count)),
    (lw.SamplingSimulator.samples, ":param max_samples: the number of samples wanted, from 0 to 2**31 - 1",
     lambda count: lw.SamplingSimulator(lw.Clifford2017()).samples(lw.SVDistribution(lw.FockState([1])), count,
                                                                   None)),
    (lw.SamplingSimulator.samples, ":param max_shots: the number of shots allowed, from 0 to 2**31 - 1",
     lambda count: lw.SamplingSimulator(lw.Clifford2017()).samples(lw.SVDistribution(lw.FockState([1])), 1, count)),
    (lw.SourceSampler.generate_samples, "at most 2**31 - 1", SOURCE_SAMPLER.generate_samples),
    (lw.SourceSampler.generate_separated_samples, "at most 2**31 - 1", SOURCE_SAMPLER.generate_separated_samples),
    (lw.SLAPSampler.sampling, "from 0 to 2**31 - 1", lambda count: lw.SLAPSampler().sampling(lw.FockState([1]), count)),
]


@pytest.mark.parametrize("member, stated, call", SAMPLE_COUNT_CAPS,
                         ids=["Clifford2017.samples", "SamplingSimulator max_samples", "SamplingSimulator max_shots",
                              "generate_samples", "generate_separated_samples", "SLAPSampler.sampling"])
def test_samplers_state_the_largest_count_they_take(member, stated, call):
    assert stated in member.__doc__
    largest = 2**32 - 1 if "2**32" in stated else 2**31 - 1
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(largest + 1)


def test_samples_says_what_a_shot_is_and_when_the_shot_budget_is_converted():
    text = " ".join(lw.SamplingSimulator.samples.__doc__.split())
    assert "with at least one photon" not in text
    assert "a shot is one input drawn and sent through the circuit, whether its result is kept or not" in text
    assert "``Source(0.5, losses=0.3)`` on ``|1,1,0,0>`` with ``max_shots`` 10000 gives 10,000 samples, about " \
           "4,200 of them the vacuum" in text
    assert "When the filter plus the heralds ask for 2 photons or more (from a Source: when ``min_photons_filter`` " \
           "alone is 2 or more, the heralds not counted)" in text
    assert "(2,121 shots in the example above with a filter of 2: 10000 x 0.1225 / 0.5775)" in text
    assert 'ValueError "State length (M) and detector count (N) do not match"' in text
    assert "an empty input distribution fails the same way, with M = -1 and the note that the input is empty" in text

    def shots(simulator, *inputs, heralds=None, min_photons=0):
        simulator.heralds, simulator.min_photons_filter = heralds or {}, min_photons
        samples = simulator.samples(*inputs, 10 ** 6, 10000)
        # Without detectors, every shot drawn is a sample or a logical reject.
        return samples, round(len(samples) / simulator.get_logical_perf())

    clifford = lw.Clifford2017()
    clifford.set_unitary(np.eye(4, dtype=complex))
    simulator = lw.SamplingSimulator(clifford)
    lw.set_seed(5)
    source, expected_input = lw.Source(0.5, losses=0.3), lw.FockState([1, 1, 0, 0])
    samples, count = shots(simulator, source, expected_input)
    assert count == 10000 and abs(sum(sample.n == 0 for sample in samples) - 4225) < 250  # 5 standard deviations
    assert shots(simulator, source, expected_input, min_photons=1)[1] == 10000
    assert shots(simulator, source, expected_input, min_photons=2)[1] == 2121
    svd = lw.SVDistribution({lw.StateVector([1, 1, 0, 0]): 0.25, lw.StateVector([1, 0, 0, 0]): 0.25,
                             lw.StateVector([0, 0, 0, 0]): 0.5})
    assert shots(simulator, svd)[1] == 10000
    assert shots(simulator, svd, min_photons=2)[1] == 5000  # 10000 x 0.25 / 0.5
    # Heralds that expect 2 photons: counted in the distribution form's conversion, not in the source form's.
    mixing = np.linalg.qr(np.random.default_rng(0).normal(size=(4, 4)))[0].astype(complex)
    clifford.set_unitary(mixing)
    assert shots(simulator, svd, heralds={2: 1, 3: 1})[1] == 5000
    assert shots(simulator, source, expected_input, heralds={2: 1, 3: 1})[1] == 10000


def test_sampling_simulator_says_that_its_samples_include_the_vacuum_unless_filtered():
    assert "Its samples include states without photons (the vacuum) unless ``min_photons_filter``, 0 by default" \
           in " ".join(lw.SamplingSimulator.__doc__.split())
    assert "passes the default ``min_photons_filter`` of 0, so the samples include it; a filter of 1 or more " \
           "leaves it out" in " ".join(lw.SamplingSimulator.samples.__doc__.split())
    clifford = lw.Clifford2017()
    clifford.set_unitary(np.eye(2, dtype=complex))
    simulator = lw.SamplingSimulator(clifford)
    source = lw.Source(emission_probability=0.5)  # half the inputs hold no photon
    vacuum = []
    for min_photons in (0, 1):
        simulator.min_photons_filter = min_photons
        vacuum.append(sum(sample.n == 0 for sample in simulator.samples(source, lw.FockState([1, 0]), 200, None)))
    assert vacuum[0] > 0 and vacuum[1] == 0
