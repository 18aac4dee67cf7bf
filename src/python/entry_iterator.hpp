#pragma once

// The iterators that `keys`, `values`, `items` and `__iter__` of the keyed distribution classes return.
// They hand out copies of the stored keys, never references into the hash map, so a key object changed
// in place from Python (`state *= other`) cannot rewrite a key inside the map. They keep their container
// alive and never touch a stale map position: each step looks the next key up again and refuses to go
// on, with RuntimeError, once the container has changed size or been rehashed since the iterator began.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

#include "python/collectable.hpp"
#include "python/iteration.hpp"

namespace entry_iteration {

namespace py = pybind11;

enum class Yield { keys, values, items };

/// Iterator over the (key, probability) entries of a `Map` held by a Python object. `Owner` is the
/// wrapped container type; it only keeps the iterator types of different classes apart.
template <typename Owner, typename Map>
class EntryIterator {
public:
    using Key = typename Map::key_type;

    EntryIterator(py::object owner, const Map& map, Yield yield)
        : owner_(std::move(owner)), map_(&map), yield_(yield), size_(map.size()), buckets_(map.bucket_count()) {
        if (!map.empty()) next_key_ = map.begin()->first;
    }

    /// An iterator over `map`, held by `owner`, the wrapped object of a Python method call: its Python
    /// object, found among the registered instances, is the one kept alive.
    EntryIterator(const Owner& owner, const Map& map, Yield yield)
        : EntryIterator(py::cast(&owner, py::return_value_policy::reference), map, yield) {}

    /// The next entry as a key, a float or a (key, float) tuple; none after the last one.
    std::optional<py::object> next() {
        if (!next_key_) return std::nullopt;
        if (map_->size() != size_ || map_->bucket_count() != buckets_) _changed();
        const auto it = map_->find(*next_key_);
        if (it == map_->end()) _changed();
        const double value = it->second;
        Key key = std::move(*next_key_);
        const auto following = std::next(it);
        if (following == map_->end())
            next_key_.reset();
        else
            next_key_ = following->first;
        switch (yield_) {
            case Yield::keys:
                return py::cast(std::move(key));
            case Yield::values:
                return py::float_(value);
            case Yield::items:
                break;
        }
        return py::make_tuple(std::move(key), value);
    }

    /// For Python's garbage collector: visits the container; 0 or what `visit` returned.
    int traverse(visitproc visit, void* arg) const noexcept {
        Py_VISIT(owner_.ptr());
        return 0;
    }

    /// Ends the iteration and drops the container: the iterator then stops at once.
    void release_owner() noexcept {
        next_key_.reset();
        owner_ = py::object();
    }

    /// Registers the iterator class as the attribute "Iterator" of `scope` (the container's class).
    static void bind(py::handle scope) {
        py::classh<EntryIterator> cls(scope, "Iterator", Python::collectable<EntryIterator>());
        Python::def_iteration(cls);
        cls.doc() =
            "Iterator over the entries of a distribution, in the distribution's own order: it yields its "
            "keys, its\nvalues or (key, value) tuples, and stops with RuntimeError when the distribution "
            "changes size meanwhile.";
    }

private:
    [[noreturn]] void _changed() {
        next_key_.reset();
        throw std::runtime_error("container changed during iteration");
    }

    py::object owner_;  // keeps the container alive; none once released
    const Map* map_;
    Yield yield_;
    std::size_t size_;
    std::size_t buckets_;
    std::optional<Key> next_key_;  // a copy of the key of the next entry, none at the end
};

}  // namespace entry_iteration

/// An entry iterator holds the container it walks.
template <typename Owner, typename Map>
struct Python::HeldReferences<entry_iteration::EntryIterator<Owner, Map>> {
    static int traverse(const entry_iteration::EntryIterator<Owner, Map>& iterator, visitproc visit,
                        void* arg) noexcept {
        return iterator.traverse(visit, arg);
    }
    static void clear(entry_iteration::EntryIterator<Owner, Map>& iterator) noexcept { iterator.release_owner(); }
};
