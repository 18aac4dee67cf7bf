#pragma once

// The iterator classes of the module.
//
// Python asks an iterator for its next item through the iteration slot of its type (`for` loops, list(),
// next(), unpacking), and an iterator that answers "no item, no error" there has ended. The binding library's
// iterators answer through `__next__` by throwing a C++ exception that its exception translators turn into
// StopIteration, which costs as much as dozens of steps. So every iterator class of the module fills the slot
// with a function of its own that ends without raising: the end of a walk costs what one step costs.
// `__next__` stays, for explicit calls, and raises StopIteration at the end as Python's own iterators do.
//
// The value of each iterator class is a walk: a C++ object whose `next()` returns the next item in a
// std::optional, empty once the walk is over and on every call after that.

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cxxabi.h>

#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "python/collectable.hpp"
#include "python/surface_rules.hpp"

namespace Python {

namespace detail {

/// The iteration slot of a class whose values are `Walk`s: the next item as a new reference; null without an
/// error at the end; null with the Python error when the step or the item's conversion fails. The unwind by
/// which the interpreter's exit ends a thread passes, should Python code that gives the lock up run inside a
/// step (interpreter_lock.hpp).
template <class Walk>
PyObject* next_item(PyObject* self) {
    Walk* walk = constructed_value<Walk>(self);
    if (walk == nullptr) return refuse_uninitialised(self);
    try {
        auto item = walk->next();
        if (!item) return nullptr;
        using Item = typename decltype(item)::value_type;
        const pybind11::handle converted = pybind11::detail::make_caster<Item>::cast(
            std::move(*item), pybind11::return_value_policy::move, pybind11::handle());
        if (!converted) throw pybind11::error_already_set();
        return converted.ptr();
    } catch (pybind11::error_already_set& error) {
        error.restore();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        pybind11::detail::try_translate_exceptions();  // the module's translators, as for any call
    }
    return nullptr;
}

}  // namespace detail

/// Makes `cls`, whose values are walks, an iterator class: iter() and `__iter__` return the iterator itself,
/// and the iteration slot and `__next__` yield the items of `Walk::next()` as new objects; at the end the
/// slot returns no item without raising and `__next__` raises StopIteration. `options` (such as `pos_only`) go
/// to both members. Call once, on a class of which no object exists yet.
template <class Walk, class... Options>
void def_iteration(pybind11::classh<Walk>& cls, const Options&... options) {
    cls.def("__iter__", [](Walk& self) -> Walk& { return self; }, options...)
        .def(
            "__next__",
            [](Walk& self) {
                auto item = self.next();
                if (!item) throw pybind11::stop_iteration();
                return std::move(*item);
            },
            options...);
    // Defining the two members gave the class Python's generic slots, which call them; these replace them.
    // iter() of an iterator, which every loop over one calls first, then returns it as Python's own do.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_iter = &PyObject_SelfIter;
    type->tp_iternext = &detail::next_item<Walk>;
    PyType_Modified(type);
}

/// Reads a copy of the element at a position.
struct CopyAt {
    template <class Position>
    auto operator()(const Position& position) const {
        return std::decay_t<decltype(*position)>(*position);
    }
};

/// Walks the positions from a first one up to a last one, yielding `read(position)` at each. The position
/// moves on when the next item is asked for, not right after an item is handed out: what a move reads (a
/// source walk reads its threshold when it moves to a new class of events) is read as late as possible.
/// Once the last position is reached it never moves again.
template <class Position, class Sentinel, class Read = CopyAt>
class RangeWalk {
public:
    using Item = std::decay_t<std::invoke_result_t<const Read&, const Position&>>;

    RangeWalk(Position first, Sentinel last, Read read)
        : position_(std::move(first)), last_(std::move(last)), read_(std::move(read)) {}

    /// The item at the next position; none at the last one and on every call after that.
    std::optional<Item> next() {
        if (first_or_done_)
            first_or_done_ = false;
        else
            ++position_;
        if (position_ == last_) {
            first_or_done_ = true;
            return std::nullopt;
        }
        return read_(position_);
    }

private:
    Position position_;
    Sentinel last_;
    Read read_;
    bool first_or_done_ = true;  // set before the first step and after the end: the next call does not advance
};

/// A new Python iterator over the positions from `first` to `last`, yielding a new object made from
/// `read(position)` at each. Its class, named "iterator" as the binding library names its own and local to
/// the module, is created at the first use of this walk type; the surface rules apply to it.
template <class Position, class Sentinel, class Read = CopyAt>
pybind11::typing::Iterator<typename RangeWalk<Position, Sentinel, Read>::Item> iterate(Position first, Sentinel last,
                                                                                      Read read = {}) {
    using Walk = RangeWalk<Position, Sentinel, Read>;
    if (!pybind11::detail::get_type_info(typeid(Walk), false)) {
        pybind11::classh<Walk> cls(pybind11::handle(), "iterator", pybind11::module_local());
        def_iteration(cls, pybind11::pos_only());
        apply_surface_rules(cls);
    }
    return pybind11::reinterpret_steal<pybind11::typing::Iterator<typename Walk::Item>>(
        pybind11::cast(Walk(std::move(first), std::move(last), std::move(read))).release());
}

}  // namespace Python
