#pragma once

// The iterators that `keys`, `values`, `items` and `__iter__` of the keyed containers (the distribution
// classes, BSCount) and `__iter__` of BSSamples return. They hand out copies of the stored values, never
// references into the container, so a key object changed in place from Python (`state *= other`) cannot
// rewrite a key inside a map. They keep their container alive and never touch a stale position: a map
// iterator looks the next key up again at each step and a sequence iterator reads by index, and both
// refuse to go on, with RuntimeError, once the container has changed size (or a map been rehashed)
// since the iterator began, as Python code may change it between two steps.

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

namespace entry_iteration {

namespace py = pybind11;

enum class Yield { keys, values, items };

[[noreturn]] inline void throw_container_changed() { throw std::runtime_error("container changed during iteration"); }

/// Registers `Iterator` (with its `next`) as the class "Iterator" of `scope`, iterating over `what`.
template <typename Iterator>
void bind_iterator_class(py::handle scope, const char* what, const char* item) {
    py::classh<Iterator>(
        scope, "Iterator",
        fmt::format("Iterator over {}; RuntimeError once the container changes size during the iteration.", what)
            .c_str())
        .def(
            "__iter__", [](py::object self) { return self; }, "The iterator itself.")
        .def("__next__", &Iterator::next, fmt::format("The next {}; StopIteration after the last one.", item).c_str());
}

/// Iterator over the (key, value) entries of a `Map` held by a Python object. `Owner` is the wrapped
/// container type; it only keeps the iterator types of different classes apart.
template <typename Owner, typename Map>
class EntryIterator {
public:
    using Key = typename Map::key_type;

    EntryIterator(py::object owner, const Map& map, Yield yield)
        : owner_(std::move(owner)), map_(&map), yield_(yield), size_(map.size()), buckets_(map.bucket_count()) {
        if (!map.empty()) next_key_ = map.begin()->first;
    }

    /// The next entry as a key, a value or a (key, value) tuple; py::stop_iteration after the last one.
    py::object next() {
        if (!next_key_) throw py::stop_iteration();
        if (map_->size() != size_ || map_->bucket_count() != buckets_) _changed();
        const auto it = map_->find(*next_key_);
        if (it == map_->end()) _changed();
        const typename Map::mapped_type value = it->second;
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
                return py::cast(value);
            case Yield::items:
                break;
        }
        return py::make_tuple(std::move(key), value);
    }

    /// Registers the iterator class as the attribute "Iterator" of `scope` (the container's class).
    static void bind(py::handle scope) {
        bind_iterator_class<EntryIterator>(scope, "the entries of the container", "entry");
    }

private:
    [[noreturn]] void _changed() {
        next_key_.reset();
        throw_container_changed();
    }

    py::object owner_;  // keeps the container alive
    const Map* map_;
    Yield yield_;
    std::size_t size_;
    std::size_t buckets_;
    std::optional<Key> next_key_;  // a copy of the key of the next entry, none at the end
};

/// Iterator over the elements of a `Vector` held by a Python object, by index; each element is copied.
template <typename Owner, typename Vector>
class SequenceIterator {
public:
    SequenceIterator(py::object owner, const Vector& vector)
        : owner_(std::move(owner)), vector_(&vector), size_(vector.size()) {}

    /// A copy of the next element; py::stop_iteration after the last one, and ever after.
    py::object next() {
        if (next_ >= size_) {
            next_ = size_ = 0;
            throw py::stop_iteration();
        }
        if (vector_->size() != size_) {
            next_ = size_ = 0;
            throw_container_changed();
        }
        return py::cast(typename Vector::value_type((*vector_)[next_++]));
    }

    /// Registers the iterator class as the attribute "Iterator" of `scope` (the container's class).
    static void bind(py::handle scope) {
        bind_iterator_class<SequenceIterator>(scope, "copies of the elements of the list", "element");
    }

private:
    py::object owner_;  // keeps the container alive
    const Vector* vector_;
    std::size_t size_;
    std::size_t next_ = 0;
};

}  // namespace entry_iteration
