#include "backend/permanents/minor_capacity_certificate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace Backend {

namespace {

// The certificate below takes its margins with room for the rounding of the sums it is built from: the column and row
// sums of W lie within eta of 1 on the safe side, which keeps every deficit positive, and each computed deficit within
// pad of the true one (the rounding of sums of at most 64 terms is below 64 x 68 x 2^-53, about 5e-13). The check
// leaves room for the rounding of the logarithms.
constexpr double kEta = 1e-10, kPad = 1e-12, kLogSlack = 1e-9;

}  // namespace

// Capacity bound (Gurvits): for any doubly stochastic P on the nonzeros of a square B, cap(B) >= prod_ij (b_ij /
// p_ij)^p_ij, by the weighted AM-GM inequality row by row ((B y)_i = sum_j p_ij b_ij y_j / p_ij >= prod_j (b_ij y_j /
// p_ij)^p_ij, and the y_j cancel over the columns of P).
//
// P for every minor from one balanced matrix: x_i = 1 / R_i (R_i the row sums), c_j = sum_i x_i m_ij, y_j = (1 - eta)
// / c_j, and W = diag(x) M diag(y), whose columns sum to a little under 1 and row i to v_i; each row with v_i near or
// above 1 is divided by s_i = v_i (1 + eta), so that W' = diag(1 / s) W has rows summing to 1 - d_i and columns to
// 1 - k_j, every deficit positive. The minor without row r keeps rows summing to 1 - d_i and columns to 1 - g_j,
// g_j = k_j + W'_rj, both totalling S_r = sum_{i != r} d_i, and P = W'_r + C, C_ij = d_i g_j / S_r, is doubly
// stochastic on the minor's nonzeros (all of them: no entry is 0). With m_ij = s_i W'_ij / (x_i y_j), in nats,
//   ln prod_{i != r} R_i - ln cap(M_r) <= -sum_{i != r} ln s_i + sum_j ln y_j + sum P ln(P / W'),
// and the last sum is S_r + sum W' psi(C / W'), psi(t) = (1 + t) ln(1 + t) - t <= t^2 / 2, so at most
//   S_r + sum_j g_j^2 G_j / (2 S_r^2),   G_j = sum_i d_i^2 / W'_ij
// over every row (row r's term only adds): O(cols^2) for the sums, O(cols) per minor. The deficits, S_r and G_j are
// taken at their largest (S_r in the denominator at its least) within the rounding of their sums.
uint64_t minors_within_capacity(const double* magnitudes, const double* row_sums, std::size_t runtime_cols,
                                uint64_t candidates, double excess_bits) noexcept {
    if (runtime_cols < 2 || runtime_cols >= 64 || candidates == 0) return 0;
    // At most 63 columns; the bound tells the compiler the arrays suffice. Sums over columns go to local arrays, which
    // the compiler knows apart from the entries, and sums along rows run side by side, column by column, so that no
    // addition waits on the one before.
    const std::size_t cols = std::min<std::size_t>(runtime_cols, 63), rows = cols + 1;
    const double* const m = magnitudes;
    double x[64], y[64], v[64], s[64], d[64], t[64], a[64], k[64], g[64];
    for (std::size_t i = 0; i < rows; ++i) x[i] = 1 / row_sums[i];
    for (std::size_t j = 0; j < cols; ++j) y[j] = x[0] * m[j];
    for (std::size_t i = 1; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) y[j] += x[i] * m[i * cols + j];
    for (std::size_t j = 0; j < cols; ++j) y[j] = (1 - kEta) / y[j];
    for (std::size_t i = 0; i < rows; ++i) v[i] = m[i * cols] * y[0];
    for (std::size_t j = 1; j < cols; ++j)
        for (std::size_t i = 0; i < rows; ++i) v[i] += m[i * cols + j] * y[j];
    // W'_ij = t_i m_ij y_j, t_i = x_i / s_i, and d_i^2 / W'_ij = (a_i / m_ij) / y_j, a_i = d_i^2 / t_i.
    double deficits = 0, log_s = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        v[i] *= x[i];
        s[i] = std::max(1.0, v[i] * (1 + kEta));
        d[i] = 1 - v[i] / s[i];
        deficits += d[i];
        t[i] = x[i] / s[i];
        a[i] = (d[i] + kPad) * (d[i] + kPad) / t[i] * (1 + kPad);
        if (s[i] != 1) log_s += std::log(s[i]);
    }
    for (std::size_t j = 0; j < cols; ++j) {
        k[j] = t[0] * m[j];
        g[j] = a[0] / m[j];
    }
    for (std::size_t i = 1; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            k[j] += t[i] * m[i * cols + j];
            g[j] += a[i] / m[i * cols + j];
        }
    // Minor r's quadratic sum_j G_j (K_j + t_r y_j m_rj)^2, K_j = k_j + pad, expanded: A + 2 t_r sum_j alpha_j m_rj +
    // t_r^2 sum_j beta_j m_rj^2, every term positive; the two sums for all rows side by side.
    double alpha[64], beta[64], linear[64], square[64], constant = 0, product = 1;
    for (std::size_t j = 0; j < cols; ++j) {
        k[j] = 1 - y[j] * k[j] + kPad;
        g[j] /= y[j];
        alpha[j] = g[j] * k[j] * y[j];
        beta[j] = g[j] * y[j] * y[j];
        constant += g[j] * k[j] * k[j];
        product *= y[j];
    }
    for (std::size_t i = 0; i < rows; ++i) {
        linear[i] = alpha[0] * m[i * cols];
        square[i] = beta[0] * m[i * cols] * m[i * cols];
    }
    for (std::size_t j = 1; j < cols; ++j)
        for (std::size_t i = 0; i < rows; ++i) {
            const double entry = m[i * cols + j];
            linear[i] += alpha[j] * entry;
            square[i] += beta[j] * entry * entry;
        }
    double log_y = 0;
    if (std::isnormal(product)) {
        log_y = std::log(product);
    } else {
        for (std::size_t j = 0; j < cols; ++j) log_y += std::log(y[j]);
    }
    const double common = log_y - log_s, allowance = excess_bits * std::numbers::ln2 - kLogSlack;
    const double pad = double(rows) * kPad;
    uint64_t proven = 0;
    for (uint64_t left = candidates; left != 0; left &= left - 1) {
        const auto r = std::size_t(std::countr_zero(left));
        const double least_total = deficits - d[r] - pad;
        if (!(least_total > 0)) continue;
        const double quadratic = (constant + 2 * t[r] * linear[r] + t[r] * t[r] * square[r]) * (1 + kPad);
        const double own_row = s[r] == 1 ? 0.0 : std::log(s[r]);
        const double bound = common + own_row + (deficits - d[r] + pad) + quadratic / (2 * least_total * least_total);
        if (bound <= allowance) proven |= uint64_t(1) << r;
    }
    return proven;
}

}  // namespace Backend
