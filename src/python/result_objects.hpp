#pragma once

// What the objects of the module's classes cost once a call hands them to Python, for the checks that refuse
// a result before it is built: a list of many such objects takes far more than the C++ values in it.

namespace Python {

/// Bytes one object of the module's classes takes in Python beside the heap block of the C++ value it holds:
/// the Python object, the binding library's holder and its registration, and its slot in the list that
/// returns it. About 262 bytes were measured per FockState in a list of a million; rounded up.
inline constexpr double kResultObjectBytes = 272;

/// Bytes a Python float, complex or int (of up to 60 bits) takes: a 32-byte block of the interpreter's
/// small-object allocator (a float's 24 bytes take 32), whose 16 KiB pools hold 510 blocks beside their header
/// and whose 1 MiB arenas, page-aligned, hold 63 whole pools. Measured: 32.6 bytes per float in a list of millions.
inline constexpr double kNumberObjectBytes = (1 << 20) / (63.0 * 510);
inline constexpr double kFloatBytes = kNumberObjectBytes;
inline constexpr double kComplexBytes = kNumberObjectBytes;
inline constexpr double kIntBytes = kNumberObjectBytes;
/// Ints from -5 to 256 are shared objects that the interpreter keeps: a list holds only its slot for them.
inline constexpr int kLargestSharedInt = 256;

}  // namespace Python
