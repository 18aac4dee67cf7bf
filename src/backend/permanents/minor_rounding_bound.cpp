#include "backend/permanents/minor_rounding_bound.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace Backend {

namespace {

// Sinkhorn sweeps towards the balanced matrix W: two leave dense matrices close enough for the bound to be tight,
// and the bound holds after any number.
constexpr unsigned kSweeps = 2;

// The largest part magnitude, the size the walks' roundings go by.
template <class T>
double magnitude(const T& value) noexcept {
    return std::max(std::abs(std::real(value)), std::abs(std::imag(value)));
}

// Scratch memory kept by each thread from one matrix to the next.
struct Workspace {
    std::vector<double> balanced;  // W, rows x cols
    std::vector<double> row_values, row_deficits, row_factors, column_values;
};

Workspace& workspace() {
    thread_local Workspace space;
    return space;
}

// log2 of the product of the `count` positive values, which may lie far outside the range of double together:
// one logarithm, and the exponents split off only where the plain product leaves the normal range.
double log2_product(const double* values, std::size_t count, double log2_so_far = 0) noexcept {
    double product = 1;
    for (std::size_t k = 0; k < count; ++k) product *= values[k];
    if (product >= std::numeric_limits<double>::min() && product <= std::numeric_limits<double>::max())
        return log2_so_far + std::log2(product);
    product = 1;
    int exponent = 0;
    for (std::size_t k = 0; k < count; ++k) {
        int part = 0;
        product = std::frexp(product * values[k], &part);
        exponent += part;
    }
    return log2_so_far + exponent + std::log2(product);
}

// sum_{i != skipped, j} (W_ij + C_ij) ln(1 + C_ij / W_ij) with C_ij = deficits[i] W_skipped,j / total: infinite
// where C puts weight on a zero of W.
double exact_penalty(const double* w, const double* deficits, std::size_t rows, std::size_t cols,
                     std::size_t skipped, double total) noexcept {
    const double* const removed = w + skipped * cols;
    double penalty = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        if (i == skipped || deficits[i] == 0) continue;
        const double share = deficits[i] / total;
        for (std::size_t j = 0; j < cols; ++j) {
            const double added = share * removed[j], kept = w[i * cols + j];
            if (added == 0) continue;
            if (kept == 0) return std::numeric_limits<double>::infinity();
            penalty += (kept + added) * std::log1p(added / kept);
        }
    }
    return penalty;
}

}  // namespace

// Capacity bound: for any doubly stochastic P on the support of a square B, cap(B) >= prod_ij (b_ij / p_ij)^p_ij
// (weighted AM-GM, row by row). Here B = W_r, the minor of W = diag(x) |A| diag(y), whose columns sum to 1 and whose
// rows sum to w_i <= 1 after a few sweeps of Sinkhorn's balancing. P = W_r + C, C_ij = (1 - w_i) W_rj / w_r for the
// rows i != r, puts back the column weights that row r took and fills every row to 1. Then, z_i = x_i R_i,
//   log2 prod_{i != r} R_i - log2 cap(|A_r|) <= log2 (prod_i z_i prod_j y_j) - log2 z_r + penalty / ln 2,
// penalty = sum (W + C) ln(1 + C / W) <= sum (C + C^2 / W) = w_r + (sum_j W_rj^2 G_j - (1 - w_r)^2 w_r) / w_r^2,
// G_j = sum_i (1 - w_i)^2 / W_ij: O(cols) per minor, and ln z_r >= 1 - 1 / z_r spares a logarithm. The exact penalty
// comes in only where that cheaper form exceeds the allowance (near-zero entries), and zeros always take it.
template <class T>
uint64_t poorly_scaled_minors(const T* entries, std::size_t cols, uint64_t candidates, double excess_bits) {
    if (cols < 2 || cols >= 64) return 0;  // at most 64 rows, as the bit masks
    const std::size_t rows = cols + 1;
    Workspace& space = workspace();
    space.balanced.resize(rows * cols);
    space.row_values.resize(rows);
    space.row_deficits.resize(rows);
    space.row_factors.resize(rows);
    space.column_values.resize(cols);
    double* const w = space.balanced.data();
    double* const z = space.row_values.data();
    double* const deficits = space.row_deficits.data();
    double* const x = space.row_factors.data();
    double* const y = space.column_values.data();

    bool zeros = false;
    for (std::size_t i = 0; i < rows; ++i) {
        double sum = 0;
        for (std::size_t j = 0; j < cols; ++j) {
            const double value = w[i * cols + j] = magnitude(entries[i * cols + j]);
            zeros = zeros || value == 0;
            sum += value;
        }
        if (!std::isfinite(sum)) return 0;  // the walk gives inf or nan whatever the scaling
        z[i] = sum;                         // R_i for now
    }
    const double row_target = double(cols) / double(rows);
    std::fill(y, y + cols, 1.0);
    for (unsigned sweep = 0; sweep < kSweeps; ++sweep) {
        for (std::size_t i = 0; i < rows; ++i) {
            double sum = 0;
            for (std::size_t j = 0; j < cols; ++j) sum += w[i * cols + j] * y[j];
            if (!(sum > 0)) return candidates;
            x[i] = row_target / sum;
        }
        std::fill(y, y + cols, 0.0);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) y[j] += x[i] * w[i * cols + j];
        for (std::size_t j = 0; j < cols; ++j) y[j] = 1 / y[j];
    }
    for (std::size_t i = 0; i < rows; ++i) {
        double sum = 0;
        for (std::size_t j = 0; j < cols; ++j) sum += w[i * cols + j] *= x[i] * y[j];
        deficits[i] = 1 - sum;
        if (!(deficits[i] >= 0 && sum > 0)) return candidates;  // not balanced enough to bound anything
        z[i] *= x[i];
    }
    const double log_total = log2_product(z, rows, log2_product(y, cols));

    // G_j over every row; each minor takes its own row's term out.
    double* const g = y;  // the column factors are no longer needed
    if (!zeros) {
        std::fill(g, g + cols, 0.0);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) g[j] += deficits[i] * deficits[i] / w[i * cols + j];
    }
    uint64_t poor = 0;
    for (uint64_t left = candidates; left != 0; left &= left - 1) {
        const std::size_t r = std::size_t(std::countr_zero(left));
        const double* const removed = w + r * cols;
        const double total = 1 - deficits[r];
        const double allowance = (excess_bits - log_total) * std::numbers::ln2 + (1 - 1 / z[r]);
        if (!zeros) {
            double squares = 0;
            for (std::size_t j = 0; j < cols; ++j) squares += removed[j] * removed[j] * g[j];
            const double quadratic = squares - deficits[r] * deficits[r] * total;
            if (total + quadratic / (total * total) <= allowance) continue;
        }
        if (exact_penalty(w, deficits, rows, cols, r, total) > allowance) poor |= uint64_t(1) << r;
    }
    return poor;
}

template uint64_t poorly_scaled_minors<double>(const double*, std::size_t, uint64_t, double);
template uint64_t poorly_scaled_minors<std::complex<double>>(const std::complex<double>*, std::size_t, uint64_t,
                                                             double);

}  // namespace Backend
