#pragma once

// What the objects of the module's classes cost once a call hands them to Python, for the checks that refuse
// a result before it is built: a list of many such objects takes far more than the C++ values in it.

namespace Python {

/// Bytes one object of the module's classes takes in Python beside the heap block of the C++ value it holds:
/// the Python object, the binding library's holder and its registration, and its slot in the list that
/// returns it. About 262 bytes were measured per FockState in a list of a million; rounded up.
inline constexpr double kResultObjectBytes = 272;

}  // namespace Python
