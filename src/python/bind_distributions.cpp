// Python face of the distributions: `FSDistribution` and `FSFunction` over Fock states, which share one
// mapping protocol, and `SVDistribution`, the mixture of superpositions.

#include <fmt/format.h>
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "python/bindings.hpp"
#include "python/container_reading.hpp"
#include "python/entry_iterator.hpp"
#include "python/opaque_types.hpp"
#include "python/result_objects.hpp"
#include "runtime/memory_budget.hpp"
#include "spaces/fs_array.hpp"
#include "spaces/fs_distribution.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_products.hpp"
#include "spaces/state_vector_distribution.hpp"

namespace py = pybind11;
using entry_iteration::EntryIterator;
using entry_iteration::Yield;

namespace {

using Distribution = FockSpaceDistribution;
using Function = FockSpaceFunction;
/// A dict of weights per plain state, as the constructors take it.
using WeightDict = Python::MapArgument<std::unordered_map<FockState, double>>;

// ---------------------------------------------------------------------------------------------------
// The mapping protocol shared by FSDistribution and FSFunction

/// The copies, registered right after the constructors.
template <class Container>
void def_copies(py::classh<Container>& cls) {
    // Both copies use the C++ copy constructor. The memo dict of `__deepcopy__` can be ignored
    // because `copy.deepcopy` itself records the returned object, so a distribution met twice in
    // one structure is still copied once.
    cls.def("__copy__", [](const Container& self) { return Container(self); })
        .def("__deepcopy__", [](const Container& self, const py::dict&) { return Container(self); });
}

/// The keyed read behind the mode-count check.
template <class Container>
void def_getitem(py::classh<Container>& cls) {
    // check_m runs before the lookup and returns the object on which `get` is called. The mode
    // count is therefore examined first, and a state of the wrong size is not simply treated as
    // one without an entry.
    cls.def(
        "__getitem__", [](const Container& self, const FockState& fs) { return self.check_m(fs).get(fs); },
        py::arg("fs"));
}

/// Iteration, membership behind the mode-count check, length and the text form.
template <class Container>
void def_mapping_protocol(py::classh<Container>& cls) {
    using Iterator = EntryIterator<Container, FsWeightMap>;
    // The iterator type is bound before the methods that return it, because pybind11 writes a
    // method's signature when the method is defined and can show a Python name only for a type it
    // already knows.
    Iterator::bind(cls);
    // One factory serves the four iterating methods, which differ only in the Yield value that
    // tells the iterator whether to hand out keys, values or pairs.
    const auto iterate = [](Yield yield) {
        // `yield` is captured by value because the inner lambda is stored in the Python class and
        // outlives the call that made it. A reference would dangle once the factory returned.
        return [yield](const Container& self) { return Iterator(self, self.map(), yield); };
    };
    // Plain iteration yields the keys, as a Python dict does, so `for fs in d` and `for fs in
    // d.keys()` visit the same states. Membership goes through check_m before the lookup, just
    // like `__getitem__`.
    cls.def("items", iterate(Yield::items),
            "Iterate over tuples of (Fock states, probability) contained in the distribution")
        .def("keys", iterate(Yield::keys), "Iterate over Fock states contained in the distribution")
        .def("values", iterate(Yield::values), "Iterate over the probabilities contained in the distribution")
        .def("__iter__", iterate(Yield::keys))
        .def(
            "__contains__", [](const Container& self, const FockState& fs) { return self.check_m(fs).contains(fs); },
            py::arg("fs"))
        .def("__len__", &Container::size)
        .def("__repr__", [](const Container& self) { return fmt::format("{}", self); })
        .def("__str__", [](const Container& self) { return fmt::format("{}", self); });
}

// def_products attaches this text to both classes, so its wording has to stay true for
// FSDistribution and FSFunction alike.
constexpr const char* tensor_product_doc = R"doc(Compute the tensor product of two distributions.

:param bsd1: The first distribution
:param bsd2: The second distribution
:param merge_modes: If True, the resulting states merge their modes (both distributions must hold states of
 the same number of modes); otherwise a standard tensor product is applied
:param prob_threshold: The threshold under which probabilities are discarded during the product (0.: nothing
 is discarded)
:return: The product distribution
)doc";

constexpr const char* list_tensor_product_doc =
    R"doc(Compute a series of tensor products between the distributions of a list.

:param distributions: The list of distributions to multiply, in order
:param merge_modes: If True, the resulting states merge their modes (all distributions must hold states of
 the same number of modes); otherwise a standard tensor product is applied
:param prob_threshold: The threshold under which probabilities are discarded during the products (0.: nothing
 is discarded)
:return: The product distribution
)doc";

/// A distribution has a length and items, so numpy would read it as a sequence: `np.float64(2.0) * f`
/// would become an array of photon counts. Opting out of numpy's ufuncs hands such products to the
/// class's reflected operators (or makes them a TypeError).
void opt_out_of_numpy_ufuncs(py::handle cls) { cls.attr("__array_ufunc__") = py::none(); }

/// An in-place operator: applies `change(self, operand)` to the wrapped `Target` and returns it, which the
/// binding library turns back into the same Python object, so that every name bound to it sees the change.
template <class Target, class Operand, class Change>
auto in_place(Change change) {
    // The explicit `Target&` return type matters: without it the lambda would return a copy,
    // Python would rebind only the name on the left of `*=`, and other names would keep pointing
    // to the old object. `change` is captured by value because the operator outlives this call.
    return [change](Target& self, Operand operand) -> Target& {
        // With a reference operand, `f += f` passes the same C++ object as both `self` and
        // `operand`, so a `change` given here has to cope with its operand being modified as it
        // works.
        change(self, operand);
        return self;
    };
}

/// The power, the two static products and the mode count.
template <class Container>
void def_products(py::classh<Container>& cls) {
    // The exponent is a std::size_t, so `d ** -1` fails to convert and ends in TypeError without
    // calling `pow`.
    cls.def("__pow__", [](const Container& self, std::size_t n) { return self.pow(n); })
        .def_static(
            "tensor_product",
            [](const Container& bsd1, const Container& bsd2, bool merge_modes, double prob_threshold) {
                // The flag decides the size of the resulting states. Two distributions over 2
                // modes give states of 2 modes when merged, and of 4 modes with the standard
                // product. Both branches must return the same type, since the lambda's return type
                // is deduced from this expression.
                return merge_modes ? merge_product(bsd1, bsd2, prob_threshold)
                                   : tensor_product(bsd1, bsd2, prob_threshold);
            },
            py::arg("bsd1"), py::arg("bsd2"), py::arg("merge_modes") = false, py::arg("prob_threshold") = 0.0,
            tensor_product_doc)
        .def_static(
            "list_tensor_product",
            [](const std::vector<Container>& distributions, bool merge_modes, double prob_threshold) {
                return merge_modes ? merge_product(distributions, prob_threshold)
                                   : tensor_product(distributions, prob_threshold);
            },
            py::arg("distributions"), py::arg("merge_modes") = false, py::arg("prob_threshold") = 0.0,
            list_tensor_product_doc)
        .def_property_readonly("m", &Container::get_m,
                               ":return: The number of modes of all states in the distribution");
}

// Shared by the `trim` methods of both classes. It speaks of magnitude because an FSFunction may
// hold negative values.
constexpr const char* trim_doc = R"doc(Remove the entries whose magnitude is below a threshold.

:param threshold: Entries whose magnitude is at most this value are removed
)doc";

constexpr const char* fsdistribution_docstring =
    R"doc(A distribution of measured (perfect) Fock states, all of the same size (number of modes).

Negative values are discarded and the distribution is then normalised. The distribution is immutable; it can
be moved into an FSFunction to allow modifications.

It can be built from a single FockState (probability 1), from an existing dictionary or distribution of
perfect Fock states, or from an FSArray with a probability vector of the same size.
)doc";

constexpr const char* fsfunction_docstring =
    R"doc(A function over measured (perfect) Fock states, all of the same size (number of modes).

It can be built from an existing dictionary or FSFunction of perfect Fock states, or from an FSArray with a
values vector of the same size.
)doc";

// No `__setitem__` or `__delitem__` is bound here. Single entries are edited by converting to an
// FSFunction, changing that, and converting back, which normalises again.
void bind_FSDistribution(py::module_& m) {
    // pybind11 tries the constructors in the order they are defined. The keyword `bsd` names both
    // the dict and the FSDistribution overload, so for that keyword the type of the argument makes
    // the choice.
    auto cls = class_at_step<Distribution>(m);
    // A dict converts to the standard map, read entry by entry, and moves into the container.
    cls.def(py::init<FockState>(), py::arg("fs"), "constructor from existing fockstate")
        .def(py::init([](WeightDict bsd) { return Distribution(std::move(bsd.value), false, 0.0); }),
             py::arg("bsd"), "constructor from dict of FockStates")
        .def(py::init([](const Distribution& bsd) { return Distribution(bsd); }), py::arg("bsd"),
             "constructor from existing FSDistribution")
        .def(py::init(
                 [](const FsArray& fsa, const std::vector<double>& probs) { return Distribution(fsa, probs, 0.0); }),
             py::arg("fsa"), py::arg("probs"), "constructor from FsArray and list of probabilities")
        .def(py::init([](const Function& bsf) { return bsf.toFSD(0.0); }), py::arg("bsf"),
             "constructor from existing FSFunction");
    def_copies(cls);
    // `to_function` works on a const object and leaves it as it was. `move_to_function` casts
    // `self` to an rvalue, which selects the overload that takes the entries over. The Python
    // object stays alive but is cleared, and every name bound to it sees that.
    cls.def(
           "to_function", [](const Distribution& self) { return self.toFockSpaceFunction(); },
           "convert to an editable FSFunction")
        .def(
            "move_to_function", [](Distribution& self) { return std::move(self).toFockSpaceFunction(); },
            "transfer into an editable FSFunction - the current FSDistribution is cleared");
    def_getitem(cls);
    def_mapping_protocol(cls);
    // is_operator makes an unsupported operand yield NotImplemented, so Python can try the other
    // operand's method, and `==` with a foreign type ends as False and not as TypeError. Defining
    // `__eq__` without `__hash__` also makes pybind11 mark the class unhashable. `__rmul__`
    // computes `fs * self` and not `self * fs`, because the order of the factors decides which
    // modes come first.
    cls.def(
           "__eq__", [](const Distribution& self, const Distribution& other) { return self == other; },
           py::is_operator())
        .def(
            "__ne__", [](const Distribution& self, const Distribution& other) { return self != other; },
            py::is_operator())
        .def(
            "__eq__", [](const Distribution& self, const Function& other) { return self == other; }, py::is_operator())
        .def(
            "__ne__", [](const Distribution& self, const Function& other) { return self != other; }, py::is_operator())
        .def(
            "__mul__", [](const Distribution& self, const Distribution& other) { return self * other; },
            py::is_operator())
        .def(
            "__mul__", [](const Distribution& self, const FockState& fs) { return self * fs; }, py::is_operator())
        .def("__rmul__", [](const Distribution& self, const FockState& fs) { return fs * self; }, py::is_operator());
    def_products(cls);
    // The C++ `sample` takes the opposite flag, so the Python one is inverted: the default
    // `non_null=True` is passed on as false, and `non_null=False` as true.
    cls.def(
           "sample",
           [](const Distribution& self, unsigned long count, bool non_null) { return self.sample(count, !non_null); },
           py::arg("count"), py::arg("non_null") = true,
           R"doc(Generate an ordered list of samples following the distribution.

:param count: The expected number of samples
:param non_null: If True (default), the vacuum (a state of 0 photons) is never returned
:return: The samples, in draw order
)doc")
        .def("photon_threshold_simplification", &photon_threshold_simplification, py::arg("photon_threshold"),
             R"doc(Apply a maximum photon count per mode to every state.

:param photon_threshold: The largest photon count a mode keeps
:return: The thresholded distribution
)doc")
        .def("group_modes_simplification", &group_modes_simplification, py::arg("group_size"),
             R"doc(Group modes by merging their contents into shorter states, for a coarse comparison of large
distributions.

:param group_size: The size of the groups of modes (the last group may be shorter)
:return: The grouped distribution
)doc")
        .def("trim", &Distribution::trim, py::arg("threshold"), trim_doc)
        .def("trim_relative", &Distribution::trim_relative, py::arg("relative_threshold"),
             R"doc(Remove the entries below a fraction of the current largest value, then normalise again.

:param relative_threshold: Entries at most this times the largest value are removed
)doc");
    // This class has no operator taking a number, so `np.float64(2.0) * d` ends in TypeError.
    // Scaling would break the normalisation of a distribution anyway.
    opt_out_of_numpy_ufuncs(cls);
    cls.attr("__doc__") = fsdistribution_docstring;
}

// Follows the FSDistribution binding but adds what needs a mutable object: writing and deleting
// entries, sums, scaling and the in-place operators. The values need not sum to 1; converting to
// an FSDistribution normalises them.
void bind_FSFunction(py::module_& m) {
    auto cls = class_at_step<Function>(m);
    cls.def(py::init<>(), "null function")
        .def(py::init([](WeightDict bsd) { return Function(std::move(bsd.value), false); }),
             py::arg("bsd"), "constructor from dict of FockStates")
        .def(py::init([](const Function& bsf) { return Function(bsf); }), py::arg("bsf"),
             "constructor from existing FSFunction")
        .def(
            py::init([](const FsArray& fsa, const std::vector<double>& values) { return Function(fsa, values, -1.0); }),
            py::arg("fsa"), py::arg("values"), "constructor from FsArray and list of values")
        .def(py::init([](const Distribution& bsd) { return bsd.toFockSpaceFunction(); }), py::arg("bsd"),
             "constructor from existing FSDistribution");
    def_copies(cls);
    // The same pair as on FSDistribution, in the other direction: the first call reads a const
    // object and keeps it intact, while the second gives up the function's entries to the new
    // distribution.
    cls.def(
           "to_distribution", [](const Function& self) { return self.toFSD(0.0); },
           "normalize and returns a FSDistribution")
        .def(
            "move_to_distribution", [](Function& self) { return std::move(self).toFSD(0.0); },
            "transform into a normalized FSDistribution - the current FSDistribution is cleared");
    def_getitem(cls);
    // Both writers pass through check_m before touching the entries, so the mode count is examined
    // before anything is set or erased. Whatever `erase` returns is dropped by a Python `del`
    // statement.
    cls.def(
           "__setitem__", [](Function& self, const FockState& fs, double value) { self.check_m(fs).set(fs, value); },
           py::arg("fs"), py::arg("value"))
        .def(
            "__delitem__", [](Function& self, const FockState& fs) { return self.check_m(fs).erase(fs); },
            py::arg("fs"));
    def_mapping_protocol(cls);
    // Products that mix the two classes are handled here for both sides. FSDistribution's own
    // `__mul__` accepts only a distribution or a state, so `d * f` gets NotImplemented from it and
    // Python turns to `f.__rmul__(d)`, which computes `bsd * self` and so keeps the factors in the
    // written order. Numbers are accepted on either side of `*` but only on the right of `/`.
    cls.def(
           "__eq__", [](const Function& self, const Function& other) { return self == other; }, py::is_operator())
        .def(
            "__ne__", [](const Function& self, const Function& other) { return self != other; }, py::is_operator())
        .def(
            "__mul__", [](const Function& self, const Function& other) { return self * other; }, py::is_operator())
        .def(
            "__mul__", [](const Function& self, const FockState& fs) { return self * fs; }, py::is_operator())
        .def(
            "__rmul__", [](const Function& self, const FockState& fs) { return fs * self; }, py::is_operator())
        .def(
            "__mul__", [](const Function& self, const Distribution& bsd) { return self * bsd; }, py::is_operator())
        .def(
            "__rmul__", [](const Function& self, const Distribution& bsd) { return bsd * self; }, py::is_operator())
        .def(
            "__neg__", [](const Function& self) { return -self; }, py::is_operator())
        .def(
            "__mul__", [](const Function& self, double x) { return self * x; }, py::is_operator())
        .def(
            "__rmul__", [](const Function& self, double x) { return x * self; }, py::is_operator())
        .def(
            "__truediv__", [](const Function& self, double x) { return self / x; }, py::is_operator())
        .def(
            "__add__", [](const Function& self, const Function& other) { return self + other; }, py::is_operator())
        .def(
            "__sub__", [](const Function& self, const Function& other) { return self - other; }, py::is_operator())
        .def("__imul__", in_place<Function, double>([](Function& self, double x) { self *= x; }), py::is_operator())
        .def("__itruediv__", in_place<Function, double>([](Function& self, double x) { self /= x; }), py::is_operator())
        .def("__iadd__",
             in_place<Function, const Function&>([](Function& self, const Function& other) { self += other; }),
             py::is_operator())
        .def("__isub__",
             in_place<Function, const Function&>([](Function& self, const Function& other) { self -= other; }),
             py::is_operator());
    def_products(cls);
    cls.def("trim", &Function::trim, py::arg("threshold"), trim_doc);
    // Here the opt-out makes a product work: numpy steps aside for `np.float64(2.0) * f`, and
    // Python calls the `__rmul__` that takes a double.
    opt_out_of_numpy_ufuncs(cls);
    cls.attr("__doc__") = fsfunction_docstring;
}

// ---------------------------------------------------------------------------------------------------
// SVDistribution

using Mixture = StateVectorDistribution;

// The overloads of mode_count and photon_count for the two key types let the templates below treat
// a basic state and a state vector alike.
int mode_count(const AnyFockState& state) {
    return std::visit([](const auto& held) { return held.m(); }, state);
}
int mode_count(const StateVector& vector) { return vector.modeCount(); }
// std::visit needs the same return type from every alternative of the variant, and std::max needs
// the type of `n_max`; the cast to int provides both.
int photon_count(const AnyFockState& state) {
    return std::visit([](const auto& held) { return static_cast<int>(held.n()); }, state);
}
// The terms of a superposition can hold different numbers of photons, so a vector counts with its
// largest term.
int photon_count(const StateVector& vector) { return max_photon_count(vector); }

/// The mode count of the first entry in iteration order; none for an empty distribution.
std::optional<int> mode_count(const Mixture& mixture) {
    // Reading `begin()` of an empty map would be undefined behaviour. The empty optional reaches
    // Python as None, so `SVDistribution().m` is None and not 0.
    if (mixture.empty()) return std::nullopt;
    return mixture.begin()->first.modeCount();
}

/// Refuses a key of another mode count than the first entry's, before anything changes.
void check_modes(const Mixture& mixture, int m) {
    // An empty mixture accepts any mode count, and its first entry then fixes it. Once a state of
    // 2 modes is stored, a key of 3 modes is refused here, and pybind11 turns the exception into
    // ValueError.
    if (!mixture.empty() && mixture.begin()->first.modeCount() != m)
        throw std::invalid_argument("Number of modes is not consistent");
}

/// Sets the probability of `key` (a basic state or a vector) after the mode check, raising `n_max`.
template <class Key>
void set_probability(Mixture& mixture, const Key& key, double value) {
    // This has to come first: if it throws, neither `n_max` nor the entries have been touched.
    check_modes(mixture, mode_count(key));
    // The maximum is only ever raised here. With `n_max` at 2, a key of 3 photons lifts it to 3,
    // and a key of 1 photon leaves it at 2.
    mixture.n_max = std::max(mixture.n_max, photon_count(key));
    // Creates the entry or replaces its value. The value is stored as given, zero included,
    // whereas add_probability drops such a value.
    mixture[key] = value;
}

/// Adds `value` to the probability of `key` when it exceeds 1e-16; `n_max` is raised in any case.
template <class Key>
void add_probability(Mixture& mixture, const Key& key, double value) {
    check_modes(mixture, mode_count(key));
    mixture.n_max = std::max(mixture.n_max, photon_count(key));
    // The test comes before the lookup because `mixture[key]` would create an entry for an absent
    // key. Adding 0.5 to an entry of 0.25 gives 0.75; adding 1e-16 exactly, zero, a negative
    // number or NaN fails the comparison and changes no probability.
    if (value > 1e-16) mixture[key] += value;
}

/// Erases the entry of `key`; KeyError with the key's text when it has none.
template <class Key>
void erase_entry(Mixture& mixture, const Key& key) {
    // No mode check is made here: a key of another size has no entry, so it ends in the same
    // KeyError as any absent key. The iterator found is reused for the erasure, which saves a
    // second lookup.
    const auto it = mixture.find(key);
    if (it == mixture.end()) throw py::key_error(fmt::format("{}", key));
    mixture.erase(it);
}

/// A distribution of the keys of `entries` (basic states or vectors), all of one mode count.
template <class Map>
Mixture mixture_of(const Python::MapArgument<Map>& entries) {
    Mixture mixture;
    // Room for all entries is set aside first, so filling the mixture need not rehash step by
    // step.
    mixture.reserve(entries.value.size());
    // Going through set_probability applies the mode check to every key and keeps `n_max` up to
    // date. If a dict mixes states of 2 and 3 modes, the exception leaves this function and the
    // partly filled local mixture is destroyed, so Python never sees it.
    for (const auto& [key, probability] : entries.value) set_probability(mixture, key, probability);
    return mixture;
}

// Compares content and ignores the order of iteration, so two mixtures filled in different orders
// can be equal. `n_max` takes no part.
bool equal_entries(const Mixture& a, const Mixture& b) {
    // Keys are unique, so with equal sizes it is enough to look up one side's entries in the
    // other. Without this test, {x: 0.5, y: 0.5} as `a` would equal {x: 0.5} as `b`, because every
    // entry of `b` is found in `a`.
    if (a.size() != b.size()) return false;
    return std::all_of(b.begin(), b.end(), [&a](const auto& entry) {
        const auto it = a.find(entry.first);
        // Probabilities are compared exactly, with no tolerance: an entry computed as 0.1 + 0.2
        // differs from one set to 0.3.
        return it != a.end() && it->second == entry.second;
    });
}

std::string mixture_text(const Mixture& mixture) {
    fmt::memory_buffer text;
    auto out = std::back_inserter(text);
    // fmt reads a doubled brace as one literal brace, so this writes a single "{".
    fmt::format_to(out, "{{");
    // Each entry brings its own leading newline and tab, so no separator is needed between
    // entries, and an empty mixture prints as the two braces on two lines.
    for (const auto& [vector, probability] : mixture) fmt::format_to(out, "\n\t{}: {}", vector, probability);
    fmt::format_to(out, "\n}}");
    return fmt::to_string(text);
}

/// Draws `count` vectors; with `non_null` the vacuum vector of the first entry's mode count takes no
/// part. The distribution itself is never changed.
std::vector<StateVector> sample_mixture(const Mixture& mixture, unsigned long count, bool non_null) {
    // Each vector drawn becomes a Python object holding it.
    const double object_bytes = Python::kResultObjectBytes + Memory::heap_block(sizeof(StateVector));
    // An empty mixture takes this branch even with `non_null` set, because it has no first entry
    // from which to read the mode count of the vacuum. The size per object is passed along so that
    // the cost of the Python objects can be counted with that of the vectors.
    if (!non_null || mixture.empty()) return mixture.sample(count, object_bytes);
    // The vacuum must have as many modes as the entries to match one of them: for a mixture over 3
    // modes it is the state with 0 photons in each of 3 modes.
    const StateVector vacuum(FockState(mixture.begin()->first.modeCount()));
    return mixture.sample(count, vacuum, object_bytes);
}

constexpr const char* svdistribution_docstring =
    R"doc(A state vector distribution: a probability distribution over pure states
(state vectors), one way of representing a mixed state.

It can be built from a single Fock state or a single state vector, either with probability 1, from a
dictionary or distribution whose keys are perfect Fock states (bsd), or from a dictionary or distribution
whose keys are state vectors (svd).
)doc";

}  // namespace

// The two classes are bound together because they refer to each other: each has a constructor from
// the other and conversion methods to it, and `==` and `*` accept mixed operands.
void bind_FSDistribution_FSFunction(py::module_& m) {
    bind_FSDistribution(m);
    bind_FSFunction(m);
}

// The keys of the mixture are state vectors, but most keyed methods come as a pair of overloads so
// that Python can also pass a basic state. Reads go through `find` and leave the mixture
// unchanged; writes go through the helpers above, which check the mode count and maintain `n_max`.
void bind_SVDistribution(py::module_& m) {
    auto cls = class_at_step<Mixture>(m);
    using Iterator = EntryIterator<Mixture, Mixture::Entries>;
    Iterator::bind(cls);
    // The same scheme as in def_mapping_protocol, repeated because this container exposes its
    // storage through `entries()` and not `map()`.
    const auto iterate = [](Yield yield) {
        return [yield](const Mixture& self) { return Iterator(self, self.entries(), yield); };
    };
    // The generic `key` parameter lets one lambda serve both key types. An absent key reads as
    // 0.0, and since `find` is used in place of `operator[]`, reading never adds an entry.
    const auto probability_of = [](const Mixture& self, const auto& key) {
        const auto it = self.find(key);
        return it == self.end() ? 0.0 : it->second;
    };
    const auto op = py::is_operator();

    cls.def(py::init<>(), "empty distribution")
        .def(py::init<const AnyFockState&>(), py::arg("fs"), "constructor from existing fockstate")
        .def(py::init([](const StateVector& sv) {
                 // Only one entry goes in, so there is nothing to check its mode count against,
                 // and `n_max` can be set directly.
                 Mixture mixture;
                 mixture[sv] = 1.0;
                 mixture.n_max = max_photon_count(sv);
                 return mixture;
             }),
             py::arg("sv"), "constructor from existing StateVector")
        .def(py::init(&mixture_of<std::unordered_map<AnyFockState, double>>), py::arg("bsd"),
             "constructor from dict of BasicStates")
        .def(py::init(&mixture_of<std::unordered_map<StateVector, double>>), py::arg("svd"),
             "constructor from dict of StateVectors")
        .def(py::init([](const Distribution& bsd) {
                 Mixture mixture;
                 mixture.reserve(bsd.size());
                 for (const auto& [state, probability] : bsd) {
                     // The states of an FSDistribution all have the same number of modes, so
                     // check_modes is not needed on this path. The photon maximum still has to be
                     // gathered by hand, because the entries bypass set_probability: states of 2
                     // and 1 photons give 2.
                     mixture.n_max = std::max(mixture.n_max, state.n());
                     mixture[AnyFockState(state)] = probability;
                 }
                 return mixture;
             }),
             py::arg("bsd"), "constructor from existing BSD")
        .def(py::init([](const Mixture& svd) { return Mixture(svd); }), py::arg("svd"),
             "constructor from existing SVD");
    // `probability_of` is captured by value in the `__getitem__` overloads because they outlive
    // this function, where it is a local variable.
    cls.def("__copy__", [](const Mixture& self) { return Mixture(self); })
        .def("__deepcopy__", [](const Mixture& self, const py::dict&) { return Mixture(self); })
        .def(
            "__getitem__",
            [probability_of](const Mixture& self, const AnyFockState& fs) { return probability_of(self, fs); },
            py::arg("fs"))
        .def(
            "__getitem__",
            [probability_of](const Mixture& self, const StateVector& sv) { return probability_of(self, sv); },
            py::arg("sv"))
        .def(
            "get",
            [](const Mixture& self, const StateVector& sv, std::optional<double> default_value) {
                const auto it = self.find(sv);
                // Both branches must have the type std::optional<double>, hence the explicit
                // wrapping of the probability. For an absent vector, `get(sv)` gives None and
                // `get(sv, 0.5)` gives 0.5, whereas `self[sv]` gives 0.0.
                return it == self.end() ? default_value : std::optional<double>(it->second);
            },
            py::arg("sv"), py::arg("default") = py::none(),
            R"doc(Retrieve the probability of a state vector.

:param sv: The state vector
:param default: The value returned when the state vector has no entry (None when not given)
:return: The probability of the state vector, or the default value
)doc")
        .def("__setitem__", &set_probability<AnyFockState>, py::arg("fs"), py::arg("value"))
        .def("__setitem__", &set_probability<StateVector>, py::arg("sv"), py::arg("value"))
        .def("__delitem__", &erase_entry<AnyFockState>, py::arg("fs"))
        .def("__delitem__", &erase_entry<StateVector>);
    // One text for both `add` overloads, which is why it speaks of a state vector or basic state.
    constexpr const char* add_doc =
        R"doc(Increment the probability of a state; the given probability is used when the state is
absent. Probabilities that are too low (1e-16 or less) are discarded.

:param sv: The state vector or basic state
:param value: The probability to add
)doc";
    // Unlike the membership test of FSDistribution, the one bound here makes no mode check before
    // its lookup, so it just reports whether `find` meets an entry. `__ne__` negates
    // equal_entries, so the two comparisons cannot disagree.
    cls.def("add", &add_probability<StateVector>, py::arg("sv"), py::arg("value"), add_doc)
        .def("add", &add_probability<AnyFockState>, py::arg("fs"), py::arg("value"), add_doc)
        .def("items", iterate(Yield::items),
             "Iterate over tuples of (state vector, probability) contained in the distribution")
        .def("keys", iterate(Yield::keys), "Iterate over state vectors contained in the distribution")
        .def("values", iterate(Yield::values), "Iterate over the probabilities contained in the distribution")
        .def("__iter__", iterate(Yield::keys))
        .def(
            "__contains__", [](const Mixture& self, const AnyFockState& sv) { return self.find(sv) != self.end(); },
            py::arg("sv"))
        .def(
            "__contains__", [](const Mixture& self, const StateVector& sv) { return self.find(sv) != self.end(); },
            py::arg("sv"))
        .def("__len__", &Mixture::size)
        .def("__repr__", &mixture_text)
        .def("__str__", &mixture_text)
        .def(
            "__eq__", [](const Mixture& self, const Mixture& other) { return equal_entries(self, other); }, op)
        .def(
            "__ne__", [](const Mixture& self, const Mixture& other) { return !equal_entries(self, other); }, op)
        .def(
            "__mul__", [](const Mixture& self, const AnyFockState& fs) { return self * fs; }, op)
        .def(
            "__mul__", [](const Mixture& self, const StateVector& sv) { return self * sv; }, op)
        .def(
            "__mul__", [](const Mixture& self, const Mixture& other) { return self * other; }, op)
        .def(
            "__rmul__", [](const Mixture& self, const AnyFockState& fs) { return fs * self; }, op)
        .def(
            "__rmul__", [](const Mixture& self, const StateVector& sv) { return sv * self; }, op)
        .def("__imul__", in_place<Mixture, const AnyFockState&>([](Mixture& self, const AnyFockState& fs) {
                 // The basic state is first turned into a state vector, so this overload and the
                 // next one share the same in-place product.
                 self *= StateVector(fs);
             }),
             op)
        .def("__imul__",
             in_place<Mixture, const StateVector&>([](Mixture& self, const StateVector& sv) { self *= sv; }), op)
        .def("__imul__", in_place<Mixture, const Mixture&>([](Mixture& self, const Mixture& other) { self *= other; }),
             op)
        .def("__pow__", [](const Mixture& self, unsigned long k) { return self.pow(k); })
        .def_static(
            "tensor_product",
            [](const Mixture& svd1, const Mixture& svd2, double prob_threshold) {
                // There is no merging variant for mixtures, so the mode counts add up: factors
                // over 2 and 3 modes give states of 5 modes.
                return tensor_product(svd1, svd2, prob_threshold);
            },
            py::arg("svd1"), py::arg("svd2"), py::arg("prob_threshold") = 0.0,
            R"doc(Compute the tensor product of two distributions.

:param svd1: The first distribution
:param svd2: The second distribution
:param prob_threshold: The threshold under which probabilities are discarded during the product (default 0.,
 nothing is discarded)
:return: The product distribution
)doc")
        .def_static(
            "list_tensor_product",
            [](const std::vector<Mixture>& distributions, double prob_threshold) {
                return tensor_product(distributions, prob_threshold);
            },
            py::arg("distributions"), py::arg("prob_threshold") = 0.0,
            R"doc(Compute a series of tensor products between the distributions of a list, with the same threshold.

:param distributions: The distributions to multiply, in order
:param prob_threshold: The threshold under which probabilities are discarded during the products (default 0.,
 nothing is discarded)
:return: The product distribution
)doc")
        .def("normalize", &Mixture::normalize, "Normalize the probabilities in place (i.e. their sum is equal to 1)")
        .def_property_readonly(
            "m", [](const Mixture& self) { return mode_count(self); },
            ":return: The number of modes of all states in the distribution")
        .def_property_readonly(
            "n_max", [](const Mixture& self) { return self.n_max; },
            ":return: The maximum number of photons in any state of the distribution")
        .def("sample", &sample_mixture, py::arg("count"), py::arg("non_null") = true,
             R"doc(Generate an ordered list of state vectors following the distribution.

:param count: The number of state vectors to draw
:param non_null: If True (default), the void state (0 photons) is never drawn
:return: The drawn state vectors, in draw order
)doc");
    // `__rmul__` is bound here for states and vectors only, so a numpy number on the left of `*`
    // ends in TypeError and not in an array.
    opt_out_of_numpy_ufuncs(cls);
    cls.attr("__doc__") = svdistribution_docstring;
}
