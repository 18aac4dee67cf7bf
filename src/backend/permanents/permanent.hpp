#pragma once

// Exact permanents of square matrices: Glynn's formula on the calling thread, Ryser's formula split
// into contiguous chunks of its Gray-code walk that run as parallel tasks.

#include <Eigen/Core>
#include <complex>
#include <cstdint>
#include <string>

#include "runtime/launch.hpp"

namespace Backend {

/// A read-only row-major view with a run-time row stride (element (i, j) at data()[i * outerStride() + j]).
template <class T>
using MatrixView = Eigen::Ref<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0,
                              Eigen::OuterStride<>>;

// Every exact permanent refuses an order above 63 with std::invalid_argument
// "Matrix order {} is too large for an exact permanent (at most 63)".

/// Exact permanent of a square int64 matrix, always by Ryser's formula, whatever the thread count. Throws
/// std::runtime_error "Input should have size [N,N]" for a non-square matrix, std::invalid_argument "Cannot use
/// Glynn for int" when `ptype` is "glynn", and std::overflow_error when the permanent does not fit a signed
/// 64-bit integer. O(2^N N) per pass on `effective_thread_count()` tasks.
long long permanent_in(MatrixView<int64_t> matrix, const std::string& ptype);

/// Exact permanent of a square real matrix. `ptype` "glynn" (or "" with 1 or 2 configured threads)
/// selects Glynn on the calling thread, O(2^(N-1) N); anything else selects Ryser over the threads,
/// O(2^N N). Throws std::runtime_error "Input should have size [N,N]" for a non-square matrix.
double permanent_fl(MatrixView<double> matrix, const std::string& ptype);

/// As permanent_fl, for a complex matrix.
std::complex<double> permanent_cx(MatrixView<std::complex<double>> matrix, const std::string& ptype);

/// Glynn's formula over the sign vectors whose last sign is +, in Gray-code order, on the calling
/// thread; 1 for an empty matrix. T is double or std::complex<double>. O(2^(N-1) N).
template <class T>
T permanentGlynn(MatrixView<T> matrix);

/// Ryser's formula with Nijenhuis and Wilf's halving (2^(N-1) terms, the same sums as Glynn's walk) split into
/// contiguous chunks of its Gray-code walk, which up to `threads` tasks (never more than the work is worth,
/// down to the calling thread alone) claim one after the other. The chunks follow from N and `threads` alone
/// and their sums are added in chunk order, so the result depends neither on timing nor on `launch`, which
/// only places the chunks (`Launch::tasks`: on up to `threads` tasks, none on the calling thread). 1 for an
/// empty matrix. T is double or std::complex<double>; std::invalid_argument "A is null" for a matrix without
/// data. O(2^(N-1) N); below order 8, Glynn's scalar walk on the calling thread (as permanentGlynn).
template <class T>
T permanentRyser(MatrixView<T> matrix, unsigned threads, Launch launch = Launch::automatic);

/// The Ryser sum over the Gray-code subset indices first <= k < last of the contiguous row-major n x n
/// matrix `matrix`: sum of (-1)^(n - |S_k|) * prod_i sum_{j in S_k} a(i, j). Scalar, one column update
/// per step. T may be an unsigned integer type (arithmetic modulo 2^bits), double or std::complex<double>.
template <class T>
T permanentRyserChunk(const T* matrix, uint64_t first, uint64_t last, uint32_t n);

}  // namespace Backend
