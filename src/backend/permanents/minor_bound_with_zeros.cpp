#include "backend/permanents/minor_bound_with_zeros.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "backend/permanents/bound_arithmetic.hpp"

namespace Backend {

namespace {

using namespace bound_arithmetic;

// The connected parts of the nonzero pattern (rows and columns linked by nonzero entries), the zeros within each part
// (zero_cols[i]: the columns of row i's part where row i is 0) and the hubs: rows nonzero in every column of their
// part, columns nonzero in every row of theirs. Of a tall matrix whose minors are not all 0, one part has a row more
// than columns and holds every minor that can be nonzero; the others are square.
struct SupportParts {
    std::size_t count = 0;
    uint64_t rows[64], cols[64];  // of each part
    uint64_t zero_cols[64];       // of each row
    uint64_t hub_rows = 0, hub_cols = 0;
    uint64_t dense_parts = 0;     // bit k set when part k has no zeros
    uint8_t part_of_row[64], part_of_col[64];
};

void find_parts(const uint64_t* row_columns, const uint64_t* column_rows, std::size_t rows,
                SupportParts& parts) noexcept {
    for (uint64_t left = rows == 64 ? ~uint64_t(0) : (uint64_t(1) << rows) - 1; left != 0; ++parts.count) {
        uint64_t part_rows = left & -left, part_cols = 0, grown = part_rows;
        while (grown != 0) {  // the rows reached last bring their columns, and those their rows
            uint64_t new_cols = 0, new_rows = 0;
            for (uint64_t bits = grown; bits != 0; bits &= bits - 1) new_cols |= row_columns[std::countr_zero(bits)];
            new_cols &= ~part_cols;
            part_cols |= new_cols;
            for (uint64_t bits = new_cols; bits != 0; bits &= bits - 1)
                new_rows |= column_rows[std::countr_zero(bits)];
            grown = new_rows & ~part_rows;
            part_rows |= grown;
        }
        parts.rows[parts.count] = part_rows;
        parts.cols[parts.count] = part_cols;
        bool dense = true;
        for (uint64_t bits = part_rows; bits != 0; bits &= bits - 1) {
            const int i = std::countr_zero(bits);
            parts.part_of_row[i] = uint8_t(parts.count);
            parts.zero_cols[i] = part_cols & ~row_columns[i];
            if (parts.zero_cols[i] == 0) parts.hub_rows |= uint64_t(1) << i;
            dense = dense && parts.zero_cols[i] == 0;
        }
        if (dense) parts.dense_parts |= uint64_t(1) << parts.count;
        for (uint64_t bits = part_cols; bits != 0; bits &= bits - 1)
            parts.part_of_col[std::countr_zero(bits)] = uint8_t(parts.count);
        for (uint64_t bits = part_cols; bits != 0; bits &= bits - 1)
            if ((column_rows[std::countr_zero(bits)] & part_rows) == part_rows) parts.hub_cols |= bits & -bits;
        left &= ~part_rows;
    }
}

// Per column j, over the rows of its part (upper bounds): a[j] = sum_{i in A} d_i^2 / W_ij over the hub rows A,
// b[j] = sum_{i not in A, W_ij > 0} d_i^2 / W_ij, peak[j] = max_{i in A} d_i / W_ij. The peaks come in only where
// the C below turns negative, which takes many zeros, and are summed only then.
struct ColumnSums {
    double a[64], b[64], peak[64];
    bool peaks_ready = false;
};

// One part as the sums over its columns take it: 0/1 weights for its hub columns (G) and its other columns (H), and
// Zd_j, the sum of d_i over its rows i that are 0 in column j.
struct PartColumns {
    double hub[64], other[64], zero_deficits[64];
    double hub_deficits = 0, deficits = 0;  // d_A and S over all its rows
    int zero_rows[64];                      // its rows with zeros and d_i > 0
    std::size_t zero_row_count = 0;
};

void describe_part(const SupportParts& parts, std::size_t part, const double* deficits, std::size_t cols,
                   PartColumns& out) noexcept {
    const uint64_t part_cols = parts.cols[part];
    out.hub_deficits = out.deficits = 0;
    out.zero_row_count = 0;
    for (std::size_t j = 0; j < cols; ++j) {
        const bool inside = part_cols >> j & 1, hub = parts.hub_cols >> j & 1;
        out.hub[j] = inside && hub ? 1.0 : 0.0;
        out.other[j] = inside && !hub ? 1.0 : 0.0;
        out.zero_deficits[j] = 0;
    }
    for (uint64_t bits = parts.rows[part]; bits != 0; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        out.deficits += deficits[i];
        if (parts.hub_rows >> i & 1) out.hub_deficits += deficits[i];
        if (parts.zero_cols[i] == 0 || deficits[i] == 0) continue;
        out.zero_rows[out.zero_row_count++] = i;
        for (uint64_t zeros = parts.zero_cols[i]; zeros != 0; zeros &= zeros - 1)
            out.zero_deficits[std::countr_zero(zeros)] += deficits[i];
    }
}

// Within one part of margins d_i (rows) and g_j (columns), C = d g^T / S off the zeros, S = sum d_i = sum g_j, with
// the weight it would put on the zeros sent round through the hubs instead: row i's Zg_i = sum of g_j over its zeros
// goes to the hub columns G in proportion to g_j, column j's Zd_j = sum of d_i over its zeros comes from the hub rows
// A in proportion to d_i, and A x G gives back their total Z = sum_i d_i Zg_i. So C_ij = d_i g_j phi_ij / S with
//   phi = 1 - gamma on A x G, 1 + alpha_i on the other rows x G, 1 + beta_j on A x the other columns, 1 elsewhere
// (0 on the zeros): alpha_i = Zg_i / g_G, beta_j = Zd_j / d_A, gamma = Z / (d_A g_G). Its rows sum to d_i and its
// columns to g_j; without zeros it is d g^T / S. Where gamma > 1 it is negative on A x G, and W + C must stay >= 0.
struct Reroute {
    double total = 0;    // S
    double alpha = 0;    // the largest alpha_i of the rows with d_i > 0
    double gamma = 0;
    double hub_gaps = 0;  // g_G
    bool exists = true;  // false when weight has no hub to go round
    bool needs_peaks = false;  // when whether W + C stays >= 0 takes ColumnSums' peaks, not summed yet
};

// The penalty sum W psi(C / W) of the part's Reroute, by psi(t) <= t^2 / 2 for t >= 0 and psi(t) <= t^2 for t >= -1,
// from the sums over its columns of g_j^2 times a_j or b_j (G: hub_a, hub_b; H: other_a with (1 + beta_j)^2,
// other_b); infinity when there is no such C.
struct PenaltySums {
    double hub_gaps = 0, zero_weight = 0;  // g_G, Z
    double hub_a = 0, hub_b = 0, other_a = 0, other_b = 0;
    double steepest = 0;  // max over G of g_j peak_j
    bool steepest_known = false;
    double largest_row_zeros = 0;  // max_i Zg_i
};

double rerouted_penalty(const PenaltySums& sums, double hub_deficits, double total, Reroute& route) noexcept {
    route = Reroute{};
    route.total = total;
    route.hub_gaps = sums.hub_gaps;
    if (!(total > 0)) return 0;  // no C at all
    if (sums.zero_weight > 0) {
        if (!(hub_deficits > 0 && sums.hub_gaps > 0)) {
            route.exists = false;
            return std::numeric_limits<double>::infinity();
        }
        route.alpha = sums.largest_row_zeros / sums.hub_gaps;
        route.gamma = sums.zero_weight / (hub_deficits * sums.hub_gaps);
    }
    const double hub_phi = 1 - route.gamma, other_phi = 1 + route.alpha;
    // Where hub_phi < 0, t = hub_phi d_i g_j / (S W_ij) >= -1 keeps W + C >= 0, and psi(t) <= t^2, twice the bound.
    if (hub_phi < 0 && (!sums.steepest_known || -hub_phi * sums.steepest > total)) {
        route.needs_peaks = !sums.steepest_known;  // else C exists, but this bound does not hold for it
        return std::numeric_limits<double>::infinity();
    }
    const double hub_weight = hub_phi < 0 ? 2 * hub_phi * hub_phi : hub_phi * hub_phi;
    const double quadratic =
        hub_weight * sums.hub_a + other_phi * other_phi * sums.hub_b + sums.other_a + sums.other_b;
    return quadratic / (2 * total * total);
}

// The part's penalty for the minor without row `skipped` (-1 for a part without it), whose row, scaled by
// `removed_scale`, adds to the part's column gaps k_j: g_j = k_j + W_rj, which lands in minor_gaps, and
// beta_j in minor_beta. O(cols + zeros).
double part_penalty(const PartColumns& part, const SupportParts& parts, const double* deficits, const double* gaps,
                    const double* y, const double* removed_row, double removed_scale, int skipped,
                    const ColumnSums& sums, std::size_t cols, Reroute& route, double* minor_gaps,
                    double* minor_beta) noexcept {
    const double removed = skipped >= 0 ? deficits[skipped] : 0;
    const double hub_deficits = part.hub_deficits - (skipped >= 0 && (parts.hub_rows >> skipped & 1) ? removed : 0);
    const double to_beta = hub_deficits > 0 ? 1 / hub_deficits : 0;
    PenaltySums totals;
    totals.steepest_known = sums.peaks_ready;
    for (std::size_t j = 0; j < cols; ++j) {
        const double g = removed_row != nullptr ? gaps[j] + removed_scale * removed_row[j] * y[j] : gaps[j];
        const double own_zero = removed_row != nullptr && removed_row[j] == 0 ? removed : 0;
        const double zero_deficits = part.zero_deficits[j] - part.other[j] * own_zero;  // Zd_j of the minor
        const double beta = zero_deficits * to_beta, squared = g * g;
        minor_gaps[j] = g;
        minor_beta[j] = beta;
        totals.hub_gaps += part.hub[j] * g;
        totals.zero_weight += g * zero_deficits;
        totals.hub_a += part.hub[j] * squared * sums.a[j];
        totals.hub_b += part.hub[j] * squared * sums.b[j];
        totals.other_a += part.other[j] * squared * (1 + beta) * (1 + beta) * sums.a[j];
        totals.other_b += part.other[j] * squared * sums.b[j];
        totals.steepest = std::max(totals.steepest, part.hub[j] * g * sums.peak[j]);
    }
    for (std::size_t k = 0; k < part.zero_row_count; ++k) {
        const int i = part.zero_rows[k];
        if (i == skipped) continue;
        double row_zeros = 0;
        for (uint64_t zeros = parts.zero_cols[i]; zeros != 0; zeros &= zeros - 1)
            row_zeros += minor_gaps[std::countr_zero(zeros)];
        totals.largest_row_zeros = std::max(totals.largest_row_zeros, row_zeros);
    }
    return rerouted_penalty(totals, hub_deficits, part.deficits - removed, route);
}

// What the bound takes from the entries, in one pass over them: W = diag(x / s) M diag(y) as well_scaled_minors
// forms it, d_i, z_i = x_i R_i / s_i, the column gaps k_j, max_i W_ij, the ColumnSums but their peaks, sum_i d_i,
// sum_i (z_i - 1) and sum_j (y_j - 1).
struct SupportPass {
    double y[64], inverse_x[64], deficits[64], row_scales[64], z[64], gaps[64], largest[64];
    ColumnSums sums;
    double total = 0, z_above = 0, log_y_above = 0;
};

// kCols, when not 0, is cols known at compile time, which pays for the smallest orders. One sum per entry as a rule:
// reciprocal_above(0) is a finite 2^1023, which only rows with zeros need to mask.
template <std::size_t kCols>
void support_pass(const double* m, const double* row_sums, const double* x, const double* c, std::size_t runtime_cols,
                  const uint64_t* row_columns, uint64_t hub_rows, SupportPass& pass) noexcept {
    // At most 63 columns, as well_scaled_minors checks; the bound tells the compiler the arrays suffice.
    const std::size_t cols = std::min<std::size_t>(kCols != 0 ? kCols : runtime_cols, 63), rows = cols + 1;
    const uint64_t all_columns = (uint64_t(1) << cols) - 1;
    // Local arrays, which the compiler knows apart from the entries, for the sums; copied out at the end.
    double y[64], a[64], b[64], largest[64];
    double log_y_above = 0, total = 0, z_above = 0;
    for (std::size_t i = 0; i < rows; ++i) pass.inverse_x[i] = 1 / x[i];  // the divisions up front
    for (std::size_t j = 0; j < cols; ++j) {
        y[j] = 1 / c[j];
        pass.gaps[j] = a[j] = b[j] = largest[j] = pass.sums.peak[j] = 0;
        log_y_above += y[j] - 1;
    }
    bool any_scaled = false;
    for (std::size_t i = 0; i < rows; ++i) {
        const double* const row = m + i * cols;
        // A row at most half full, as in matrices of blocks, goes over its nonzeros alone.
        const bool sparse = 2 * std::size_t(std::popcount(row_columns[i])) <= cols;
        double row_sum = 0;
        if (sparse) {
            for (uint64_t bits = row_columns[i]; bits != 0; bits &= bits - 1)
                row_sum += row[std::countr_zero(bits)] * y[std::countr_zero(bits)];
        } else {
            row_sum = paired_sum(cols, [&](std::size_t j) { return row[j] * y[j]; });
        }
        const double v = x[i] * row_sum;
        const double deficit = std::max(0.0, 1 - v);
        double scale = x[i];  // W_ij = scale m_ij y_j
        if (v > 1) {
            scale /= v;
            any_scaled = true;
        }
        pass.row_scales[i] = std::max(1.0, v);
        pass.deficits[i] = deficit;
        pass.z[i] = scale * row_sums[i];
        total += deficit;
        z_above += pass.z[i] - 1;
        // d_i^2 / W_ij = weight c_j / m_ij, the factor c_j coming in at the end.
        const double weight = deficit * deficit * pass.inverse_x[i];
        double* const sums = hub_rows >> i & 1 ? a : b;
        if (sparse) {
            for (uint64_t bits = row_columns[i]; bits != 0; bits &= bits - 1) {
                const int j = std::countr_zero(bits);
                largest[j] = std::max(largest[j], scale * row[j]);
                sums[j] += weight * reciprocal_above(row[j]);
            }
            continue;
        }
        for (std::size_t j = 0; j < cols; ++j) largest[j] = std::max(largest[j], scale * row[j]);
        if (weight == 0) continue;
        if (row_columns[i] == all_columns) {
            for (std::size_t j = 0; j < cols; ++j) sums[j] += weight * reciprocal_above(row[j]);
        } else {
            for (std::size_t j = 0; j < cols; ++j) sums[j] += row[j] > 0 ? weight * reciprocal_above(row[j]) : 0;
        }
    }
    if (any_scaled)  // what dividing rows by s_i took off each column
        for (std::size_t i = 0; i < rows; ++i) {
            if (pass.row_scales[i] == 1) continue;
            const double share = x[i] - x[i] / pass.row_scales[i];
            for (std::size_t j = 0; j < cols; ++j) pass.gaps[j] += share * m[i * cols + j] * y[j];
        }
    for (std::size_t j = 0; j < cols; ++j) {
        pass.y[j] = y[j];
        pass.sums.a[j] = a[j] * c[j];
        pass.sums.b[j] = b[j] * c[j];
        pass.largest[j] = largest[j] * y[j];
    }
    pass.total = total;
    pass.z_above = z_above;
    pass.log_y_above = log_y_above;
}

// The ColumnSums' peaks, max over the hub rows of d_i / W_ij = d_i c_j / (x_i m_ij): one more pass over those rows.
void sum_peaks(const double* m, const double* c, std::size_t cols, uint64_t hub_rows, SupportPass& pass) noexcept {
    double* const peak = pass.sums.peak;
    for (uint64_t bits = hub_rows; bits != 0; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        const double* const row = m + std::size_t(i) * cols;
        const double factor = pass.deficits[i] * pass.inverse_x[i];
        if (factor == 0) continue;
        for (std::size_t j = 0; j < cols; ++j)
            peak[j] = std::max(peak[j], row[j] > 0 ? factor * reciprocal_above(row[j]) : 0);
    }
    for (std::size_t j = 0; j < cols; ++j) peak[j] *= c[j];
    pass.sums.peaks_ready = true;
}

// sum W psi(C / W) over the part's entries for its Reroute `route` (of margins d_i and minor_gaps, beta_j in
// minor_beta, the part's row `skipped` left out, or -1), entry by entry: psi(t) <= min(t^2 / 2, (1 + t)
// log_above(1 + t) - t) for t >= 0 and t^2 for t >= -1; infinity where W + C could turn negative. O(rows x cols).
double entropy_penalty(const PartColumns& part, uint64_t part_rows, const SupportParts& parts, const SupportPass& pass,
                       const double* m, const double* x, const double* c, std::size_t cols, int skipped,
                       const double* minor_gaps, const double* minor_beta, const Reroute& route) noexcept {
    if (!(route.total > 0)) return 0;
    double hub_phi[64], other_factor[64];  // phi on a hub row, and g_j c_j / S for each column of the part
    for (std::size_t j = 0; j < cols; ++j) {
        hub_phi[j] = part.hub[j] * (1 - route.gamma) + part.other[j] * (1 + minor_beta[j]);
        other_factor[j] = minor_gaps[j] * c[j] / route.total;
    }
    double penalty = 0;
    for (uint64_t bits = part_rows; bits != 0; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        const double deficit = pass.deficits[i];
        if (i == skipped || deficit == 0) continue;
        const double* const row = m + std::size_t(i) * cols;
        const double scale = x[i] / pass.row_scales[i], per_row = deficit / scale;  // W_ij = scale m_ij y_j
        const bool hub = parts.hub_rows >> i & 1;
        double alpha = 0;  // Zg_i / g_G
        for (uint64_t zeros = parts.zero_cols[i]; zeros != 0; zeros &= zeros - 1)
            alpha += minor_gaps[std::countr_zero(zeros)];
        if (alpha > 0) alpha /= route.hub_gaps;
        for (std::size_t j = 0; j < cols; ++j) {
            if (!(row[j] > 0)) continue;
            const double phi = hub ? hub_phi[j] : part.hub[j] * (1 + alpha) + part.other[j];
            const double t = phi * other_factor[j] * per_row * reciprocal_above(row[j]);  // |t| at most
            if (t < -1) return std::numeric_limits<double>::infinity();
            const double bound = t < 0 ? t * t : std::min(0.5 * t * t, (1 + t) * log_above(1 + t) - t);
            penalty += scale * row[j] * pass.y[j] * bound;
        }
    }
    return penalty;
}

}  // namespace

// The W of well_scaled_minors' first stage, and in every part the C of Reroute, in the order of cost: psi(t) <= t^2 / 2
// and ln u <= u - 1 with one bound for every minor (each g_j, beta_j, alpha and gamma at its largest, S, d_A and g_G
// at their least), then the same with each minor's own g_j, then minor by minor; for the minors left, one sum over the
// entries for them all as in well_scaled_minors' second stage, and last that sum minor by minor with each one's own C.
uint64_t well_scaled_minors_with_zeros(const double* m, const double* row_sums, const double* x, const double* c,
                                       std::size_t cols, const uint64_t* row_columns, const uint64_t* column_rows,
                                       uint64_t candidates, double allowance, bool minor_by_minor_sums) noexcept {
    const std::size_t rows = cols + 1;
    SupportParts parts;
    find_parts(row_columns, column_rows, rows, parts);
    std::size_t tall = 0;
    while (!(parts.rows[tall] >> std::countr_zero(candidates) & 1)) ++tall;
    candidates &= parts.rows[tall];
    SupportPass pass;
    switch (cols) {
        case 2: support_pass<2>(m, row_sums, x, c, cols, row_columns, parts.hub_rows, pass); break;
        case 3: support_pass<3>(m, row_sums, x, c, cols, row_columns, parts.hub_rows, pass); break;
        case 4: support_pass<4>(m, row_sums, x, c, cols, row_columns, parts.hub_rows, pass); break;
        case 5: support_pass<5>(m, row_sums, x, c, cols, row_columns, parts.hub_rows, pass); break;
        case 6: support_pass<6>(m, row_sums, x, c, cols, row_columns, parts.hub_rows, pass); break;
        case 7: support_pass<7>(m, row_sums, x, c, cols, row_columns, parts.hub_rows, pass); break;
        case 8: support_pass<8>(m, row_sums, x, c, cols, row_columns, parts.hub_rows, pass); break;
        default: support_pass<0>(m, row_sums, x, c, cols, row_columns, parts.hub_rows, pass); break;
    }
    const double* const y = pass.y;
    const double* const deficits = pass.deficits;
    const double* const row_scales = pass.row_scales;
    const double* const z = pass.z;
    const double* const gaps = pass.gaps;
    const double* const largest = pass.largest;
    const ColumnSums& sums = pass.sums;
    const double total = pass.total;
    const auto peaks_added = [&](const Reroute& route) {  // whether a C that needed the peaks may now be tried
        if (!route.needs_peaks || sums.peaks_ready) return false;
        sum_peaks(m, c, cols, parts.hub_rows, pass);
        return true;
    };
    // The square parts, whose C is the same for every minor: for those without zeros, d g^T / S, so sum_j k_j^2 a_j
    // / (2 S^2), all in one pass over the rows and one over the columns; the others one by one.
    double fixed_penalty = 0, minor_gaps[64], minor_beta[64];
    PartColumns part;
    Reroute route;
    const uint64_t plain_parts = parts.dense_parts & ~(uint64_t(1) << tall);
    if (plain_parts != 0) {
        double part_totals[64], part_sums[64];
        for (uint64_t bits = plain_parts; bits != 0; bits &= bits - 1)
            part_totals[std::countr_zero(bits)] = part_sums[std::countr_zero(bits)] = 0;
        for (std::size_t i = 0; i < cols + 1; ++i)
            if (plain_parts >> parts.part_of_row[i] & 1) part_totals[parts.part_of_row[i]] += deficits[i];
        for (std::size_t j = 0; j < cols; ++j)
            if (plain_parts >> parts.part_of_col[j] & 1)
                part_sums[parts.part_of_col[j]] += gaps[j] * gaps[j] * sums.a[j];
        for (uint64_t bits = plain_parts; bits != 0; bits &= bits - 1) {
            const int k = std::countr_zero(bits);
            if (part_totals[k] > 0) fixed_penalty += part_sums[k] / (2 * part_totals[k] * part_totals[k]);
        }
    }
    for (std::size_t k = 0; k < parts.count; ++k) {
        if (k == tall || (plain_parts >> k & 1)) continue;
        describe_part(parts, k, deficits, cols, part);
        double penalty = 0;
        do {
            penalty = part_penalty(part, parts, deficits, gaps, y, nullptr, 0, -1, sums, cols, route, minor_gaps,
                                   minor_beta);
        } while (peaks_added(route));
        if (!route.exists) return 0;
        fixed_penalty += penalty;
    }
    describe_part(parts, tall, deficits, cols, part);
    const double common = pass.z_above + pass.log_y_above + total + fixed_penalty;

    // One bound for every minor: g_j <= k_j + max_i W_ij =: G_j, Zd_j as over every row, S and d_A at their least,
    // and g_G = S - g_H at least S_min - sum_{j in H} G_j.
    double largest_deficit = 0, largest_hub_deficit = 0;
    for (uint64_t left = candidates; left != 0; left &= left - 1) {
        const int r = std::countr_zero(left);
        largest_deficit = std::max(largest_deficit, deficits[r]);
        if (parts.hub_rows >> r & 1) largest_hub_deficit = std::max(largest_hub_deficit, deficits[r]);
    }
    uint64_t fine = 0;
    do {
        PenaltySums bound;
        bound.steepest_known = sums.peaks_ready;
        const double least_hub_deficits = part.hub_deficits - largest_hub_deficit;
        const double to_beta = least_hub_deficits > 0 ? 1 / least_hub_deficits : 0;
        for (std::size_t j = 0; j < cols; ++j) {
            const double g = gaps[j] + largest[j], beta = part.zero_deficits[j] * to_beta, squared = g * g;
            minor_gaps[j] = g;
            bound.hub_gaps += part.hub[j] * gaps[j];
            bound.zero_weight += g * part.zero_deficits[j];
            bound.hub_a += part.hub[j] * squared * sums.a[j];
            bound.hub_b += part.hub[j] * squared * sums.b[j];
            bound.other_a += part.other[j] * squared * (1 + beta) * (1 + beta) * sums.a[j];
            bound.other_b += part.other[j] * squared * sums.b[j];
            bound.steepest = std::max(bound.steepest, part.hub[j] * g * sums.peak[j]);
        }
        double other_gaps = 0;  // sum_{j in H} G_j
        for (std::size_t j = 0; j < cols; ++j) other_gaps += part.other[j] * minor_gaps[j];
        bound.hub_gaps = std::max(bound.hub_gaps, part.deficits - largest_deficit - other_gaps);
        for (std::size_t k = 0; k < part.zero_row_count; ++k) {
            double row_zeros = 0;
            for (uint64_t zeros = parts.zero_cols[part.zero_rows[k]]; zeros != 0; zeros &= zeros - 1)
                row_zeros += minor_gaps[std::countr_zero(zeros)];
            bound.largest_row_zeros = std::max(bound.largest_row_zeros, row_zeros);
        }
        // (1 - gamma)^2 over gamma in [0, gamma_max]: at most max(1, (gamma_max - 1)^2), doubled where negative.
        double penalty = rerouted_penalty(bound, least_hub_deficits, part.deficits - largest_deficit, route);
        if (route.exists && route.gamma > 0 && route.total > 0) {
            const double hub_phi = 1 - route.gamma;
            const double used = hub_phi < 0 ? 2 * hub_phi * hub_phi : hub_phi * hub_phi;
            const double needed = std::max(1.0, hub_phi < 0 ? 2 * hub_phi * hub_phi : 0.0);
            penalty += (needed - used) * bound.hub_a / (2 * route.total * route.total);
        }
        for (uint64_t left = candidates; left != 0; left &= left - 1) {
            const int r = std::countr_zero(left);
            if (common - (z[r] - 1) - deficits[r] + penalty <= allowance) fine |= uint64_t(1) << r;
        }
        if (fine == candidates) return fine;
        if (!(penalty < std::numeric_limits<double>::infinity())) continue;
        // The same bound with each minor's own g_j = k_j + W_rj in place of G_j, which is where it is loosest: one
        // weight per column, and O(cols) per minor.
        const double hub_phi = 1 - route.gamma, other_phi = 1 + route.alpha;
        const double hub_weight = std::max(1.0, hub_phi < 0 ? 2 * hub_phi * hub_phi : 0.0);
        double weights[64];
        for (std::size_t j = 0; j < cols; ++j) {
            const double beta = 1 + part.zero_deficits[j] * to_beta;
            weights[j] = part.hub[j] * (hub_weight * sums.a[j] + other_phi * other_phi * sums.b[j]) +
                         part.other[j] * (beta * beta * sums.a[j] + sums.b[j]);
        }
        const double to_penalty = 1 / (2 * route.total * route.total);
        for (uint64_t left = candidates & ~fine; left != 0; left &= left - 1) {
            const int r = std::countr_zero(left);
            const double* const row = m + std::size_t(r) * cols;
            const double scale = x[r] / row_scales[r];
            const double quadratic = paired_sum(cols, [&](std::size_t j) {
                const double g = gaps[j] + scale * row[j] * y[j];
                return g * g * weights[j];
            });
            if (common - (z[r] - 1) - deficits[r] + quadratic * to_penalty <= allowance) fine |= uint64_t(1) << r;
        }
        if (fine == candidates) return fine;
    } while (peaks_added(route));

    double largest_gaps[64], largest_beta[64];  // of every minor the first stage leaves
    std::copy_n(gaps, cols, largest_gaps);
    std::fill_n(largest_beta, cols, 0.0);
    Reroute largest_route;  // its alpha and gamma at the largest, total at the least
    largest_route.total = std::numeric_limits<double>::infinity();
    uint64_t left_over = 0;
    for (uint64_t left = candidates & ~fine; left != 0; left &= left - 1) {
        const int r = std::countr_zero(left);
        double penalty = 0;
        do {
            penalty = part_penalty(part, parts, deficits, gaps, y, m + std::size_t(r) * cols, x[r] / row_scales[r], r,
                                   sums, cols, route, minor_gaps, minor_beta);
        } while (peaks_added(route));
        if (common - (z[r] - 1) - deficits[r] + penalty <= allowance) {
            fine |= uint64_t(1) << r;
        } else if (route.exists && route.total > 0) {
            left_over |= uint64_t(1) << r;
            largest_route.alpha = std::max(largest_route.alpha, route.alpha);
            largest_route.gamma = std::max(largest_route.gamma, route.gamma);
            largest_route.total = std::min(largest_route.total, route.total);
            for (std::size_t j = 0; j < cols; ++j) {
                largest_gaps[j] = std::max(largest_gaps[j], minor_gaps[j]);
                largest_beta[j] = std::max(largest_beta[j], minor_beta[j]);
            }
        }
    }
    if (left_over == 0) return fine;

    // Second stage: t_ij = d_i g_j phi_ij / (S W_ij) <= hub_factor[j] (or other_factor[j]) peak_i / m_ij, with
    // phi_ij <= 1 on A x G, 1 + alpha, 1 + beta_j and 1 on the others; -t_ij <= negative_factor[j] peak_i / m_ij on
    // A x G, from phi >= 1 - gamma.
    double hub_factor[64], other_factor[64], negative_factor[64];
    for (std::size_t k = 0; k < parts.count; ++k) {
        if (k != tall) {  // its own C again, whose beta_j is that of its columns
            describe_part(parts, k, deficits, cols, part);
            do {
                part_penalty(part, parts, deficits, gaps, y, nullptr, 0, -1, sums, cols, route, minor_gaps,
                             minor_beta);
            } while (peaks_added(route));
            for (uint64_t bits = parts.cols[k]; bits != 0; bits &= bits - 1)
                largest_beta[std::countr_zero(bits)] = minor_beta[std::countr_zero(bits)];
        }
        const Reroute& flow = k == tall ? largest_route : route;
        const double to_c = flow.total > 0 ? 1 / flow.total : 0;
        for (uint64_t bits = parts.cols[k]; bits != 0; bits &= bits - 1) {
            const int j = std::countr_zero(bits);
            const double g = largest_gaps[j] * c[j] * to_c;
            const bool hub_col = parts.hub_cols >> j & 1;
            hub_factor[j] = hub_col ? g : (1 + largest_beta[j]) * g;
            other_factor[j] = hub_col ? (1 + flow.alpha) * g : g;
            negative_factor[j] = hub_col ? std::max(0.0, flow.gamma - 1) * g : 0;
        }
    }
    double penalty = 0;
    for (std::size_t i = 0; i < rows && penalty < allowance; ++i) {
        if (deficits[i] == 0) continue;
        const double* const row = m + i * cols;
        const double scale = x[i] / row_scales[i], peak = deficits[i] / scale;  // W_ij = scale m_ij y_j
        const bool hub = parts.hub_rows >> i & 1;
        const double* const factor = hub ? hub_factor : other_factor;
        for (std::size_t j = 0; j < cols; ++j) {
            if (row[j] == 0) continue;
            const double inverse = peak * reciprocal_above(row[j]);
            const double t = factor[j] * inverse, negative = hub ? negative_factor[j] * inverse : 0;
            const double positive = std::min(0.5 * t * t, (1 + t) * log_above(1 + t) - t);
            // Beyond 1, W + C might turn negative: no bound.
            penalty += negative > 1 ? allowance : scale * row[j] * y[j] * std::max(positive, negative * negative);
        }
    }
    const double logs = (log2_product(z, rows) + log2_product(y, cols)) * std::numbers::ln2;
    for (uint64_t left = left_over; left != 0; left &= left - 1) {
        const int r = std::countr_zero(left);
        if (logs + total + penalty + (1 / z[r] - 1) - deficits[r] <= allowance) fine |= uint64_t(1) << r;
    }
    left_over &= ~fine;
    if (left_over == 0 || !minor_by_minor_sums) return fine;

    // Third stage, minor by minor: the same sum with each minor's own C, entry by entry, and ln z_r.
    double fixed_entropy = 0;
    for (std::size_t k = 0; k < parts.count && fixed_entropy < allowance; ++k) {
        if (k == tall) continue;
        describe_part(parts, k, deficits, cols, part);
        part_penalty(part, parts, deficits, gaps, y, nullptr, 0, -1, sums, cols, route, minor_gaps, minor_beta);
        fixed_entropy += route.exists ? entropy_penalty(part, parts.rows[k], parts, pass, m, x, c, cols, -1,
                                                        minor_gaps, minor_beta, route)
                                      : allowance;
    }
    describe_part(parts, tall, deficits, cols, part);
    for (uint64_t left = left_over; left != 0; left &= left - 1) {
        const int r = std::countr_zero(left);
        part_penalty(part, parts, deficits, gaps, y, m + std::size_t(r) * cols, x[r] / row_scales[r], r, sums, cols,
                     route, minor_gaps, minor_beta);
        if (!route.exists) continue;
        const double own = entropy_penalty(part, parts.rows[tall], parts, pass, m, x, c, cols, r, minor_gaps,
                                           minor_beta, route);
        if (logs - std::log(z[r]) + total - deficits[r] + fixed_entropy + own <= allowance) fine |= uint64_t(1) << r;
    }
    return fine;
}

}  // namespace Backend
