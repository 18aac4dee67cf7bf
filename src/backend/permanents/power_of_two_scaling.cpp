#include "backend/permanents/power_of_two_scaling.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "backend/permanents/minor_capacity_certificate.hpp"

namespace Backend {

namespace {

constexpr int kZero = INT_MIN;  // exponent of an entry that is zero

// Columns are scaled when their balanced powers shrink the walks' rounding bound by more than this many bits, a
// factor 8: about what balancing gains on a 6 x 6 matrix of entries of equal magnitudes with one column 7 times
// larger. Matrices of independent normal entries trip it in about 0.25% of the real ones of order 2, 0.06% of
// order 3, 0.01% of order 4, and hardly ever above that or when complex.
constexpr double kColumnGainBits = 3.0;

// The balancing sweeps stop once no column factor moves by a factor 2^(1/4) or more: finer than the rounding to
// powers of two needs (it changes the gain of the rounded powers by under 0.2 bits on random matrices), and a dense
// matrix needs two or three sweeps, whatever its scales. The plain balancing gets kQuickSweeps to settle, the
// Newton steps after the assignment kMaxSweeps; in the plain one no factor may leave [kFactorFloor, 1 / kFactorFloor].
constexpr double kSweepMove = 1.1892071150027210;  // 2^(1/4)
constexpr unsigned kQuickSweeps = 8;
constexpr unsigned kMaxSweeps = 50;
constexpr double kFactorFloor = 0x1p-900;

using Limits = std::numeric_limits<double>;

// The largest part magnitude, the size the walks' roundings go by.
template <class T>
double magnitude(const T& value) noexcept {
    return std::max(std::abs(std::real(value)), std::abs(std::imag(value)));
}

constexpr uint64_t kFractionBits = (uint64_t(1) << (Limits::digits - 1)) - 1;

// The exponent e with 2^(e-1) <= x < 2^e for x > 0 (frexp's), read off the bits of a normal x.
int binary_exponent(double x) noexcept {
    const int biased = int(std::bit_cast<uint64_t>(x) >> (Limits::digits - 1));  // the sign bit of x is 0
    if (biased == 0) {
        int exponent = 0;
        std::frexp(x, &exponent);  // subnormal
        return exponent;
    }
    return biased - (Limits::max_exponent - 2);
}

// x / 2^binary_exponent(x), in [0.5, 1), for a normal x > 0.
double binary_mantissa(double x) noexcept {
    return std::bit_cast<double>((std::bit_cast<uint64_t>(x) & kFractionBits) | std::bit_cast<uint64_t>(0.5));
}

// The exponent e with 2^(e-1) <= max(|re|, |im|) < 2^e; kZero for 0.
template <class T>
int entry_exponent(const T& value) noexcept {
    const double largest = magnitude(value);
    return largest == 0.0 ? kZero : binary_exponent(largest);
}

template <class T>
bool finite(const T& value) noexcept {
    return std::isfinite(std::real(value)) && std::isfinite(std::imag(value));
}

// The integer nearest log2(x) for a normal x > 0: its binary exponent, less one when its mantissa lies below
// sqrt(1/2).
int nearest_exponent(double x) noexcept {
    return binary_mantissa(x) < 0.70710678118654752 ? binary_exponent(x) - 1 : binary_exponent(x);
}

// 2^exponent when that is a normal double, else 0.
double normal_power_of_two(int exponent) noexcept {
    if (exponent < Limits::min_exponent - 1 || exponent >= Limits::max_exponent) return 0;
    return std::bit_cast<double>(uint64_t(exponent + Limits::max_exponent - 1) << (Limits::digits - 1));
}

// How the column stage ends: the columns kept as they are, or scaled by the powers found.
enum class ColumnChoice { keep, scale };

// Scratch memory of the column stage, kept by each thread from one matrix to the next.
struct Workspace {
    std::vector<int> exponents;      // of the entries
    std::vector<double> magnitudes;  // of the row-scaled entries, then their row sums and the row weights
    std::vector<double> logs;        // log2 of the magnitudes, then row and column logs
    std::vector<int> minor_exponents;  // of a minor's entries, for its balancing in log2
};

Workspace& workspace() {
    thread_local Workspace space;
    return space;
}

// A minor's entries, for its balancing in log2.
template <class T>
std::vector<T>& minor_entries() {
    thread_local std::vector<T> entries;
    return entries;
}

// ---- structure: which permanents can be nonzero ---------------------------------------------------------------

// Kuhn's augmenting path from `column` through the nonzero pattern (column_rows[j]: bit i set for a nonzero (i, j)),
// `visited` holding the rows already tried; column_of_row[i] is the column matched to row i, or -1.
bool augment(size_t column, const uint64_t* column_rows, int* column_of_row, uint64_t& visited) {
    for (uint64_t candidates = column_rows[column]; candidates != 0; candidates &= candidates - 1) {
        const int row = std::countr_zero(candidates);
        const uint64_t bit = uint64_t(1) << row;
        if (visited & bit) continue;
        visited |= bit;
        if (column_of_row[row] < 0 || augment(size_t(column_of_row[row]), column_rows, column_of_row, visited)) {
            column_of_row[row] = int(column);
            return true;
        }
    }
    return false;
}

// Rows r such that the rows but r can be matched to the columns through nonzero entries (row_columns[i]: bit j set
// for a nonzero (i, j)); 0 when not even all columns can be matched. For a square matrix: all rows when its
// permanent has a nonzero term, else 0. For cols + 1 rows, a maximum matching leaves one row u over, and the rows
// that alternating paths from u reach are those whose minors have a nonzero term. O(cols x nonzeros) at most, about
// O(cols) for a dense matrix.
uint64_t matchable_deletions(const uint64_t* column_rows, const uint64_t* row_columns, size_t rows, size_t cols) {
    int column_of_row[64];
    std::fill(column_of_row, column_of_row + rows, -1);
    uint64_t matched = 0;
    for (size_t j = 0; j < cols; ++j) {
        const uint64_t free_rows = column_rows[j] & ~matched;
        int row = -1;
        if (free_rows != 0) {
            row = std::countr_zero(free_rows);
            column_of_row[row] = int(j);
        } else {
            uint64_t visited = 0;
            if (!augment(j, column_rows, column_of_row, visited)) return 0;
            for (size_t i = 0; i < rows; ++i)
                if (column_of_row[i] >= 0 && !(matched >> i & 1)) row = int(i);
        }
        matched |= uint64_t(1) << row;
    }
    if (rows == cols) return matched;
    int row_of_column[64];
    for (size_t i = 0; i < rows; ++i)
        if (column_of_row[i] >= 0) row_of_column[column_of_row[i]] = int(i);
    uint64_t reached = ~matched & ((rows == 64 ? 0 : uint64_t(1) << rows) - 1), frontier = reached;
    while (frontier != 0) {
        const int row = std::countr_zero(frontier);
        frontier &= frontier - 1;
        for (uint64_t columns = row_columns[row]; columns != 0; columns &= columns - 1) {
            const uint64_t next = uint64_t(1) << row_of_column[std::countr_zero(columns)];
            if (!(reached & next)) frontier |= next;
            reached |= next;
        }
    }
    return reached;
}

// ---- balancing in plain doubles ---------------------------------------------------------------------------------

// Column sums of the rows x cols matrix `w` with each row i scaled by inverse_row_sums[i] (0 leaves a row out). kCols,
// when not 0, is cols known at compile time (so are the sweeps below), which pays for the smallest orders. The sums go
// to a local array, which the compiler knows apart from the entries.
template <size_t kCols = 0>
void normalised_column_sums(const double* w, size_t rows, size_t runtime_cols, const double* inverse_row_sums,
                            double* column_sums) noexcept {
    const size_t cols = std::min<size_t>(kCols != 0 ? kCols : runtime_cols, 63);  // at most 63, as the callers check
    double sums[64];
    for (size_t j = 0; j < cols; ++j) sums[j] = w[j] * inverse_row_sums[0];
    for (size_t i = 1; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) sums[j] += w[i * cols + j] * inverse_row_sums[i];
    std::copy_n(sums, cols, column_sums);
}

// Sums of the rows of the rows x cols matrix `w` with column j scaled by factors[j], into sums[i]: side by side,
// column by column (each still summed in column order), so that no addition waits on the one before.
template <size_t kCols = 0>
void scaled_row_sums(const double* w, size_t runtime_rows, size_t runtime_cols, const double* factors,
                     double* row_sums) noexcept {
    const size_t cols = kCols != 0 ? kCols : runtime_cols, rows = std::min<size_t>(runtime_rows, 64);
    double sums[64];
    std::fill_n(sums, rows, 0.0);
    for (size_t j = 0; j < cols; ++j)
        for (size_t i = 0; i < rows; ++i) sums[i] += w[i * cols + j] * factors[j];
    std::copy_n(sums, rows, row_sums);
}

// Sinkhorn's balancing of the nonnegative rows x cols matrix `w` (row-major, every row with an entry of at least
// 0.5 and none of 1 or more) to row sums `weights` and column sums 1, row `skipped` left out (none when skipped >=
// rows): column factors d such that once each row of w D is scaled to sum weights[i], every column sums to 1. From
// the factors given in `factors` (1 for a start from the matrix as it is), whose column sums of the rows so scaled
// the caller gives in `column_sums`, each sweep sets the factors that scale the columns, then scales the rows again,
// until no factor moves by kSweepMove or more, for at most `max_sweeps` sweeps. A sweep is homogeneous in d, so
// their scale stays put; at the end the factors are divided by the largest, and none is left below kFactorFloor.
// Returns whether it settled; it gives up when a factor would leave [kFactorFloor, 1 / kFactorFloor]. `column_sums`
// and `inverse_row_sums` (rows doubles) are overwritten. O(rows x cols) a sweep.
template <size_t kCols>
bool balance_columns(const double* w, const double* weights, size_t rows, size_t runtime_cols, size_t skipped,
                     unsigned max_sweeps, double* factors, double* column_sums, double* inverse_row_sums) noexcept {
    const size_t cols = kCols != 0 ? kCols : runtime_cols;
    bool settled = false;
    for (unsigned sweep = 0; sweep < max_sweeps; ++sweep) {
        settled = true;
        for (size_t j = 0; j < cols; ++j) {
            const double next = 1 / column_sums[j];
            if (!(next >= kFactorFloor && next <= 1 / kFactorFloor)) return false;  // also a column that underflowed
            settled = settled && next < kSweepMove * factors[j] && factors[j] < kSweepMove * next;
            factors[j] = next;
        }
        if (settled) break;
        scaled_row_sums<kCols>(w, rows, cols, factors, inverse_row_sums);
        for (size_t i = 0; i < rows; ++i)
            inverse_row_sums[i] = i == skipped ? 0.0 : weights[i] / inverse_row_sums[i];  // sum >= 2^-901
        normalised_column_sums<kCols>(w, rows, cols, inverse_row_sums, column_sums);
    }
    const double to_one = 1 / *std::max_element(factors, factors + cols);
    for (size_t j = 0; j < cols; ++j) factors[j] = std::max(factors[j] * to_one, kFactorFloor);
    return settled;
}

bool balance_columns(const double* w, const double* weights, size_t rows, size_t cols, size_t skipped,
                     unsigned max_sweeps, double* factors, double* column_sums, double* inverse_row_sums) noexcept {
    const auto sweeps = [&]<size_t kCols>() {
        return balance_columns<kCols>(w, weights, rows, cols, skipped, max_sweeps, factors, column_sums,
                                      inverse_row_sums);
    };
    switch (cols) {
        case 2: return sweeps.template operator()<2>();
        case 3: return sweeps.template operator()<3>();
        case 4: return sweeps.template operator()<4>();
        case 5: return sweeps.template operator()<5>();
        case 6: return sweeps.template operator()<6>();
        default: return sweeps.template operator()<0>();
    }
}

// balance_columns from d = 1 over the rows of `w` but `skipped` (none when skipped >= rows), each scaled to sum
// weights[i] first: their column sums, those the gain is bounded from, land in `initial`, the factors in `factors`.
bool balance_from_ones(const double* w, const double* row_sums, const double* weights, size_t rows, size_t cols,
                       size_t skipped, double* factors, double* initial) noexcept {
    double inverse_row_sums[64], column_sums[64];
    for (size_t i = 0; i < rows; ++i) inverse_row_sums[i] = i == skipped ? 0.0 : weights[i] / row_sums[i];
    normalised_column_sums(w, rows, cols, inverse_row_sums, initial);
    std::copy_n(initial, cols, column_sums);
    std::fill_n(factors, cols, 1.0);
    return balance_columns(w, weights, rows, cols, skipped, kQuickSweeps, factors, column_sums, inverse_row_sums);
}

// Column shifts s of a max-product assignment of the columns to distinct rows through nonzero entries, from the
// entries' binary exponents e (kZero for 0): e_ij + s_j <= h_i for every nonzero entry and some row heights h, with
// equality on the assignment. So once column j is multiplied by 2^s_j and each row brought to a largest magnitude
// in [0.5, 1), no entry reaches 1 and the assignment's entries, one in every column, all lie in [0.5, 1): a full
// permutation's worth of entries that count, however sparse the matrix. Hungarian method with shortest augmenting
// paths, columns assigned one by one, O(cols^2 x rows). Returns false when no assignment avoids the zero entries.
bool assignment_column_shifts(const int* exponents, size_t rows, size_t cols, int* shifts) {
    using Cost = int64_t;  // the cost of entry (i, j) is -e_ij
    constexpr Cost kInfinity = std::numeric_limits<Cost>::max() / 4;
    // Index 0 of the row vectors is a virtual row that holds the column being assigned; columns count from 1.
    std::vector<Cost> column_potential(cols + 1, 0), row_potential(rows + 1, 0), least(rows + 1);
    std::vector<size_t> column_of(rows + 1, 0), previous(rows + 1, 0);
    std::vector<char> reached(rows + 1);
    for (size_t column = 1; column <= cols; ++column) {
        column_of[0] = column;
        size_t row = 0;
        std::fill(least.begin(), least.end(), kInfinity);
        std::fill(reached.begin(), reached.end(), 0);
        do {
            reached[row] = 1;
            const size_t current = column_of[row];
            Cost step = kInfinity;
            size_t next = 0;
            for (size_t i = 1; i <= rows; ++i) {
                if (reached[i]) continue;
                const int exponent = exponents[(i - 1) * cols + (current - 1)];
                if (exponent != kZero) {
                    const Cost reduced = -Cost(exponent) - column_potential[current] - row_potential[i];
                    if (reduced < least[i]) {
                        least[i] = reduced;
                        previous[i] = row;
                    }
                }
                if (least[i] < step) {
                    step = least[i];
                    next = i;
                }
            }
            if (step >= kInfinity / 2) return false;  // no row left within reach: Hall's condition fails
            for (size_t i = 0; i <= rows; ++i) {
                if (reached[i]) {
                    column_potential[column_of[i]] += step;
                    row_potential[i] -= step;
                } else {
                    least[i] -= step;
                }
            }
            row = next;
        } while (column_of[row] != 0);
        do {  // flip the augmenting path
            const size_t back = previous[row];
            column_of[row] = column_of[back];
            row = back;
        } while (row != 0);
    }
    // The reduced costs -e_ij - u_j - v_i are >= 0, and 0 on the assignment: s_j = u_j, h_i = -v_i.
    for (size_t j = 0; j < cols; ++j) shifts[j] = int(column_potential[j + 1]);
    return true;
}

// Largest e_ij + shifts[j] over the nonzero entries of row i (exponents of that row); kZero for a zero row.
int row_height(const int* exponents, const int* shifts, size_t cols) noexcept {
    int largest = kZero;
    for (size_t j = 0; j < cols; ++j)
        if (exponents[j] != kZero) largest = std::max(largest, exponents[j] + shifts[j]);
    return largest;
}

// ---- balancing in log2 ----------------------------------------------------------------------------------------

// log2 sum_k 2^(values[k * stride] + offsets[k]) over k < count, at least one term finite.
double log2_sum(const double* values, size_t stride, const double* offsets, double offset_sign, size_t count) {
    double largest = -Limits::infinity();
    for (size_t k = 0; k < count; ++k) largest = std::max(largest, values[k * stride] + offset_sign * offsets[k]);
    double sum = 0;
    for (size_t k = 0; k < count; ++k) sum += std::exp2(values[k * stride] + offset_sign * offsets[k] - largest);
    return largest + std::log2(sum);
}

// The balancing in log2, so that no magnitude underflows however far apart: `logs` holds log2 of the magnitudes
// (-inf for zeros; every row and column with a finite one), L below. The column log factors u minimise the convex
// F(u) = sum_i w_i log2 sum_j 2^(L_ij + u_j) - sum_j u_j, whose minimum is where the rows scaled to sums w_i leave
// every column summing to 1 (Sinkhorn's fixed point). Its value at the rounded powers is what the gain compares.
double balancing_objective(const double* logs, const double* weights, size_t rows, size_t cols, const double* u) {
    double value = -std::accumulate(u, u + cols, 0.0);
    for (size_t i = 0; i < rows; ++i) value += weights[i] * log2_sum(logs + i * cols, 1, u, 1, cols);
    return value;
}

// Minimises F by damped Newton steps from `u` (the column log factors on entry, the minimiser with the largest 0 on
// return): Sinkhorn's sweeps creep at a binade or so each where a column lies hundreds of binades from its place,
// and that is where F is nearly flat and Newton's step long. The Hessian ln 2 sum_i w_i (diag(q_i) - q_i q_i^T),
// q_i row i's shares, is singular along (1, .., 1), along which F is constant: the last column stays put. Each step
// is halved until F drops (Armijo); at most kMaxSweeps steps, fewer once the column sums are within 2^-20 of 1.
// O(cols^3 + rows x cols) a step. `scratch` holds cols^2 + rows x cols + 3 cols doubles.
void balance_columns_in_log2(const double* logs, const double* weights, size_t rows, size_t cols, double* u,
                             double* scratch) {
    const size_t free = cols - 1;
    double* const hessian = scratch;               // free x free
    double* const shares = hessian + cols * cols;  // rows x cols
    double* const gradient = shares + rows * cols;
    double* const step = gradient + cols;
    double* const trial = step + cols;
    double value = balancing_objective(logs, weights, rows, cols, u);
    for (unsigned iteration = 0; iteration < kMaxSweeps; ++iteration) {
        std::fill(gradient, gradient + cols, -1.0);
        std::fill(hessian, hessian + free * free, 0.0);
        for (size_t i = 0; i < rows; ++i) {
            double* const q = shares + i * cols;
            const double total = log2_sum(logs + i * cols, 1, u, 1, cols);
            for (size_t j = 0; j < cols; ++j) {
                q[j] = std::exp2(logs[i * cols + j] + u[j] - total);
                gradient[j] += weights[i] * q[j];
            }
            for (size_t j = 0; j < free; ++j) {
                hessian[j * free + j] += weights[i] * q[j];
                for (size_t k = 0; k <= j; ++k) hessian[j * free + k] -= weights[i] * q[j] * q[k];
            }
        }
        double largest = 0;
        for (size_t j = 0; j < cols; ++j) largest = std::max(largest, std::abs(gradient[j]));
        if (largest < 0x1p-20) break;
        // Cholesky factor of the Hessian (in log2 units, ln 2 aside) with a ridge that keeps it definite, then the
        // Newton step -H^-1 g over the free columns.
        double ridge = 0;
        for (size_t j = 0; j < free; ++j) ridge = std::max(ridge, hessian[j * free + j]);
        ridge = ridge * 0x1p-40 + 0x1p-900;
        for (size_t j = 0; j < free; ++j) {
            for (size_t k = 0; k <= j; ++k) {
                double sum = hessian[j * free + k] + (j == k ? ridge : 0.0);
                for (size_t l = 0; l < k; ++l) sum -= hessian[j * free + l] * hessian[k * free + l];
                hessian[j * free + k] = j == k ? std::sqrt(std::max(sum, ridge)) : sum / hessian[k * free + k];
            }
        }
        for (size_t j = 0; j < free; ++j) {
            double sum = -gradient[j];
            for (size_t k = 0; k < j; ++k) sum -= hessian[j * free + k] * step[k];
            step[j] = sum / hessian[j * free + j];
        }
        for (size_t j = free; j-- > 0;) {
            double sum = step[j];
            for (size_t k = j + 1; k < free; ++k) sum -= hessian[k * free + j] * step[k];
            step[j] = sum / hessian[j * free + j];
        }
        step[free] = 0;
        double slope = 0;
        for (size_t j = 0; j < free; ++j) slope += gradient[j] * step[j] / std::log(2.0);  // ln 2 of the Hessian
        for (size_t j = 0; j < free; ++j) step[j] /= std::log(2.0);
        double length = 1, next = value;
        for (unsigned halving = 0; halving < 80; ++halving, length /= 2) {
            for (size_t j = 0; j < cols; ++j) trial[j] = u[j] + length * step[j];
            next = balancing_objective(logs, weights, rows, cols, trial);
            if (next <= value + 1e-4 * length * slope) break;
        }
        if (!(next < value)) break;
        std::copy_n(trial, cols, u);
        value = next;
    }
    const double largest = *std::max_element(u, u + cols);
    for (size_t j = 0; j < cols; ++j) u[j] -= largest;
}

}  // namespace

double scale_by_power_of_two(double value, int exponent) noexcept { return std::ldexp(value, exponent); }

std::complex<double> scale_by_power_of_two(std::complex<double> value, int exponent) noexcept {
    return {std::ldexp(value.real(), exponent), std::ldexp(value.imag(), exponent)};
}

namespace {

// value x 2^exponent: by a multiplication when 2^exponent is a normal double (rounded the same way as ldexp, and
// faster), else part by part through ldexp.
template <class T>
T scaled(const T& value, int exponent) noexcept {
    const double factor = normal_power_of_two(exponent);
    return factor != 0 ? value * factor : scale_by_power_of_two(value, exponent);
}

// The rows of a matrix as the column stage takes them, once PowerOfTwoScaling has scaled them: the magnitudes of the
// scaled entries (rows x cols, every row and column with a nonzero) and their row sums, and the rows' weights, the
// share of the permanents in question that keep each row: 1 for a square matrix, and for cols + 1 rows, 1 for a row
// in every minor that can be nonzero, else (m - 1) / m, m the number of those minors.
struct ScaledRows {
    const double* magnitudes;
    const double* row_sums;
    const double* weights;
    size_t rows, cols;
};

// The balanced factors (largest 1) rounded to powers of two, shifts[j] the exponent of column j's, and whether the
// columns take them: only when they shrink the walks' rounding bound B = prod_i sum_j |s_ij| / per(|S|) by more than
// kColumnGainBits, B being, for minors, the mean of their bounds in log: sum_i w_i log2 of the row sums less the column
// exponents. `gain`: by how many bits they shrink it, 0 when the columns are kept. `initial`: the column sums of the
// rows scaled to their weights, columns as they are. Row `skipped` is left out (none when skipped >= rows).
ColumnChoice round_factors(const ScaledRows& in, size_t skipped, const double* factors, const double* initial,
                           int* shifts, double& gain) noexcept {
    const size_t rows = in.rows, cols = in.cols;
    gain = 0;
    // By Jensen's inequality (the log of a row's weighted mean is at least the weighted mean of the logs) the gain is
    // at most sum_j s_j (1 - c_j), c_j the initial column sums: a bound that spares most balanced matrices the exact
    // value.
    double gain_bound = 0, powers[64];
    bool all_equal = true;
    for (size_t j = 0; j < std::min<size_t>(cols, 64); ++j) {
        shifts[j] = nearest_exponent(factors[j]);  // in [-900, 0]
        powers[j] = normal_power_of_two(shifts[j]);
        all_equal = all_equal && shifts[j] == shifts[0];
        gain_bound += shifts[j] * (1 - initial[j]);
    }
    if (all_equal || gain_bound <= kColumnGainBits) return ColumnChoice::keep;  // all equal: rounds as with none
    // Row i with the rounded factors is the balanced row times 2^k_i, k_i its largest entry's exponent; the row
    // weights take two values, whence two products of ratios of row sums.
    double ratios[2] = {1, 1};
    double exponent_part = 0, partial_weight = 1;  // the latter of the rows that are not in every minor
    for (size_t i = 0; i < rows; ++i) {
        if (i == skipped) continue;
        double sum = 0;
        for (size_t j = 0; j < cols; ++j) sum += in.magnitudes[i * cols + j] * powers[j];
        ratios[in.weights[i] == 1] *= in.row_sums[i] / binary_mantissa(sum);  // in [0.5, 2 cols); sum >= 2^-901
        exponent_part -= in.weights[i] * binary_exponent(sum);
        partial_weight = std::min(partial_weight, in.weights[i]);
    }
    const double rounded_gain = partial_weight * std::log2(ratios[0]) + std::log2(ratios[1]) + exponent_part +
                                std::accumulate(shifts, shifts + cols, 0.0);
    if (rounded_gain <= kColumnGainBits) return ColumnChoice::keep;
    gain = rounded_gain;
    return ColumnChoice::scale;
}

// The column stage's balancing in log2, for matrices whose entries range too widely for the plain one, or whose zeros
// keep it from settling: the max-product assignment first, then the balancing of what it leaves, rounded; the same
// rule for keeping the columns, and the same `gain`. The entries and their binary exponents (kZero for 0) are those of
// the matrix before any scaling.
template <class T>
ColumnChoice log2_column_choice(const T* matrix, size_t row_stride, const int* exponents, const double* weights,
                                size_t rows, size_t cols, int* shifts, double& gain) {
    Workspace& space = workspace();
    space.logs.resize(rows * cols + 3 * cols + cols * cols + rows * cols + 3 * cols);
    double* const logs = space.logs.data();
    double* const column_logs = logs + rows * cols;
    double* const zero = column_logs + cols;
    double* const rounded = zero + cols;
    double* const scratch = rounded + cols;
    gain = 0;
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) logs[i * cols + j] = std::log2(magnitude(matrix[i * row_stride + j]));
    assignment_column_shifts(exponents, rows, cols, shifts);  // succeeds: the columns have a matching
    std::fill(zero, zero + cols, 0.0);
    std::copy_n(shifts, cols, column_logs);
    const double before = balancing_objective(logs, weights, rows, cols, zero);
    if (balancing_objective(logs, weights, rows, cols, column_logs) > before) std::fill_n(column_logs, cols, 0.0);
    balance_columns_in_log2(logs, weights, rows, cols, column_logs, scratch);
    bool all_equal = true;
    for (size_t j = 0; j < cols; ++j) {
        rounded[j] = std::round(column_logs[j]);
        shifts[j] = int(rounded[j]);
        all_equal = all_equal && shifts[j] == shifts[0];
    }
    if (all_equal) return ColumnChoice::keep;
    const double rounded_gain = before - balancing_objective(logs, weights, rows, cols, rounded);
    if (rounded_gain <= kColumnGainBits) return ColumnChoice::keep;
    gain = rounded_gain;
    return ColumnChoice::scale;
}

// Multiplies column j of `scaling`'s copy of the matrix by 2^shifts[j], every row then brought back to a largest
// magnitude in [0.5, 1): each entry scaled once from the original, by its row's and column's exponents together.
// `exponents`: the binary exponents of the original entries, rows x cols, kZero for 0.
template <class T>
void scale_columns(const T* matrix, size_t row_stride, const int* exponents, const int* shifts,
                   PowerOfTwoScaling<T>& scaling) {
    const size_t rows = scaling.row_exponents.size(), cols = scaling.entries.size() / rows;
    long shift_sum = 0;
    for (size_t j = 0; j < cols; ++j) shift_sum += shifts[j];
    for (size_t i = 0; i < rows; ++i) {
        const int height = row_height(exponents + i * cols, shifts, cols);
        for (size_t j = 0; j < cols; ++j)
            scaling.entries[i * cols + j] = scaled(matrix[i * row_stride + j], shifts[j] - height);
        scaling.row_exponents[i] = height;
    }
    scaling.column_exponent_sum = int(-shift_sum);
}

// The minors of cols + 1 rows that the walk over the shared `scaling` may round more than 2^kMinorExcessBits times
// worse than a walk over their own PowerOfTwoScaling, the walk the minor's own permanent would take. A walk's rounding
// error is at most a small multiple of its rounding bound prod_i sum_j |s_ij| x 2^(exponent) over the minor's rows,
// so comparing the two bounds says which walk may round off more, and by how much: the shared walk keeps every minor
// for which it may lose at most 4 bits to the minor's own. The rows are the same in both (the row stage does the same
// to a row in any matrix), so the bounds differ only through the columns: by what the shared column powers change
// against none (nothing when the shared scaling keeps the columns, as for ordinary matrices) and by the gain of the
// minor's own column powers (nothing when its own scaling keeps them, as for nearly every minor of an ordinary
// matrix, exact zeros or not).
//
// A minor's own gain comes from the very steps PowerOfTwoScaling takes on that minor, bit for bit: its plain balancing
// runs over the rows of the tall matrix with the deleted row left out (its row factor 0, which adds m_ij x 0 = +0 to
// each column sum and changes nothing else), a few sweeps of O(cols^2), and its balancing in log2, on a copy, where
// the plain one does not settle. Before that, for matrices without zeros whose columns the shared scaling keeps,
// minors_within_capacity proves most minors' shared bound within the threshold of their capacity, the least bound of
// any column scaling and so at most their own walk's: O(cols^2) for them all, where their own balancing would cost
// O(cols^3).
template <class T>
uint64_t minors_better_alone(const T* matrix, size_t row_stride, const int* exponents, const ScaledRows& in,
                             const int* row_stage_exponents, uint64_t unkept_rows, bool dense, bool shared_scaled,
                             const PowerOfTwoScaling<T>& scaling) {
    const size_t rows = in.rows, cols = in.cols, n = cols;
    uint64_t candidates = scaling.possible_minors;
    if (dense && !shared_scaled && unkept_rows == 0)
        candidates &= ~minors_within_capacity(in.magnitudes, in.row_sums, cols, candidates, kMinorExcessBits);
    if (candidates == 0) return 0;

    // log2 of how much the shared column powers widen the bound of every row (against the rows scaled alone) and of
    // the column exponents: minor r's bound is widened by their total less row r's term.
    double widened[64], widened_total = 0;
    std::fill_n(widened, rows, 0.0);
    if (shared_scaled) {
        for (size_t i = 0; i < rows; ++i) {
            double sum = 0;
            for (size_t j = 0; j < cols; ++j) sum += magnitude(scaling.entries[i * cols + j]);
            widened[i] = std::log2(sum / in.row_sums[i]) + (scaling.row_exponents[i] - row_stage_exponents[i]);
            widened_total += widened[i];
        }
        widened_total += scaling.column_exponent_sum;
    }

    double ones[64], factors[64], initial[64];
    int shifts[64];
    std::fill_n(ones, rows, 1.0);
    const ScaledRows minor_rows{in.magnitudes, in.row_sums, ones, rows, cols};
    uint64_t poor = 0;
    for (uint64_t left = candidates; left != 0; left &= left - 1) {
        const auto r = size_t(std::countr_zero(left));
        double gain = 0;
        const bool settled = (unkept_rows & ~(uint64_t(1) << r)) == 0 &&
                             balance_from_ones(in.magnitudes, in.row_sums, ones, rows, cols, r, factors, initial);
        if (settled) {
            round_factors(minor_rows, r, factors, initial, shifts, gain);
        } else {
            // The balancing in log2 on a copy of the minor, which is rare (entries ranging widely, or patterns of
            // zeros that keep the plain balancing from settling).
            Workspace& space = workspace();
            minor_entries<T>().resize(n * n);
            space.minor_exponents.resize(n * n);
            T* const entries = minor_entries<T>().data();
            for (size_t i = 0, k = 0; i < rows; ++i) {
                if (i == r) continue;
                std::copy_n(matrix + i * row_stride, cols, entries + k * n);
                std::copy_n(exponents + i * cols, cols, space.minor_exponents.data() + k * n);
                ++k;
            }
            log2_column_choice(entries, n, space.minor_exponents.data(), ones, n, n, shifts, gain);
        }
        if ((shared_scaled ? widened_total - widened[r] : 0.0) + gain > kMinorExcessBits) poor |= uint64_t(1) << r;
    }
    return poor;
}

}  // namespace

// The exponents come from the entries' binary exponents, and each entry is scaled once by its row's and column's
// exponents together: no intermediate copy rounds a small entry of a large row into a subnormal. Row factors
// scale every row sum of the walks exactly, so the rows are always scaled; the columns only when that pays.
template <class T>
PowerOfTwoScaling<T>::PowerOfTwoScaling(const T* matrix, std::size_t rows, std::size_t cols, std::size_t row_stride)
    : entries(rows * cols), row_exponents(rows, 0) {
    if (rows > 64) throw std::invalid_argument("Matrix has more than 64 rows");
    Workspace& space = workspace();
    space.exponents.resize(rows * cols);
    int* const exponents = space.exponents.data();
    uint64_t column_rows[64], row_columns[64];  // bit masks of the nonzeros
    std::fill_n(column_rows, cols, 0);
    std::fill_n(row_columns, rows, 0);
    bool all_finite = true, dense = true;
    uint64_t unkept_rows = 0;  // rows with an entry too far below their largest to keep its bits once scaled
    for (std::size_t i = 0; i < rows; ++i) {
        int largest = kZero, smallest = INT_MAX;
        for (std::size_t j = 0; j < cols; ++j) {
            const T& value = matrix[i * row_stride + j];
            all_finite = all_finite && finite(value);
            const int exponent = exponents[i * cols + j] = entry_exponent(value);
            entries[i * cols + j] = value;
            if (exponent == kZero) {
                dense = false;
                continue;
            }
            largest = std::max(largest, exponent);
            smallest = std::min(smallest, exponent);
            column_rows[j] |= uint64_t(1) << i;
            row_columns[i] |= uint64_t(1) << j;
        }
        row_exponents[i] = largest == kZero ? 0 : largest;
        if (largest != kZero && largest - smallest > -Limits::min_exponent) unkept_rows |= uint64_t(1) << i;
    }
    if (rows > cols) possible_minors = rows == 64 ? ~uint64_t(0) : (uint64_t(1) << rows) - 1;
    if (!all_finite || cols == 0) {  // not finite: the walk meets the entries as given, and gives inf or nan
        std::fill(row_exponents.begin(), row_exponents.end(), 0);
        return;
    }
    const uint64_t deletable = matchable_deletions(column_rows, row_columns, rows, cols);
    vanishes = deletable == 0;
    const int minors = std::popcount(deletable);
    if (rows > cols) possible_minors = deletable;
    if (vanishes || (rows > cols && minors == 1)) {  // nothing to balance: no permanent, or a lone one
        std::fill(row_exponents.begin(), row_exponents.end(), 0);
        return;
    }

    const bool balance = rows >= 2 && cols >= 2;  // one column: its factor is common to every term
    space.magnitudes.resize(balance ? rows * cols + 2 * rows : 0);
    double* const magnitudes = space.magnitudes.data();
    double* const row_sums = magnitudes + rows * cols;
    double* const weights = row_sums + rows;
    for (std::size_t i = 0; i < rows; ++i) {
        T* const row = entries.data() + i * cols;
        const double factor = normal_power_of_two(-row_exponents[i]);
        for (std::size_t j = 0; j < cols; ++j)
            row[j] = factor != 0 ? row[j] * factor : scale_by_power_of_two(row[j], -row_exponents[i]);
        if (!balance) continue;
        double sum = 0;
        for (std::size_t j = 0; j < cols; ++j) sum += magnitudes[i * cols + j] = magnitude(row[j]);
        row_sums[i] = sum;
        weights[i] = rows > cols && (deletable >> i & 1) ? double(minors - 1) / minors : 1.0;
    }
    if (!balance) return;

    // The column stage: Sinkhorn's balancing of the magnitudes, rounded to powers of two, or, when some entry lay too
    // far below its row's largest to keep its bits in the row-scaled copy, or the balancing does not settle in
    // kQuickSweeps, the balancing in log2; the columns keep the powers only when that pays.
    double factors[64], initial[64];
    int shifts[64], row_stage_exponents[64];
    const ScaledRows in{magnitudes, row_sums, weights, rows, cols};
    double gain = 0;
    const bool settled =
        unkept_rows == 0 && balance_from_ones(magnitudes, row_sums, weights, rows, cols, rows, factors, initial);
    const ColumnChoice choice =
        settled ? round_factors(in, rows, factors, initial, shifts, gain)
                : log2_column_choice(matrix, row_stride, exponents, weights, rows, cols, shifts, gain);
    std::copy(row_exponents.begin(), row_exponents.end(), row_stage_exponents);
    const bool scaled_columns = choice == ColumnChoice::scale;
    if (scaled_columns) scale_columns(matrix, row_stride, exponents, shifts, *this);
    if (rows == cols + 1)
        poorly_scaled_minors = minors_better_alone(matrix, row_stride, exponents, in, row_stage_exponents,
                                                   unkept_rows, dense, scaled_columns, *this);
}

template <class T>
int PowerOfTwoScaling<T>::exponent() const noexcept {
    return std::accumulate(row_exponents.begin(), row_exponents.end(), column_exponent_sum);
}

template struct PowerOfTwoScaling<double>;
template struct PowerOfTwoScaling<std::complex<double>>;

}  // namespace Backend
