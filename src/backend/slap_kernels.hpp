#pragma once

#include <bit>
#include <complex>
#include <functional>
#include <vector>

#include "backend/matrix.hpp"
#include "states/fock_state.hpp"

namespace Backend {

// The SLAP coefficients: at a node of the tree of partial output states (d photons placed), one complex
// coefficient per subset S of the n input photons (bit b of S: input photon b, the b-th photon of the input
// state in ascending mode order). Level K holds the subsets of K photons; at a node of degree d only level
// n - d is current. Placing a photon in output mode j recomputes level K from level K + 1:
//     c[S] = (sum over photons d not in S, ascending, of u[d] c[S + 2^d]) / sqrt(k),
// u being row j of the m x n effective matrix and k the photons now in mode j. At a leaf c[0] is the amplitude.

/// The most input photons the coefficients take: the subset index is a signed 32-bit integer.
inline constexpr int max_subset_photons = 30;

/// The coefficient record of one computation: `n` input photons, 2^n coefficients indexed by subset.
struct SlapCoefficients {
    int n = 0;
    std::vector<std::complex<double>> coefficients;
};

/// An unrolled level update: (row of the effective matrix, sqrt of the photons in the mode, coefficients).
using SlapUpdateFunction = std::function<void(const std::complex<double>*, double, std::vector<std::complex<double>>&)>;
/// An unrolled level update without the division, returning the sum of the squared moduli it wrote.
using SlapProbaFunction = std::function<double(const std::complex<double>*, std::vector<std::complex<double>>&)>;

/// The record for one to four photons, with the row of unrolled updates for its photon count (entry K
/// updates level K).
struct SlapKernelCoefficients : SlapCoefficients {
    std::vector<SlapUpdateFunction> kernels;
};

/// 2^n zeros but for the full set, 1 / sqrt(prodnfact) of `input`. std::length_error for more than 30
/// photons (the subset index is a signed 32-bit integer).
SlapCoefficients initSlapCoefficients(const FockState& input);
/// `initSlapCoefficients`, plus row n of `create_update_coeff_function_group()`; for at most four photons.
SlapKernelCoefficients initSlapKernels(const FockState& input);

/// Five rows: row 0 empty, row N (1 to 4) the unrolled updates `update_coefficients_N_K` for K = 0 .. N - 1.
std::vector<std::vector<SlapUpdateFunction>> create_update_coeff_function_group();
/// The same layout over the `update_coefficients_with_proba_N_K` family.
std::vector<std::vector<SlapProbaFunction>> create_update_with_proba_function_group();

/// The level-K update for any photon count, reading row `mode` of the m x n matrix `v` and multiplying by
/// 1 / sqrt(count). O(C(n, K) (n - K)) complex multiply-adds; allocates nothing.
void updateSlapCoefficientsGeneric(SlapCoefficients& coeffs, const Matrix& v, int mode, int K, int count);

/// Unrolled update of level K for N photons: every subset and term fixed at compile time.
void update_coefficients_1_0(const std::complex<double>* u, double s, std::vector<std::complex<double>>& c);
void update_coefficients_2_0(const std::complex<double>* u, double s, std::vector<std::complex<double>>& c);
void update_coefficients_2_1(const std::complex<double>* u, double s, std::vector<std::complex<double>>& c);
void update_coefficients_3_0(const std::complex<double>* u, double s, std::vector<std::complex<double>>& c);
void update_coefficients_3_1(const std::complex<double>* u, double s, std::vector<std::complex<double>>& c);
void update_coefficients_3_2(const std::complex<double>* u, double s, std::vector<std::complex<double>>& c);
void update_coefficients_4_0(const std::complex<double>* u, double s, std::vector<std::complex<double>>& c);
void update_coefficients_4_1(const std::complex<double>* u, double s, std::vector<std::complex<double>>& c);
void update_coefficients_4_2(const std::complex<double>* u, double s, std::vector<std::complex<double>>& c);
void update_coefficients_4_3(const std::complex<double>* u, double s, std::vector<std::complex<double>>& c);

/// As `update_coefficients_N_K` without the division; returns the sum of |c[S]|^2 over the entries written.
double update_coefficients_with_proba_1_0(const std::complex<double>* u, std::vector<std::complex<double>>& c);
double update_coefficients_with_proba_2_0(const std::complex<double>* u, std::vector<std::complex<double>>& c);
double update_coefficients_with_proba_2_1(const std::complex<double>* u, std::vector<std::complex<double>>& c);
double update_coefficients_with_proba_3_0(const std::complex<double>* u, std::vector<std::complex<double>>& c);
double update_coefficients_with_proba_3_1(const std::complex<double>* u, std::vector<std::complex<double>>& c);
double update_coefficients_with_proba_3_2(const std::complex<double>* u, std::vector<std::complex<double>>& c);
double update_coefficients_with_proba_4_0(const std::complex<double>* u, std::vector<std::complex<double>>& c);
double update_coefficients_with_proba_4_1(const std::complex<double>* u, std::vector<std::complex<double>>& c);
double update_coefficients_with_proba_4_2(const std::complex<double>* u, std::vector<std::complex<double>>& c);
double update_coefficients_with_proba_4_3(const std::complex<double>* u, std::vector<std::complex<double>>& c);

/// sqrt(k) for k = 0 .. 256 photons in a mode, read instead of computing a root at every node.
double photonCountRoot(int k) noexcept;

/// The sum over the photons d outside `subset` (ascending d) of row[d] c[subset + 2^d], `full` being the set
/// of all photons: one coefficient of the level below before its division. Multiply-adds written out (the
/// matrices are finite, so the NaN recovery of std::complex's operator* is never needed).
inline std::complex<double> expandSubset(const std::complex<double>* row, const std::complex<double>* c, int subset,
                                         int full) noexcept {
    // Read as plain doubles: loading whole std::complex values here makes the compiler pair two 8-byte
    // stores with one 16-byte load, which stalls store forwarding on every term.
    const double* a = reinterpret_cast<const double*>(row);
    const double* b = reinterpret_cast<const double*>(c);
    double re = 0.0, im = 0.0;
    for (unsigned missing = static_cast<unsigned>(~subset & full); missing != 0; missing &= missing - 1) {
        const int photon = std::countr_zero(missing);
        const int other = 2 * (subset | (1 << photon));
        const double a_re = a[2 * photon], a_im = a[2 * photon + 1];
        const double b_re = b[other], b_im = b[other + 1];
        re += a_re * b_re - a_im * b_im;
        im += a_re * b_im + a_im * b_re;
    }
    return {re, im};
}

/// The level update of the loops of the SLAP back-end and sampler for one to four photons: the unrolled
/// kernels of the record, one call through the kernel table per node.
class SlapKernelUpdate {
public:
    explicit SlapKernelUpdate(const FockState& input) : record(initSlapKernels(input)) {}
    /// Level K from level K + 1 with row `mode` of the m x n matrix `v`, `count` photons now in the mode.
    void operator()(const Matrix& v, int mode, int K, int count) {
        record.kernels[K](v.data() + static_cast<Eigen::Index>(mode) * v.cols(), photonCountRoot(count),
                          record.coefficients);
    }
    std::vector<std::complex<double>>& coefficients() noexcept { return record.coefficients; }
    /// The amplitudes of the leaves below a node of n - 1 photons whose last photon is in `first_mode`, level 1
    /// being current: one per output mode j from `first_mode` to the last, with state[j] + 1 photons in mode
    /// j, into out[0], out[1], ...; the values `operator()` would give at each leaf.
    void leaves(const Matrix& v, int first_mode, const std::vector<int>& state, std::complex<double>* out) const;
    /// Nothing to prepare: `leaves` reads the matrix as it is.
    void prepareLeaves(const Matrix&) {}

private:
    SlapKernelCoefficients record;
};

/// The level update above four photons: `updateSlapCoefficientsGeneric` on its own record.
class SlapGenericUpdate {
public:
    explicit SlapGenericUpdate(const FockState& input) : record(initSlapCoefficients(input)) {}
    void operator()(const Matrix& v, int mode, int K, int count) {
        updateSlapCoefficientsGeneric(record, v, mode, K, count);
    }
    std::vector<std::complex<double>>& coefficients() noexcept { return record.coefficients; }
    /// As `SlapKernelUpdate::leaves`, with the generic update's operations, over the leaves' output modes at
    /// once (vector loops per photon); `v` must be the matrix last given to `prepareLeaves`.
    void leaves(const Matrix& v, int first_mode, const std::vector<int>& state, std::complex<double>* out);
    /// Keeps the m x n matrix of the walk photon by photon (real and imaginary parts apart) for `leaves`.
    void prepareLeaves(const Matrix& v);

private:
    SlapCoefficients record;
    std::vector<double> columns_re, columns_im;  // column b of the matrix at b * m, parts apart
    std::vector<double> sums_re, sums_im;        // the leaves' sums, one per output mode
};

}  // namespace Backend
