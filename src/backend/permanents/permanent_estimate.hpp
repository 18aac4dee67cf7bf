#pragma once

// Gurvits' randomised estimate of a permanent with a 99% confidence half-width.

#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "backend/permanents/permanent.hpp"

namespace Backend {

/// (mean, half-width) of n_iter Glynn samples over random +-1 vectors; the half-width is 2.58 standard
/// errors (a 99% interval). `ptype` is not used. Std::runtime_error "Input should have size [N,N]" for a
/// non-square matrix. O(n_iter N^2) over `effective_thread_count()` tasks; n_iter = 0 gives (NaN, NaN).
std::pair<double, double> estimate_permanent_fl(MatrixView<double> matrix, uint32_t n_iter, const std::string& ptype);

/// As estimate_permanent_fl for a complex matrix; the interval bounds the modulus error.
std::pair<std::complex<double>, double> estimate_permanent_cx(MatrixView<std::complex<double>> matrix,
                                                              uint32_t n_iter, const std::string& ptype);

/// The estimate with the iterations shared by computeIterationPerThread over `threads` shares. Each share
/// draws from its own generator seeded by one draw of the calling thread's RNG::rng (in share order), and
/// the shares' sums are added in share order, so equal generator state, n_iter and threads give equal
/// results, wherever the shares run: on as many tasks as the work is worth (the calling thread taking the
/// first ones, alone for a small estimate), or as `launch` forces. T is double or std::complex<double>.
template <class T>
std::pair<T, double> permanentGurvits(MatrixView<T> matrix, uint32_t n_iter, unsigned threads,
                                      Launch launch = Launch::automatic);

/// Iteration share of each task: {total} when total < threads, else `threads` shares of
/// ceil(total / threads), the last ones cut to what remains (never below 0). Threads >= 1.
std::vector<unsigned> computeIterationPerThread(unsigned total, unsigned threads);

}  // namespace Backend
