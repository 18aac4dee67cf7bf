#pragma once

// Read before anything else in every source of the module (CMake passes it with -include).
//
// The binding library asserts, in the function through which it fails, that no Python error is pending.
// When it cannot allocate a result's list, dict or tuple, Python's MemoryError is pending there, and with
// assertions on (the module is built with them) the assertion would abort the interpreter instead of
// letting that MemoryError reach the caller. So the library's common header, which defines that function,
// is read once with assertions off; every header read after it has them again.
#ifdef NDEBUG
#include <pybind11/detail/common.h>
#else
#define NDEBUG
#include <pybind11/detail/common.h>
#undef NDEBUG
#include <cassert>  // assert() defined again, now active
#endif
