#pragma once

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

private:
    SlapCoefficients record;
};

}  // namespace Backend
