// Python face of the result containers: `BSCount`, a count per plain state, and `BSSamples`, an ordered
// list of plain states. Both start from the binding library's bound map and bound vector; the states
// they hand out are always copies, never references into their storage, and their iterators stop with
// RuntimeError when the container changes size under them instead of reading freed memory.

#include <fmt/format.h>
#include <pybind11/stl_bind.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/bindings.hpp"
#include "python/collectable.hpp"
#include "python/container_reading.hpp"
#include "python/iteration.hpp"
#include "python/opaque_types.hpp"

namespace py = pybind11;

namespace {

[[noreturn]] void throw_container_changed() { throw std::runtime_error("container changed during iteration"); }

/// A position in a BSCount that refuses, with RuntimeError "container changed during iteration", to be
/// read or moved once the map has gained or lost entries: the map's own positions dangle after an
/// erasure or a rehash, and a lookup of a missing state inserts it. Only `__delitem__` erases, counting it
/// in the map; an insertion that does not rehash leaves every position valid, so a position taken with the
/// map's erasure count, size and bucket count is valid as long as all three are unchanged. O(1) per step.
class CountPosition {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = BSCount::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    CountPosition(const BSCount& counts, BSCount::const_iterator position)
        : counts_(&counts),
          position_(position),
          size_(counts.size()),
          buckets_(counts.bucket_count()),
          erasures_(counts.erasures) {}

    reference operator*() const {
        _check();
        return *position_;
    }
    CountPosition& operator++() {
        _check();
        ++position_;
        return *this;
    }
    bool operator==(const CountPosition& other) const noexcept { return position_ == other.position_; }

private:
    void _check() const {
        if (counts_->size() != size_ || counts_->bucket_count() != buckets_ || counts_->erasures != erasures_)
            throw_container_changed();
    }

    const BSCount* counts_;
    BSCount::const_iterator position_;
    std::size_t size_, buckets_;
    std::uint64_t erasures_;
};

/// A position in a BSSamples, by index, that refuses to be read once the list has changed size.
class SamplePosition {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FockState;
    using difference_type = std::ptrdiff_t;
    using pointer = const FockState*;
    using reference = const FockState&;

    SamplePosition(const BSSamples& samples, std::size_t index)
        : samples_(&samples), index_(index), size_(samples.size()) {}

    reference operator*() const {
        if (samples_->size() != size_) throw_container_changed();
        return (*samples_)[index_];
    }
    SamplePosition& operator++() noexcept {
        ++index_;
        return *this;
    }
    bool operator==(const SamplePosition& other) const noexcept { return index_ == other.index_; }

private:
    const BSSamples* samples_;
    std::size_t index_, size_;
};

/// Python iterators over the keys, values or items of `counts`, from its first entry. A key is handed out
/// as a copy, never as a reference into the map, so that a key changed in place from Python
/// (`state *= other`) cannot rewrite a key inside the hash table.
auto count_keys(const BSCount& counts) {
    return Python::collected_iterator([&] {
        return Python::iterate(CountPosition(counts, counts.begin()), CountPosition(counts, counts.end()),
                               [](const CountPosition& position) { return (*position).first; });
    });
}
auto count_values(const BSCount& counts) {
    return Python::collected_iterator([&] {
        return Python::iterate(CountPosition(counts, counts.begin()), CountPosition(counts, counts.end()),
                               [](const CountPosition& position) { return (*position).second; });
    });
}
auto count_items(const BSCount& counts) {
    return Python::collected_iterator([&] {
        return Python::iterate(CountPosition(counts, counts.begin()), CountPosition(counts, counts.end()));
    });
}

/// A Python iterator over copies of the states of `samples`; it ends after as many states as the list held
/// when it began.
auto sample_states(const BSSamples& samples) {
    return Python::collected_iterator(
        [&] { return Python::iterate(SamplePosition(samples, 0), SamplePosition(samples, samples.size())); });
}

}  // namespace

// The views that `keys`, `values` and `items` of the bound map return iterate through `CountPosition`.
template <>
struct pybind11::detail::KeysViewImpl<BSCount> : public pybind11::detail::keys_view {
    explicit KeysViewImpl(BSCount& counts) : map(counts) {}
    size_t len() override { return map.size(); }
    iterator iter() override { return count_keys(map); }
    bool contains(const handle& key) override {
        try {
            return map.find(key.cast<FockState>()) != map.end();
        } catch (const cast_error&) {
            return false;
        }
    }
    BSCount& map;
};

template <>
struct pybind11::detail::ValuesViewImpl<BSCount> : public pybind11::detail::values_view {
    explicit ValuesViewImpl(BSCount& counts) : map(counts) {}
    size_t len() override { return map.size(); }
    iterator iter() override { return count_values(map); }
    BSCount& map;
};

template <>
struct pybind11::detail::ItemsViewImpl<BSCount> : public pybind11::detail::items_view {
    explicit ItemsViewImpl(BSCount& counts) : map(counts) {}
    size_t len() override { return map.size(); }
    iterator iter() override { return count_items(map); }
    BSCount& map;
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

/// The positions a slice selects in a list of `size` elements, as Python computes them.
struct SliceRange {
    py::ssize_t start, step, length;

    SliceRange(const py::slice& slice, std::size_t size) {
        py::ssize_t stop = 0;
        if (!slice.compute(static_cast<py::ssize_t>(size), &start, &stop, &step, &length))
            throw py::error_already_set();
    }
    /// The position of the i-th selected element.
    std::size_t at(py::ssize_t i) const { return static_cast<std::size_t>(start + i * step); }
};

/// `samples[slice] = values` with the semantics of a Python list: a slice of step 1 is replaced by all of
/// `values`, whatever their number; an extended slice takes exactly as many values as it selects
/// (ValueError otherwise). `values` may be `samples` itself. On an error nothing has changed.
void assign_slice(BSSamples& samples, const py::slice& slice, const BSSamples& values) {
    const SliceRange range(slice, samples.size());
    if (range.step == 1) {
        const auto first = samples.begin() + range.start;
        BSSamples result;
        result.reserve(samples.size() - static_cast<std::size_t>(range.length) + values.size());
        result.insert(result.end(), samples.begin(), first);
        result.insert(result.end(), values.begin(), values.end());
        result.insert(result.end(), first + range.length, samples.end());
        samples.swap(result);
        return;
    }
    if (values.size() != static_cast<std::size_t>(range.length))
        throw py::value_error(fmt::format("attempt to assign sequence of size {} to extended slice of size {}",
                                          values.size(), range.length));
    const BSSamples copy = &values == &samples ? values : BSSamples();  // `s[::-1] = s` reads the old order
    const BSSamples& source = &values == &samples ? copy : values;
    for (py::ssize_t i = 0; i < range.length; ++i) samples[range.at(i)] = source[static_cast<std::size_t>(i)];
}

/// `del samples[slice]`: removes exactly the elements a Python list would, in one pass that keeps the
/// order of the others, for any step.
void delete_slice(BSSamples& samples, const py::slice& slice) {
    SliceRange range(slice, samples.size());
    if (range.length == 0) return;
    if (range.step < 0) {  // the same positions, walked upwards
        range.start += range.step * (range.length - 1);
        range.step = -range.step;
    }
    std::size_t kept = range.at(0);
    py::ssize_t removed = 0;
    for (std::size_t read = kept; read < samples.size(); ++read) {
        if (removed < range.length && read == range.at(removed)) {
            ++removed;
            continue;
        }
        if (kept != read) samples[kept] = std::move(samples[read]);
        ++kept;
    }
    samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(kept), samples.end());
}

/// `samples[index]` with Python's negative indices; IndexError outside the list.
std::size_t list_position(const BSSamples& samples, py::ssize_t index) {
    const auto size = static_cast<py::ssize_t>(samples.size());
    if (index < 0) index += size;
    if (index < 0 || index >= size) throw py::index_error();
    return static_cast<std::size_t>(index);
}

/// Appends `other`, which may be `samples` itself.
void append_all(BSSamples& samples, const BSSamples& other) {
    if (&samples == &other) {
        // `s += s`, `s.extend(s)`: appending from the vector being grown would read moved storage.
        const BSSamples copy(other);
        samples.insert(samples.end(), copy.begin(), copy.end());
    } else {
        samples.insert(samples.end(), other.begin(), other.end());
    }
}

/// Empties the attribute `name` of `cls` so that the next definition of `name` starts a new overload
/// chain in the attribute's place (its position in the class's attribute order is kept).
void replace_next(py::handle cls, const char* name) { cls.attr(name) = py::none(); }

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

constexpr const char* view_docstrings[][2] = {
    {"KeysView", "A view of the keys of a BSCount: its states."},
    {"ValuesView", "A view of the values of a BSCount: its counts."},
    {"ItemsView", "A view of the items of a BSCount: (state, count) pairs."},
};

/// Defines `name` again in its place, as the bound map defines it (a `View` over the map that keeps the map
/// alive), with a docstring.
template <class View, class Impl>
void redefine_view(py::class_<BSCount, py::smart_holder>& cls, const char* name, const char* doc) {
    replace_next(cls, name);
    cls.def(
        name, [](BSCount& self) -> std::unique_ptr<View> { return std::make_unique<Impl>(self); },
        py::keep_alive<0, 1>(), doc);
}

}  // namespace

void declare_BSCount(py::module_& m) { py::bind_map<BSCount, py::smart_holder>(m, "BSCount"); }

void declare_BSSamples(py::module_& m) { py::bind_vector<BSSamples, py::smart_holder>(m, "BSSamples"); }

void bind_BSCount(py::module_& m) {
    auto cls = class_at_step<BSCount>(m);
    // The views of the bound map come with it, right after it.
    for (const auto& [name, doc] : view_docstrings) {
        if (!py::hasattr(m, name)) continue;  // registered already by another module of the process
        place_at_step(m, name);
        Python::collect_kept_alive(m.attr(name));  // a view keeps its BSCount alive; none exists yet
        m.attr(name).attr("__doc__") = doc;
    }
    // The map's own views, again with docstrings.
    redefine_view<py::detail::keys_view, py::detail::KeysViewImpl<BSCount>>(cls, "keys",
                                                                            "A view of the states counted");
    redefine_view<py::detail::values_view, py::detail::ValuesViewImpl<BSCount>>(cls, "values", "A view of the counts");
    redefine_view<py::detail::items_view, py::detail::ItemsViewImpl<BSCount>>(cls, "items",
                                                                              "A view of the (state, count) pairs");
    cls.def(py::init([](const BSCount& other) { return BSCount(other); }), py::arg("bscount"))
        .def("__copy__", [](const BSCount& self) { return BSCount(self); })
        .def("__deepcopy__", [](const BSCount& self, const py::dict&) { return BSCount(self); })
        .def(py::init([](const py::dict& entries) {
                 BSCount counts;
                 for (Python::DictWalk walk(entries); const auto entry = walk.next();) {
                     // The count is read first, so a bad count is reported before a bad key.
                     const auto count = entry->second.cast<unsigned long>();
                     counts[entry->first.cast<FockState>()] = count;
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
    replace_next(cls, "__iter__");
    cls.def("__iter__", &count_keys, py::keep_alive<0, 1>());
    replace_next(cls, "__delitem__");
    cls.def("__delitem__", [](BSCount& self, const FockState& state) {
        const auto found = self.find(state);
        if (found == self.end()) {
            py::set_error(PyExc_KeyError, py::detail::format_message_key_error(state));
            throw py::error_already_set();
        }
        ++self.erasures;  // the positions of iterators over this map may dangle now
        self.erase(found);
    });
    // A lookup never raises KeyError: a missing state is inserted with the count 0.
    py::delattr(cls, "__getitem__");
    cls.def("__getitem__", [](BSCount& self, const FockState& state) { return self[state]; });
}

void bind_BSSamples(py::module_& m) {
    auto cls = class_at_step<BSSamples>(m);

    // `remove` of a missing state says so as a Python list does; the bound vector's raises an empty ValueError.
    replace_next(cls, "remove");
    cls.def(
        "remove",
        [](BSSamples& self, const FockState& x) {
            const auto found = std::find(self.begin(), self.end(), x);
            if (found == self.end()) throw py::value_error("list.remove(x): x not in list");
            self.erase(found);
        },
        py::arg("x"), "Remove the first item from the list whose value is x. It is an error if there is no such item.");

    // The bound vector's extend, slice, deletion and iteration members are replaced in place, in their
    // order: they read references into its storage that dangle once it grows or shrinks, delete the
    // wrong elements for a negative step, and refuse to resize on a slice assignment.
    replace_next(cls, "extend");
    cls.def("extend", &append_all, py::arg("L"), "Extend the list by appending all the items in the given list")
        .def(
            "extend",
            [](BSSamples& self, const py::iterable& states) {
                // Read everything first: an iterator over this list stops as soon as it grows.
                BSSamples appended;
                appended.reserve(py::len_hint(states));
                for (py::handle item : states) appended.push_back(item.cast<FockState>());
                append_all(self, appended);
            },
            py::arg("L"), "Extend the list by appending all the items in the given list");
    replace_next(cls, "__setitem__");
    cls.def("__setitem__", [](BSSamples& self, py::ssize_t index,
                              const FockState& state) { self[list_position(self, index)] = state; })
        .def("__setitem__", &assign_slice, "Assign list elements using a slice object");
    replace_next(cls, "__delitem__");
    cls.def(
           "__delitem__",
           [](BSSamples& self, py::ssize_t index) {
               self.erase(self.begin() + static_cast<std::ptrdiff_t>(list_position(self, index)));
           },
           "Delete the list elements at index ``i``")
        .def("__delitem__", &delete_slice, "Delete list elements using a slice object");
    // States read from a BSSamples are copies.
    replace_next(cls, "__getitem__");
    cls.def(
           "__getitem__",
           [](const BSSamples& self, const py::slice& slice) {
               const SliceRange range(slice, self.size());
               BSSamples selected;
               selected.reserve(static_cast<std::size_t>(range.length));
               for (py::ssize_t i = 0; i < range.length; ++i) selected.push_back(self[range.at(i)]);
               return selected;
           },
           py::arg("s"), "Retrieve list elements using a slice object")
        .def("__getitem__", [](const BSSamples& self, py::ssize_t index) { return self[list_position(self, index)]; });
    replace_next(cls, "__iter__");
    cls.def("__iter__", &sample_states, py::keep_alive<0, 1>());

    cls.def("__copy__", [](const BSSamples& self) { return BSSamples(self); })
        .def("__deepcopy__", [](const BSSamples& self, const py::dict&) { return BSSamples(self); })
        .def(
            "__iadd__",
            [](BSSamples& self, const BSSamples& other) -> BSSamples& {
                append_all(self, other);
                return self;
            },
            py::is_operator())
        .def(
            "__iadd__",
            [](BSSamples& self, const py::list& states) -> BSSamples& {
                // Items read before a failing one, or before the list changes size, stay appended.
                for (Python::ListWalk walk(states); const auto item = walk.next();)
                    self.push_back(item->cast<FockState>());
                return self;
            },
            py::is_operator())
        .def("__str__", &bssamples_text);
    // A list of states reads as a nested sequence to numpy: `np.float64(1) + samples` would add to an array
    // of photon counts. Opting out of numpy's ufuncs makes such an operation a TypeError.
    cls.attr("__array_ufunc__") = py::none();
    cls.doc() = bssamples_docstring;
}
