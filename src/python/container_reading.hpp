#pragma once

// Reading the items of Python dicts and lists whose conversion may run Python code.
//
// Converting an item can run Python code: a value's `__float__` or `__index__`, a key's `__index__` or
// attribute lookup, and through them any other thread. That code may change, empty or refill the container
// being read. An item read as a borrowed reference may then be freed while it is still being converted (or
// while a reference into it, such as a key's C++ value, waits for its value's conversion), and a position in
// the container may point into storage that has moved. So the module reads these containers as Python's own
// loops over a dict do: each item is held by a strong reference while it is converted, and a container whose
// size changes while it is read stops the read with RuntimeError "dictionary changed size during iteration"
// (for a list, "list changed size during iteration"), at the next step or at the end. A dict whose keys change
// at the same size stops the read with RuntimeError "dictionary keys changed during iteration" once it yields
// more entries than it held when the read began, where Python's own loop stops.
//
// Conversions to std::vector and std::list arguments go through Python's iterator protocol instead, which
// holds each item while it is converted and reads a list as it is at each step, as Python's own loops do.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <utility>

namespace Python {

/// A walk over the (key, value) pairs of a dict in its iteration order, each pair held by strong references
/// until the next step. Each step, and the end, throws std::runtime_error "dictionary changed size during
/// iteration" when the dict's size differs from its size when the walk began; a step that finds a pair after
/// as many pairs as the dict then held throws std::runtime_error "dictionary keys changed during iteration"
/// (keys removed and others added meanwhile). O(1) per step.
class DictWalk {
public:
    explicit DictWalk(pybind11::handle dict) : dict_(dict), size_(PyDict_GET_SIZE(dict.ptr())), pairs_left_(size_) {}

    /// The next pair; none after the last one.
    std::optional<std::pair<pybind11::object, pybind11::object>> next() {
        if (PyDict_GET_SIZE(dict_.ptr()) != size_) throw std::runtime_error("dictionary changed size during iteration");
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        if (!PyDict_Next(dict_.ptr(), &position_, &key, &value)) return std::nullopt;
        if (pairs_left_ == 0) throw std::runtime_error("dictionary keys changed during iteration");
        --pairs_left_;
        return std::pair(pybind11::reinterpret_borrow<pybind11::object>(key),
                         pybind11::reinterpret_borrow<pybind11::object>(value));
    }

private:
    pybind11::handle dict_;  // kept alive by the caller
    Py_ssize_t size_;
    Py_ssize_t pairs_left_;  // pairs the dict held when the walk began that are not yet yielded
    Py_ssize_t position_ = 0;
};

/// A walk over the items of a list in order, each item held by a strong reference until the next step.
/// Each step, and the end, throws std::runtime_error "list changed size during iteration" when the list's
/// size differs from its size when the walk began. O(1) per step.
class ListWalk {
public:
    explicit ListWalk(pybind11::handle list) : list_(list), size_(PyList_GET_SIZE(list.ptr())) {}

    /// The next item; none after the last one.
    std::optional<pybind11::object> next() {
        if (PyList_GET_SIZE(list_.ptr()) != size_) throw std::runtime_error("list changed size during iteration");
        if (index_ == size_) return std::nullopt;
        return pybind11::reinterpret_borrow<pybind11::object>(PyList_GET_ITEM(list_.ptr(), index_++));
    }

private:
    pybind11::handle list_;  // kept alive by the caller
    Py_ssize_t size_;
    Py_ssize_t index_ = 0;
};

/// An argument converted from a Python mapping to the map type `Map` (a std::map or std::unordered_map).
/// It accepts what the binding library's own conversion of `Map` accepts, under the same type name: a
/// dict in both passes, any other mapping with `items()` in the converting pass. The entries are read with
/// a `DictWalk`, in the dict's iteration order, each key converted and copied before its value is
/// converted; when two keys convert to equal map keys, the first one wins.
template <class Map>
struct MapArgument {
    Map value;
};

}  // namespace Python

namespace pybind11::detail {

template <class Map>
struct type_caster<Python::MapArgument<Map>> {
    using Key = typename Map::key_type;
    using Value = typename Map::mapped_type;
    using map_conv = make_caster<Map>;
    using key_conv = make_caster<Key>;
    using value_conv = make_caster<Value>;

    PYBIND11_TYPE_CASTER(Python::MapArgument<Map>, map_conv::name);

    bool load(handle source, bool convert) {
        if (!object_is_convertible_to_std_map(source, convert)) return false;
        if (PyDict_Check(source.ptr())) return load_entries(source, convert);
        if (!convert) return false;
        // Another mapping: its items, through a dict of them as `dict(mapping.items())` makes it.
        const auto items = reinterpret_steal<object>(PyMapping_Items(source.ptr()));
        if (!items) throw error_already_set();
        const dict entries(reinterpret_borrow<iterable>(items));
        return load_entries(entries, convert);
    }

    static handle cast(const Python::MapArgument<Map>& source, return_value_policy policy, handle parent) {
        return map_conv::cast(source.value, policy, parent);
    }

private:
    bool load_entries(handle entries, bool convert) {
        Map converted;
        if constexpr (requires(Map& map) { map.reserve(1); })
            converted.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(entries.ptr())));
        for (Python::DictWalk walk(entries); const auto entry = walk.next();) {
            key_conv key_caster;
            if (!key_caster.load(entry->first, convert)) return false;
            // A copy of the key, taken before the value's conversion runs any Python code.
            Key key(cast_op<Key&&>(std::move(key_caster)));
            value_conv value_caster;
            if (!value_caster.load(entry->second, convert)) return false;
            converted.emplace(std::move(key), cast_op<Value&&>(std::move(value_caster)));
        }
        value.value = std::move(converted);
        return true;
    }
};

}  // namespace pybind11::detail
