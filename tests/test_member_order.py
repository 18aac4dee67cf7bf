"""The module's surface in registration order: the module attributes in the order of the definition sequence,
and each class's members in the order of its member table (the order in which overloads are tried rests on
it). A name registered again keeps the place of its first registration."""
import inspect

import pytest

import lumenwarp as lw

# Module functions, attributes and classes, in the order in which the module defines them.
MODULE_ORDER = [
    "permanent_in", "permanent_fl", "permanent_cx", "estimate_permanent_fl", "estimate_permanent_cx",
    "sub_permanents_fl", "sub_permanents_cx", "Annotation", "ParsedBasicState", "AnnotatedFockState",
    "ModeIterator", "FockState", "NoisyFockState", "StateVector", "npos", "FSMask", "FSArray", "FSMap",
    "PostSelect", "CircuitOptimizer", "RectangularDecomposer", "all_prob_normalize_output", "SLOS_V2", "SLOS_V3",
    "SLOS", "ConfiguratorMap", "SLAP", "SLAPSampler", "Clifford2017", "logging", "Config", "set_seed", "BSCount",
    "KeysView", "ValuesView", "ItemsView", "BSSamples", "FSDistribution", "FSFunction", "SVDistribution",
    "SourceSampler", "SimpleSourceIterator", "Source", "SamplingSimulator", "StrongSimulator",
]

_BASIC_STATE_ARITHMETIC = ["__mul__", "__rmul__", "__imul__", "__add__", "__sub__", "__neg__", "__pow__"]
_LAYERED_BACKEND = ["__init__", "set_unitary", "set_input_state", "all_amplitudes", "all_probabilities",
                    "distribution", "set_post_select", "set_mask", "set_backward", "get_index", "get_states"]
# The configuration members that both simulators share, split where StrongSimulator puts its own two.
_SELECTION = ["min_photons_filter", "keep_heralds", "heralds", "postselect", "differentiate_perf"]
_PROGRESS_DETECTORS_PERFORMANCE = ["progress_callback", "callback_interval", "set_detectors", "get_physical_perf",
                                   "get_logical_perf"]
_MAPPING_PROTOCOL = ["items", "keys", "values", "__iter__", "__contains__", "__len__", "__repr__", "__str__"]

# Each class's members, by first registration.
MEMBER_ORDER = {
    "Annotation": ["__init__", "__getitem__", "__iter__", "__str__", "__len__", "str_value", "__eq__", "__ne__",
                   "__contains__", "get", "__hash__"],
    "ParsedBasicState": ["__init__", "get_fs_vect", "get_noisy_modes", "get_annotated_modes", "is_noisy",
                         "is_annotated"],
    "AnnotatedFockState": ["__init__", "__len__", "m", "n", "__getitem__", "set_slice", "slice", "remove_modes",
                           "__iter__", "__str__", "__repr__", "__hash__", "__copy__", "__deepcopy__",
                           *_BASIC_STATE_ARITHMETIC, "merge", "__eq__", "__ne__", "clear_annotations",
                           "get_mode_annotations", "get_photon_annotation", "inject_annotation", "has_annotations",
                           "has_polarization", "photon2mode", "mode2photon", "prodnfact", "threshold_detection"],
    "ModeIterator": ["__iter__", "__next__"],
    "FockState": ["__init__", "__len__", "m", "n", "__str__", "__repr__", "__iter__", "__hash__", "__copy__",
                  "__deepcopy__", "__eq__", "__ne__", *_BASIC_STATE_ARITHMETIC, "merge", "__getitem__", "set_slice",
                  "slice", "remove_modes", "photon2mode", "mode2photon", "prodnfact", "clear_annotations",
                  "get_mode_annotations", "get_photon_annotation", "has_annotations", "has_polarization",
                  "inject_annotation", "partition", "threshold_detection"],
    "NoisyFockState": ["__init__", "__len__", "m", "n", "__getitem__", "set_slice", "slice", "remove_modes",
                       "__iter__", "__str__", "__repr__", "__hash__", "__copy__", "__deepcopy__",
                       *_BASIC_STATE_ARITHMETIC, "__eq__", "__ne__", "clear_annotations", "get_mode_annotations",
                       "get_photon_annotation", "has_annotations", "inject_annotation", "has_polarization",
                       "separate_state", "split_state", "photon2mode", "mode2photon", "prodnfact", "merge",
                       "threshold_detection"],
    "StateVector": ["__init__", "__eq__", "__ne__", "__getitem__", "__iter__", "unnormalized_iterator", "keys",
                    "__contains__", "__len__", "__str__", "__repr__", "__hash__", "__copy__", "__deepcopy__",
                    "__add__", "__iadd__", "__radd__", "__sub__", "__isub__", "__rsub__", "__neg__", "__mul__",
                    "__rmul__", "__imul__", "__pow__", "normalize", "is_normalized", "m", "n", "sample", "samples",
                    "measure"],
    "FSMask": ["__init__", "match"],
    "FSArray": ["__init__", "__getitem__", "__iter__", "find", "count", "generate", "size", "m", "n",
                "norm_coefs"],
    "FSMap": ["__init__", "get", "count", "size", "m", "n", "compute_slos_layer"],
    "PostSelect": ["__init__", "__call__", "__str__", "__repr__", "__eq__", "__copy__", "__deepcopy__", "modes",
                   "clear", "apply_permutation", "shift_modes", "can_compose_with", "merge", "has_condition",
                   "is_independent_with"],
    "CircuitOptimizer": ["__init__", "optimize", "set_threshold", "set_max_time_per_trial",
                         "set_max_eval_per_trial", "fidelity"],
    "RectangularDecomposer": ["__init__", "decompose", "get_interferometer", "set_precision", "get_precision"],
    "SLOS_V2": _LAYERED_BACKEND,
    "SLOS_V3": _LAYERED_BACKEND,
    "SLOS": ["__init__", "set_unitary", "set_input_state", "all_amplitudes", "all_probabilities", "distribution",
             "set_mask"],
    "ConfiguratorMap": ["__init__", "first_measured_mode", "last_measured_mode", "first_configured_mode",
                        "default_unitary", "is_default", "__getitem__"],
    "SLAP": ["__init__", "all_amplitudes", "all_probabilities", "distribution", "set_unitary", "set_input_state",
             "set_mask", "add_feed_forward_config", "reset_feed_forward"],
    "SLAPSampler": ["__init__", "set_unitary", "sampling"],
    "Clifford2017": ["__init__", "set_input_state", "set_unitary", "sample", "samples"],
    "logging": ["level", "channel", "initialize", "enable_file", "disable_file", "enable_console",
                "disable_console", "set_level", "debug", "info", "warn", "error", "critical"],
    "Config": ["compute_max_thread_count", "use_single_precision", "unitary_check_precision"],
    # The bound map's members, then the module's; its own `__getitem__` replaces the map's, last.
    "BSCount": ["__init__", "__repr__", "__bool__", "__iter__", "keys", "values", "items", "__contains__",
                "__setitem__", "__delitem__", "__len__", "__copy__", "__deepcopy__", "add", "total", "__str__",
                "__eq__", "__ne__", "__getitem__"],
    # The bound vector's members, then the module's.
    "BSSamples": ["__init__", "__eq__", "__ne__", "count", "remove", "__contains__", "__repr__", "append", "clear",
                  "extend", "insert", "pop", "__setitem__", "__getitem__", "__delitem__", "__iter__", "__bool__",
                  "__len__", "__copy__", "__deepcopy__", "__iadd__", "__str__"],
    "FSDistribution": ["__init__", "__copy__", "__deepcopy__", "to_function", "move_to_function", "__getitem__",
                       *_MAPPING_PROTOCOL, "__eq__", "__ne__", "__mul__", "__rmul__", "__pow__", "tensor_product",
                       "list_tensor_product", "m", "sample", "photon_threshold_simplification",
                       "group_modes_simplification", "trim", "trim_relative"],
    "FSFunction": ["__init__", "__copy__", "__deepcopy__", "to_distribution", "move_to_distribution",
                   "__getitem__", "__setitem__", "__delitem__", *_MAPPING_PROTOCOL, "__eq__", "__ne__", "__mul__",
                   "__rmul__", "__neg__", "__truediv__", "__add__", "__sub__", "__imul__", "__itruediv__",
                   "__iadd__", "__isub__", "__pow__", "tensor_product", "list_tensor_product", "m", "trim"],
    "SVDistribution": ["__init__", "__copy__", "__deepcopy__", "__getitem__", "get", "__setitem__", "__delitem__",
                       "add", *_MAPPING_PROTOCOL, "__eq__", "__ne__", "__mul__", "__rmul__", "__imul__", "__pow__",
                       "tensor_product", "list_tensor_product", "normalize", "m", "n_max", "sample"],
    "SourceSampler": ["__copy__", "__deepcopy__", "generate_samples", "generate_separated_samples", "zpp",
                      "physical_perf", "min_photons_filter", "expected_input"],
    "SimpleSourceIterator": ["__copy__", "__deepcopy__", "__iter__", "prob_threshold", "max_p", "physical_perf",
                             "min_photons_filter", "expected_input"],
    "Source": ["__init__", "__eq__", "__copy__", "__deepcopy__", "generate_distribution", "create_sampler",
               "create_simple_iterator", "partially_distinguishable", "is_perfect", "emission_probability",
               "multiphoton_component", "indistinguishability", "losses", "is_g2_distinguishable"],
    "SamplingSimulator": ["__init__", *_SELECTION, *_PROGRESS_DETECTORS_PERFORMANCE, "samples"],
    "StrongSimulator": ["__init__", *_SELECTION, "rel_precision", "use_vector_cache", *_PROGRESS_DETECTORS_PERFORMANCE,
                        "probs_svd"],
}

# What a class's dictionary holds beside its members: the binding library's and Python's own entries, the
# numpy opt-out of the classes with arithmetic, the iterator classes of the distributions, and the reductions
# and the creation entry that every class of the module is given after its members.
NOT_MEMBERS = {"__doc__", "__module__", "_pybind11_conduit_v1_", "__array_ufunc__", "Iterator", "__reduce_ex__",
               "__reduce__", "__new__"}


def _order(cls, expected):
    """The class's members in registration order, `__hash__` left out where `__eq__` comes first: the binding
    library reserves `__hash__` (as None) at the first `__eq__` of a class that has none yet, so a later
    `__hash__` member takes that place. A class without constructor has the library's refusing `__init__`."""
    names = [name for name in vars(cls) if name not in NOT_MEMBERS]
    if "__init__" not in expected:
        names.remove("__init__")
    if "__hash__" in expected and "__eq__" in expected and expected.index("__eq__") < expected.index("__hash__"):
        names.remove("__hash__")
        expected = [name for name in expected if name != "__hash__"]
    elif "__hash__" not in expected and vars(cls).get("__hash__", 0) is None:
        names.remove("__hash__")  # unhashable: the reserved None stays
    return names, expected


def test_module_attributes_follow_the_definition_sequence():
    names = [name for name in vars(lw) if not name.startswith("__")]
    assert names == MODULE_ORDER


def test_every_class_has_a_member_table():
    classes = {name for name, value in vars(lw).items() if inspect.isclass(value)}
    assert classes - {"KeysView", "ValuesView", "ItemsView"} == set(MEMBER_ORDER)


@pytest.mark.parametrize("class_name", sorted(MEMBER_ORDER))
def test_members_follow_the_table(class_name):
    names, expected = _order(getattr(lw, class_name), MEMBER_ORDER[class_name])
    assert names == expected


@pytest.mark.parametrize("class_name", ["Annotation", "FockState", "NoisyFockState", "AnnotatedFockState",
                                        "StateVector"])
def test_classes_with_equality_and_a_hash_member_stay_hashable(class_name):
    assert callable(getattr(lw, class_name).__hash__)
