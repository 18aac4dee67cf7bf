#pragma once

#include <complex>

#include <Eigen/Core>

/// The complex matrix of the system: dynamic size, row-major, entry (r, c) at position r x cols + c of
/// its storage. As a transfer matrix, entry (r, c) is the amplitude for a photon entering in mode c to
/// leave in mode r.
using Matrix = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
