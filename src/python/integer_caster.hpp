#pragma once

// The conversion of Python objects to the C++ integer types, for every binding source of the module.
//
// The binding library's own integer conversion, in its converting pass, passes any object that
// Python regards as a number through int(): a numpy float32 of 2.7 becomes 2 and a numpy complex 1j
// becomes 0 (with only a warning), so an exponent or a count silently means something else. Here an
// integer parameter takes a Python int (bool included) or an object with __index__ (the numpy
// integers, a 0-d integer array), in both passes, and nothing else: a float, a complex, a Decimal or a
// string matches no overload (TypeError). A value outside the target type's range matches no overload
// either, as before.
//
// An exception that the object's own `__index__` raises (a KeyboardInterrupt of a signal handler that ran
// there) comes out of the call; only a refusal (TypeError, OverflowError) leaves the value to the next overload
// (python/scalar_casters.hpp).
//
// These are full specialisations of the library's caster: every source that converts integers must see
// them before its first conversion, so this header is included by python/bindings.hpp and
// python/opaque_types.hpp, which every binding source includes. It includes the module's casters of the other
// numbers (python/scalar_casters.hpp), which every such source must see alike.

#include <pybind11/pybind11.h>

#include <limits>
#include <type_traits>

#include "python/scalar_casters.hpp"

namespace lumenwarp_python {

/// Reads a Python int, or an object with __index__, into the integer type T when it fits.
template <typename T>
class StrictIntegerCaster {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);

public:
    bool load(pybind11::handle source, bool /*convert*/) {
        PyObject* object = source.ptr();
        if (!object || PyFloat_Check(object)) return false;
        if (!PyLong_Check(object) && !PyIndex_Check(object)) return false;
        const auto integer = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(object));
        if (!integer) return refuse_conversion();
        if constexpr (std::is_signed_v<T>) {
            int overflow = 0;
            const long long read = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
            if (overflow != 0) return false;
            if (read == -1 && PyErr_Occurred()) return refuse_conversion();
            if (read < std::numeric_limits<T>::min() || read > std::numeric_limits<T>::max()) return false;
            value = static_cast<T>(read);
        } else {
            // A negative value or one beyond the range is an OverflowError: refused.
            const unsigned long long read = PyLong_AsUnsignedLongLong(integer.ptr());
            if (read == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return refuse_conversion();
            if (read > std::numeric_limits<T>::max()) return false;
            value = static_cast<T>(read);
        }
        return true;
    }

    static pybind11::handle cast(T source, pybind11::return_value_policy, pybind11::handle) {
        if constexpr (std::is_signed_v<T>)
            return PyLong_FromLongLong(static_cast<long long>(source));
        else
            return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(source));
    }

    PYBIND11_TYPE_CASTER(T, pybind11::detail::io_name("typing.SupportsInt | typing.SupportsIndex", "int"));
};

}  // namespace lumenwarp_python

namespace pybind11::detail {

#define LUMENWARP_STRICT_INTEGER_CASTER(type) \
    template <>                               \
    class type_caster<type> : public lumenwarp_python::StrictIntegerCaster<type> {};

LUMENWARP_STRICT_INTEGER_CASTER(signed char)
LUMENWARP_STRICT_INTEGER_CASTER(unsigned char)
LUMENWARP_STRICT_INTEGER_CASTER(short)
LUMENWARP_STRICT_INTEGER_CASTER(unsigned short)
LUMENWARP_STRICT_INTEGER_CASTER(int)
LUMENWARP_STRICT_INTEGER_CASTER(unsigned int)
LUMENWARP_STRICT_INTEGER_CASTER(long)
LUMENWARP_STRICT_INTEGER_CASTER(unsigned long)
LUMENWARP_STRICT_INTEGER_CASTER(long long)
LUMENWARP_STRICT_INTEGER_CASTER(unsigned long long)

#undef LUMENWARP_STRICT_INTEGER_CASTER

}  // namespace pybind11::detail
