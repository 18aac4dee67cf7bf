// Python face of the result containers: `BSCount`, a count per plain state, and `BSSamples`, an ordered
// list of plain states. Both start from the binding library's bound map and bound vector; the states
// they hand out are always copies, never references into their storage.

#include <fmt/format.h>
#include <pybind11/stl_bind.h>

#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/bindings.hpp"
#include "python/opaque_types.hpp"

namespace py = pybind11;

// The bound map hands its keys out through these two accessors (iteration, `keys`, `items`). By default
// they give references into the map, so a key changed in place (`state *= other`) would be rewritten
// inside the hash table; handing out values makes every returned state a copy.
template <>
class pybind11::detail::iterator_key_access<BSCount::iterator> {
public:
    using result_type = FockState;
    FockState operator()(BSCount::iterator& it) const { return it->first; }
};

template <>
struct pybind11::detail::iterator_access<BSCount::iterator> {
    using result_type = std::pair<FockState, unsigned long>;
    result_type operator()(BSCount::iterator& it) const { return *it; }
};

namespace {

/// The text form of a `BSCount`: "{", then one line "  <state>: <count>" per entry in map order, then "}".
std::string bscount_text(const BSCount& counts) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{{\n");
    for (const auto& [state, count] : counts) fmt::format_to(std::back_inserter(text), "  {}: {}\n", state, count);
    fmt::format_to(std::back_inserter(text), "}}");
    return fmt::to_string(text);
}

/// Most states that the text form of a `BSSamples` writes before it abbreviates the rest.
constexpr std::size_t samples_text_limit = 11;

/// The text form of a `BSSamples`: "[ ", the first 11 states joined by ", ", then ", ... (size=N)" when
/// some were left out, then " ]".
std::string bssamples_text(const BSSamples& samples) {
    fmt::memory_buffer text;
    auto out = std::back_inserter(text);
    fmt::format_to(out, "[ ");
    const std::size_t written = std::min(samples.size(), samples_text_limit);
    for (std::size_t i = 0; i < written; ++i) {
        if (i) fmt::format_to(out, ", ");
        fmt::format_to(out, "{}", samples[i]);
    }
    if (written < samples.size()) fmt::format_to(out, ", ... (size={})", samples.size());
    fmt::format_to(out, " ]");
    return fmt::to_string(text);
}

/// `count + value`, refusing to wrap around: std::overflow_error "<what> overflow: ..." when the sum does
/// not fit an unsigned 64-bit count.
unsigned long checked_sum(unsigned long count, unsigned long value, const char* what) {
    unsigned long sum;
    if (__builtin_add_overflow(count, value, &sum))
        throw std::overflow_error(
            fmt::format("{} overflow: {} + {} does not fit an unsigned 64-bit count", what, count, value));
    return sum;
}

constexpr const char* bscount_docstring =
    R"doc(A data structure counting measured samples: it holds, for given states, their number of occurrences.

:param bscount: (optional) initialises the counts from another BSCount, or from a dictionary whose keys are
 FockState objects and whose values are integers.

Example:
    >>> from lumenwarp import BSCount, FockState
    >>> counts = BSCount({FockState([1, 0]): 3})
    >>> counts.add(FockState([0, 1]), 2)
    >>> counts.total()
    5
)doc";

constexpr const char* bssamples_docstring =
    R"doc(An ordered container of measured samples (FockState objects), suited to saving a stream of samples
from a data acquisition. It acts like a list.

Example:
    >>> from lumenwarp import BSSamples, FockState
    >>> samples = BSSamples()
    >>> samples.append(FockState([1, 0]))
    >>> samples += [FockState([0, 1])]
    >>> print(samples)
    [ |1,0>, |0,1> ]
)doc";

}  // namespace

void bind_BSCount(py::module_& m) {
    auto cls = py::bind_map<BSCount, py::smart_holder>(m, "BSCount");
    cls.def(py::init([](const BSCount& other) { return BSCount(other); }), py::arg("bscount"))
        .def("__copy__", [](const BSCount& self) { return BSCount(self); })
        .def("__deepcopy__", [](const BSCount& self, const py::dict&) { return BSCount(self); })
        .def(py::init([](const py::dict& entries) {
                 BSCount counts;
                 for (auto [key, value] : entries) {
                     // The count is read first, so a bad count is reported before a bad key.
                     const auto count = value.cast<unsigned long>();
                     counts[key.cast<FockState>()] = count;
                 }
                 return counts;
             }),
             py::arg("bscount"))
        .def(
            "add",
            [](BSCount& self, const FockState& fs, unsigned long value) {
                if (value == 0) return;
                auto& count = self[fs];
                count = checked_sum(count, value, "BSCount.add");
            },
            py::arg("fs"), py::arg("value"),
            "Increment the count of a given state. Zeroes are discarded.\n\n"
            ":param fs: The state whose count grows.\n"
            ":param value: The number of occurrences to add; the count must stay below 2^64.\n")
        .def(
            "total",
            [](const BSCount& self) {
                unsigned long sum = 0;
                for (const auto& entry : self) sum = checked_sum(sum, entry.second, "BSCount.total");
                return sum;
            },
            "Compute the total number of samples.\n\n"
            ":return: The sum of the occurrences of all states.\n")
        .def("__str__", &bscount_text)
        .def("__setitem__", [](BSCount& self, const FockState& state, unsigned long value) { self[state] = value; })
        .def(
            "__eq__", [](const BSCount& self, const BSCount& other) { return self == other; }, py::is_operator())
        .def("__ne__", [](const BSCount& self, const BSCount& other) { return self != other; }, py::is_operator());
    cls.doc() = bscount_docstring;
    // A lookup never raises KeyError: a missing state is inserted with the count 0.
    py::delattr(cls, "__getitem__");
    cls.def("__getitem__", [](BSCount& self, const FockState& state) { return self[state]; });
}

void bind_BSSamples(py::module_& m) {
    auto cls = py::bind_vector<BSSamples, py::smart_holder>(m, "BSSamples");

    // The bound vector hands out references into its storage, which dangle once the vector grows or
    // shrinks; the states read from a BSSamples are copies instead.
    py::delattr(cls, "__getitem__");
    py::delattr(cls, "__iter__");
    cls.def(
           "__getitem__",
           [](const BSSamples& self, const py::slice& slice) {
               std::size_t start = 0, stop = 0, step = 0, length = 0;
               if (!slice.compute(self.size(), &start, &stop, &step, &length)) throw py::error_already_set();
               BSSamples selected;
               selected.reserve(length);
               for (std::size_t i = 0; i < length; ++i, start += step) selected.push_back(self[start]);
               return selected;
           },
           py::arg("s"), "Retrieve list elements using a slice object")
        .def("__getitem__",
             [](const BSSamples& self, std::ptrdiff_t index) {
                 const auto size = static_cast<std::ptrdiff_t>(self.size());
                 if (index < 0) index += size;
                 if (index < 0 || index >= size) throw py::index_error();
                 return self[static_cast<std::size_t>(index)];
             })
        .def(
            "__iter__",
            [](const BSSamples& self) {
                return py::make_iterator<py::return_value_policy::copy, BSSamples::const_iterator,
                                         BSSamples::const_iterator, FockState>(self.begin(), self.end());
            },
            py::keep_alive<0, 1>());

    cls.def("__copy__", [](const BSSamples& self) { return BSSamples(self); })
        .def("__deepcopy__", [](const BSSamples& self, const py::dict&) { return BSSamples(self); })
        .def(
            "__iadd__",
            [](BSSamples& self, const BSSamples& other) -> BSSamples& {
                if (&self == &other) {
                    // `s += s`: appending from the vector being grown would read moved storage.
                    BSSamples copy(other);
                    self.insert(self.end(), copy.begin(), copy.end());
                } else {
                    self.insert(self.end(), other.begin(), other.end());
                }
                return self;
            },
            py::is_operator())
        .def(
            "__iadd__",
            [](BSSamples& self, const py::list& states) -> BSSamples& {
                // Items before a failing one stay appended.
                for (py::handle item : states) self.push_back(item.cast<FockState>());
                return self;
            },
            py::is_operator())
        .def("__str__", &bssamples_text);
    cls.doc() = bssamples_docstring;
}
