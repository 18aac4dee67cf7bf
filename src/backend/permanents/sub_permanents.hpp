#pragma once

// Permanents of all row-deleted minors of an (N + 1) x N matrix in one pass of Glynn's formula.

#include <Eigen/Core>
#include <complex>

#include "backend/permanents/permanent.hpp"
#include "runtime/interrupt.hpp"

namespace Backend {

/// out[r] = per(M without row r) for r = 0 .. N, where M is the contiguous row-major (N + 1) x N matrix
/// at `matrix`; out receives N + 1 values. T is double, std::complex<double> or std::complex<float>.
/// One Gray-code pass over the 2^(N-1) sign vectors whose last sign is +, O(2^N N) in all; no state, so
/// any number of threads may call it at once. When N >= 2, `poll` is polled before the pass and after every
/// step: KeyboardInterruptException "Process interrupted by user." once its run is stopped.
/// N above 63 throws std::invalid_argument "Matrix order {} is too large for an exact permanent (at most 63)".
template <class T>
void computeMinorPermanents(const T* matrix, unsigned int N, T* out, InterruptSignalHandler::Poll poll = {});

/// The N + 1 row-deleted permanents of a real (N + 1) x N matrix, each about as accurate as the permanent of its
/// minor: one walk over a copy scaled by powers of two, and a walk of its own for a minor whose own scaling would
/// round it more than 16 times better. Finding those costs O(N^2) when a capacity certificate clears every minor at
/// once (nearly every matrix without zeros), and O(N^2) more for each minor it leaves: up to O(N^3), as with zeros.
/// std::runtime_error "Input should have size [N+1,N]" for any other shape.
/// Polls the calling thread's run, as computeMinorPermanents polls its own (a Ctrl-C stops it inside an
/// interruptible computation).
Eigen::VectorXd sub_permanents_fl(MatrixView<double> matrix);

/// As sub_permanents_fl, for a complex matrix.
Eigen::VectorXcd sub_permanents_cx(MatrixView<std::complex<double>> matrix);

}  // namespace Backend
