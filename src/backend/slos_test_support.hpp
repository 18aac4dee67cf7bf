#pragma once

// Independent oracles for the exact back-ends: a brute-force permanent over all permutations, the output
// amplitudes it implies, a natural-order enumeration of per-mode counts, and Haar-random unitaries.

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <random>
#include <vector>

#include <Eigen/QR>

#include "backend/matrix.hpp"
#include "states/fock_state.hpp"

namespace slos_test {

using Complex = std::complex<double>;

/// The permanent as the sum over all n! permutations of the products of entries.
inline Complex brute_permanent(const Matrix& a) {
    const int n = static_cast<int>(a.rows());
    std::vector<int> permutation(n);
    std::iota(permutation.begin(), permutation.end(), 0);
    Complex total = 0.0;
    do {
        Complex product = 1.0;
        for (int row = 0; row < n; ++row) product *= a(row, permutation[row]);
        total += product;
    } while (std::next_permutation(permutation.begin(), permutation.end()));
    return total;
}

inline double factorial(int k) { return k <= 1 ? 1.0 : k * factorial(k - 1); }

/// Perm(U_ts) / sqrt(prod s_i! prod t_j!): rows of U repeated by the output counts t, columns by the input counts s.
inline Complex oracle_amplitude(const Matrix& u, const std::vector<int>& input, const std::vector<int>& output) {
    std::vector<int> rows, cols;
    double normalisation = 1.0;
    for (int mode = 0; mode < static_cast<int>(output.size()); ++mode) {
        rows.insert(rows.end(), output[mode], mode);
        normalisation *= factorial(output[mode]);
    }
    for (int mode = 0; mode < static_cast<int>(input.size()); ++mode) {
        cols.insert(cols.end(), input[mode], mode);
        normalisation *= factorial(input[mode]);
    }
    if (rows.size() != cols.size()) return 0.0;
    Matrix sub(rows.size(), cols.size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < cols.size(); ++c) sub(r, c) = u(rows[r], cols[c]);
    return brute_permanent(sub) / std::sqrt(normalisation);
}

/// Every count vector of n photons over m modes in natural order (more photons in earlier modes first).
inline std::vector<std::vector<int>> all_counts(int m, int n) {
    std::vector<std::vector<int>> result;
    std::vector<int> counts(m, 0);
    auto fill = [&](auto&& self, int mode, int left) -> void {
        if (mode == m - 1) {
            counts[mode] = left;
            result.push_back(counts);
            return;
        }
        for (int here = left; here >= 0; --here) {
            counts[mode] = here;
            self(self, mode + 1, left - here);
        }
    };
    if (m == 0) {
        if (n == 0) result.emplace_back();
        return result;
    }
    fill(fill, 0, n);
    return result;
}

/// A Haar-random unitary (QR of a complex Gaussian matrix with the phases of R's diagonal divided out).
inline Matrix haar_unitary(int m, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Matrix gaussian(m, m);
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < m; ++c) gaussian(r, c) = Complex(normal(generator), normal(generator));
    Eigen::HouseholderQR<Matrix> qr(gaussian);
    Matrix q = qr.householderQ();
    const Matrix r = qr.matrixQR();
    for (int c = 0; c < m; ++c) q.col(c) *= r(c, c) / std::abs(r(c, c));
    return q;
}

/// A matrix of independent complex Gaussian entries (not unitary).
inline Matrix gaussian_matrix(int rows, int cols, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Matrix result(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) result(r, c) = Complex(normal(generator), normal(generator));
    return result;
}

/// The m x m discrete Fourier matrix, entries exp(2 pi i r c / m) / sqrt(m).
inline Matrix fourier_matrix(int m) {
    Matrix result(m, m);
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < m; ++c) result(r, c) = std::polar(1.0 / std::sqrt(m), 2.0 * M_PI * r * c / m);
    return result;
}

}  // namespace slos_test
