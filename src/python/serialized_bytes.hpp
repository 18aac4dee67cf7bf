#pragma once

// An argument that carries a serialized protobuf document (a circuit, a detector description). It is read
// exactly as a `std::string` argument is (bytes and bytearray as they stand, a str as its UTF-8 encoding),
// but the signature that the binding library writes names it `bytes`: the documents are binary, and a
// caller that builds them with generated message classes gets bytes from `SerializeToString()`.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace lumenwarp_python {

/// The bytes of one serialized document.
struct SerializedBytes {
    std::string value;
};

}  // namespace lumenwarp_python

namespace pybind11::detail {

template <>
struct type_caster<lumenwarp_python::SerializedBytes> {
    PYBIND11_TYPE_CASTER(lumenwarp_python::SerializedBytes, const_name("bytes"));

    bool load(handle source, bool convert) {
        make_caster<std::string> text;
        if (!text.load(source, convert)) return false;
        value.value = cast_op<std::string&&>(std::move(text));
        return true;
    }
};

}  // namespace pybind11::detail
