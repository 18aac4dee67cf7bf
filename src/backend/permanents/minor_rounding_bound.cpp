#include "backend/permanents/minor_rounding_bound.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "backend/permanents/bound_arithmetic.hpp"
#include "backend/permanents/minor_bound_with_zeros.hpp"

namespace Backend {

using namespace bound_arithmetic;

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

// Row factors x of Sinkhorn's sweeps over the rows x cols magnitudes `m`, row i aiming at a sum of targets[i] and
// every column at 1, from unit column factors; column_sums[j] = sum_i x_i m_ij for the last x. False when a row is 0.
bool balanced_row_factors(const double* m, std::size_t runtime_cols, const double* targets, unsigned sweeps, double* x,
                          double* column_sums) noexcept {
    // At most 63 columns, as the caller checks; the bound tells the compiler the arrays suffice.
    const std::size_t cols = std::min<std::size_t>(runtime_cols, 63), rows = cols + 1;
    double y[64];
    std::fill(y, y + cols, 1.0);
    for (unsigned sweep = 0;; ++sweep) {
        for (std::size_t i = 0; i < rows; ++i) {
            const double sum = paired_sum(cols, [&](std::size_t j) { return m[i * cols + j] * y[j]; });
            if (!(sum > 0)) return false;
            x[i] = targets[i] / sum;
        }
        std::fill(column_sums, column_sums + cols, 0.0);
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) column_sums[j] += x[i] * m[i * cols + j];
        if (sweep + 1 == sweeps) return true;
        for (std::size_t j = 0; j < cols; ++j) y[j] = 1 / column_sums[j];
    }
}

// The candidates that well_scaled_minors proves once the row factors come from a few of Sinkhorn's sweeps rather
// than the plain row sums it is first given: with all rows alike (`balanced_x`, whose column sums come with it),
// for all candidates at once, then for each one left with its own row's target at a quarter, near the balance of
// that minor alone. The bound holds for any row factors; balanced ones only make it tighter, which pays where zeros
// leave the shared certificate far from its best.
uint64_t proven_by_balance(const double* m, const double* row_sums, std::size_t runtime_cols,
                           const uint64_t* row_columns, const uint64_t* column_rows, const double* balanced_x,
                           const double* balanced_column_sums, uint64_t candidates, double excess_bits) noexcept {
    constexpr double kOwnRowTarget = 0.25;
    // At most 63 columns, as the caller checks; the bound tells the compiler the arrays suffice.
    const std::size_t cols = std::min<std::size_t>(runtime_cols, 63), rows = cols + 1;
    uint64_t proven = well_scaled_minors(m, row_sums, balanced_x, balanced_column_sums, cols, row_columns,
                                         column_rows, candidates, excess_bits);
    double targets[64], x[64], column_sums[64];
    std::fill(targets, targets + rows, 1.0);
    for (uint64_t left = candidates & ~proven; left != 0; left &= left - 1) {
        const int r = std::countr_zero(left);
        targets[r] = kOwnRowTarget;
        if (balanced_row_factors(m, cols, targets, kSweeps, x, column_sums))
            proven |= well_scaled_minors(m, row_sums, x, column_sums, cols, row_columns, column_rows,
                                         uint64_t(1) << r, excess_bits);
        targets[r] = 1.0;
    }
    return proven;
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
    if (cols < 2 || cols >= 64 || candidates == 0) return 0;  // at most 64 rows, as the bit masks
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

    bool zeros = false, bounded_below_one = true;  // the latter: every entry 0 or a normal double below 1
    uint64_t row_columns[64] = {}, column_rows[64] = {};
    for (std::size_t i = 0; i < rows; ++i) {
        double sum = 0;
        for (std::size_t j = 0; j < cols; ++j) {
            const double value = w[i * cols + j] = magnitude(entries[i * cols + j]);
            zeros = zeros || value == 0;
            bounded_below_one = bounded_below_one && (value == 0 || (std::isnormal(value) && value < 1));
            if (value != 0) {
                row_columns[i] |= uint64_t(1) << j;
                column_rows[j] |= uint64_t(1) << i;
            }
            sum += value;
        }
        if (!std::isfinite(sum)) return 0;  // the walk gives inf or nan whatever the scaling
        z[i] = sum;                         // R_i for now
    }
    double row_targets[64], column_sums[64];
    std::fill(row_targets, row_targets + rows, double(cols) / double(rows));
    if (!balanced_row_factors(w, cols, row_targets, kSweeps, x, column_sums)) return candidates;
    if (bounded_below_one) {
        candidates &= ~proven_by_balance(w, z, cols, zeros ? row_columns : nullptr, zeros ? column_rows : nullptr, x,
                                         column_sums, candidates, excess_bits);
        if (candidates == 0) return 0;
    }
    for (std::size_t j = 0; j < cols; ++j) y[j] = 1 / column_sums[j];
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

namespace {

// The shared certificate of well_scaled_minors, for every minor at once, in the units of the minors' bound. W =
// diag(x) M diag(y), y_j = 1 / c_j, has columns summing to 1; a row i whose sum v_i exceeds 1 is divided by v_i
// (s_i = max(1, v_i)), leaving rows that sum to 1 - d_i <= 1 and columns to 1 - k_j <= 1.
struct SharedCertificate {
    double y[64], deficits[64], row_scales[64], z[64];  // z_i = x_i R_i / s_i
    double total = 0;                                    // sum_i d_i
};

// The first stage of well_scaled_minors, which also fills `shared`: one pass over the entries, then O(cols) per minor
// for the quadratic bound of its own. kCols, when not 0, is cols known at compile time, which pays for the smallest
// orders.
template <std::size_t kCols>
uint64_t quadratic_stage(const double* m, const double* row_sums, const double* x, const double* c,
                         std::size_t runtime_cols, uint64_t candidates, double allowance,
                         SharedCertificate& shared) noexcept {
    const std::size_t cols = kCols != 0 ? kCols : runtime_cols, rows = cols + 1;
    double* const y = shared.y;
    double* const deficits = shared.deficits;
    double* const row_scales = shared.row_scales;
    double* const z = shared.z;
    double column_gaps[64], terms[64], inverse_x[64];  // k_j; c_j sum_i d_i^2 s_i / (x_i m_ij), at least
    double largest[64];                                // max_i x_i m_ij
    for (std::size_t j = 0; j < cols; ++j) y[j] = 1 / c[j];
    for (std::size_t i = 0; i < rows; ++i) inverse_x[i] = 1 / x[i];
    double log_y_above = 0;
    for (std::size_t j = 0; j < cols; ++j) {
        log_y_above += y[j] - 1;
        column_gaps[j] = 0;
        terms[j] = 0;
        largest[j] = 0;
    }
    bool any_scaled = false;
    double total = 0, z_above = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double* const row = m + i * cols;
        const double v = x[i] * paired_sum(cols, [&](std::size_t j) { return row[j] * y[j]; });
        row_scales[i] = std::max(1.0, v);
        deficits[i] = std::max(0.0, 1 - v);
        z[i] = x[i] * row_sums[i];
        if (v > 1) {
            z[i] /= v;
            any_scaled = true;
        }
        total += deficits[i];
        z_above += z[i] - 1;
        const double weight = deficits[i] * deficits[i] * row_scales[i] * inverse_x[i];
        for (std::size_t j = 0; j < cols; ++j) largest[j] = std::max(largest[j], x[i] * row[j]);
        for (std::size_t j = 0; j < cols; ++j) terms[j] += weight * reciprocal_above(row[j]);
    }
    for (std::size_t j = 0; j < cols; ++j) terms[j] *= c[j];
    if (any_scaled)
        for (std::size_t i = 0; i < rows; ++i) {
            if (row_scales[i] == 1) continue;
            const double share = x[i] * (1 - 1 / row_scales[i]);
            for (std::size_t j = 0; j < cols; ++j) column_gaps[j] += share * m[i * cols + j] * y[j];
        }
    shared.total = total;
    // Minor r: sum_{i != r} ln z_i <= sum_{i != r} (z_i - 1). One quadratic sum for all minors first, over G_j and
    // S_min; then, for the minors it leaves, each one's own over g_j = k_j + W_rj and S_r.
    const double common = z_above + log_y_above + total;
    double largest_deficit = 0;
    for (uint64_t left = candidates; left != 0; left &= left - 1)
        largest_deficit = std::max(largest_deficit, deficits[std::countr_zero(left)]);
    const double least_total = total - largest_deficit;
    const double shared_quadratic = paired_sum(cols, [&](std::size_t j) {
        const double gap = column_gaps[j] + largest[j] * y[j];
        return gap * gap * terms[j];
    });
    uint64_t fine = 0;
    for (uint64_t left = candidates; left != 0; left &= left - 1) {
        const int r = std::countr_zero(left);
        const double room = allowance - (common - (z[r] - 1) - deficits[r]);
        if (least_total > 0 && shared_quadratic <= room * 2 * least_total * least_total) fine |= uint64_t(1) << r;
    }
    for (uint64_t left = candidates & ~fine; left != 0; left &= left - 1) {
        const int r = std::countr_zero(left);
        const double others = total - deficits[r];  // S_r
        const double* const row = m + std::size_t(r) * cols;
        const double scale = row_scales[r] == 1 ? x[r] : x[r] / row_scales[r];
        const double quadratic = paired_sum(cols, [&](std::size_t j) {
            const double gap = column_gaps[j] + scale * row[j] * y[j];
            return gap * gap * terms[j];
        });
        const double room = allowance - (common - (z[r] - 1) - deficits[r]);  // for the quadratic sum / (2 S_r^2)
        if (others > 0 && quadratic <= room * 2 * others * others) fine |= uint64_t(1) << r;
    }
    return fine;
}

// The second stage, for the candidates the first left: one sum Q for them all over G_j = k_j + max_i W_ij and the
// least S_r, psi bounded per entry, and the logarithms taken; minor r's own -ln z_r <= 1 / z_r - 1.
uint64_t entropy_stage(const double* m, const double* x, std::size_t cols, uint64_t candidates, double allowance,
                       const SharedCertificate& shared) noexcept {
    const std::size_t rows = cols + 1;
    double largest_deficit = 0;
    for (uint64_t left = candidates; left != 0; left &= left - 1)
        largest_deficit = std::max(largest_deficit, shared.deficits[std::countr_zero(left)]);
    const double least_total = shared.total - largest_deficit;  // S_min
    if (!(least_total > 0)) return 0;
    double gaps[64], largest[64];  // k_j / y_j, then G_j / y_j; max_i W_ij / y_j
    for (std::size_t j = 0; j < cols; ++j) gaps[j] = largest[j] = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double* const row = m + i * cols;
        const double scale = x[i] / shared.row_scales[i], share = x[i] - scale;  // share: what dividing took off
        for (std::size_t j = 0; j < cols; ++j) {
            gaps[j] += share * row[j];
            largest[j] = std::max(largest[j], scale * row[j]);
        }
    }
    for (std::size_t j = 0; j < cols; ++j) gaps[j] += largest[j];
    double penalty = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        if (shared.deficits[i] == 0) continue;
        const double scale = x[i] / shared.row_scales[i];  // W_ij = scale m_ij y_j
        const double share = shared.deficits[i] / (least_total * scale);
        const double* const row = m + i * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            const double w = scale * row[j] * shared.y[j], t = share * gaps[j] * reciprocal_above(row[j]);
            penalty += w * std::min(0.5 * t * t, (1 + t) * log_above(1 + t) - t);
        }
    }
    double product = 1;  // of the z_i and y_j, near 1 but for rows or columns far from the others
    for (std::size_t i = 0; i < rows; ++i) product *= shared.z[i];
    for (std::size_t j = 0; j < cols; ++j) product *= shared.y[j];
    const double logs = std::isnormal(product) ? std::log(product)
                                               : (log2_product(shared.z, rows) + log2_product(shared.y, cols)) *
                                                     std::numbers::ln2;
    const double common = logs + shared.total + penalty;
    uint64_t fine = 0;
    for (uint64_t left = candidates; left != 0; left &= left - 1) {
        const int r = std::countr_zero(left);
        if (common + (1 / shared.z[r] - 1) - shared.deficits[r] <= allowance) fine |= uint64_t(1) << r;
    }
    return fine;
}

}  // namespace

// For the minor without row r, P = W_r + C with C_ij = d_i g_j / S_r, g_j = k_j + W_rj and S_r = sum_{i != r} d_i,
// is doubly stochastic, so (the capacity bound of poorly_scaled_minors, in nats)
//   ln prod_{i != r} R_i - ln cap(M_r) <= sum_{i != r} ln z_i + sum_j ln y_j + sum (W + C) ln(1 + C / W),
// and the last sum is S_r + sum W psi(C / W), psi(t) = (1 + t) ln(1 + t) - t, increasing. The first stage takes
// psi(t) <= t^2 / 2: sum_j g_j^2 sum_{i != r} d_i^2 / W_ij / (2 S_r^2), whose inner sums over every row serve all
// minors, with reciprocal_above for 1 / m_ij, and ln u <= u - 1 for the logarithms. That suffices unless some entries
// lie far below the others in their column, as real entries near 0 do. The second stage bounds every minor's C / W
// by a_ij / W_ij, a_ij = d_i G_j / S_min, for one sum for them all, with psi(t) <= min(t^2 / 2, (1 + t)
// log_above(1 + t) - t) per entry, which grows only as t ln t, and takes the logarithms.
uint64_t well_scaled_minors(const double* magnitudes, const double* row_sums, const double* row_factors,
                            const double* column_sums, std::size_t cols, const uint64_t* row_columns,
                            const uint64_t* column_rows, uint64_t candidates, double excess_bits,
                            BoundStages stages) noexcept {
    if (cols < 2 || cols >= 64 || candidates == 0) return 0;
    const double allowance = excess_bits * std::numbers::ln2;
    if (row_columns != nullptr)
        return well_scaled_minors_with_zeros(magnitudes, row_sums, row_factors, column_sums, cols, row_columns,
                                             column_rows, candidates, allowance, stages == BoundStages::all);
    SharedCertificate shared;
    const auto first = [&]<std::size_t kCols>() {
        return quadratic_stage<kCols>(magnitudes, row_sums, row_factors, column_sums, cols, candidates, allowance,
                                      shared);
    };
    uint64_t fine = 0;
    switch (cols) {
        case 2: fine = first.template operator()<2>(); break;
        case 3: fine = first.template operator()<3>(); break;
        case 4: fine = first.template operator()<4>(); break;
        case 5: fine = first.template operator()<5>(); break;
        case 6: fine = first.template operator()<6>(); break;
        case 7: fine = first.template operator()<7>(); break;
        case 8: fine = first.template operator()<8>(); break;
        default: fine = first.template operator()<0>(); break;
    }
    if (fine == candidates) return fine;
    return fine | entropy_stage(magnitudes, row_factors, cols, candidates & ~fine, allowance, shared);
}

template uint64_t poorly_scaled_minors<double>(const double*, std::size_t, uint64_t, double);
template uint64_t poorly_scaled_minors<std::complex<double>>(const std::complex<double>*, std::size_t, uint64_t,
                                                             double);

}  // namespace Backend
