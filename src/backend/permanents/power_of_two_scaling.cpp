#include "backend/permanents/power_of_two_scaling.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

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
// balancing after the assignment kMaxSweeps; no factor may fall below kFactorFloor times the largest.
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

// Scratch memory of the column stage, kept by each thread from one matrix to the next.
struct Workspace {
    std::vector<int> exponents;      // of the entries
    std::vector<double> magnitudes;  // of the entries scaled so far, then the row sums
    std::vector<int> integers;
    std::vector<double> reals;
};

Workspace& workspace() {
    thread_local Workspace space;
    return space;
}

// Column sums of the rows x cols matrix `w` with each row scaled to sum 1, given the inverse row sums. kCols, when
// not 0, is cols known at compile time (so are the sweeps below), which pays for the smallest orders.
template <size_t kCols = 0>
void normalised_column_sums(const double* w, size_t rows, size_t runtime_cols, const double* inverse_row_sums,
                            double* column_sums) noexcept {
    const size_t cols = kCols != 0 ? kCols : runtime_cols;
    for (size_t j = 0; j < cols; ++j) column_sums[j] = w[j] * inverse_row_sums[0];
    for (size_t i = 1; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) column_sums[j] += w[i * cols + j] * inverse_row_sums[i];
}

// Sinkhorn's balancing of the nonnegative rows x cols matrix `w` (row-major, every row with an entry of at least
// 0.5 and none of 1 or more): column factors d such that once each row of w D is scaled to sum 1, every column sums
// to rows / cols. From d = 1, whose column sums the caller gives in `column_sums` (of w with each row scaled to sum
// 1), each sweep sets the factors that scale the columns, then scales the rows again, until no factor moves by
// kSweepMove or more, for at most `max_sweeps` sweeps. A sweep is homogeneous in d, so their scale stays put; at the
// end the factors are divided by the largest, and none is left below kFactorFloor. Returns whether it settled; it
// gives up when a factor would leave [kFactorFloor, 1 / kFactorFloor] (d then holds the factors reached so far).
// `column_sums` and `inverse_row_sums` (rows doubles) are overwritten. O(rows x cols) a sweep.
template <size_t kCols>
bool balance_columns(const double* w, size_t rows, size_t runtime_cols, unsigned max_sweeps, double* factors,
                     double* column_sums, double* inverse_row_sums) noexcept {
    const size_t cols = kCols != 0 ? kCols : runtime_cols;
    const double target = double(rows) / double(cols);
    std::fill(factors, factors + cols, 1.0);
    bool settled = false;
    for (unsigned sweep = 0; sweep < max_sweeps; ++sweep) {
        settled = true;
        for (size_t j = 0; j < cols; ++j) {
            const double next = target / column_sums[j];
            if (!(next >= kFactorFloor && next <= 1 / kFactorFloor)) return false;  // also a column that underflowed
            settled = settled && next < kSweepMove * factors[j] && factors[j] < kSweepMove * next;
            factors[j] = next;
        }
        if (settled) break;
        for (size_t i = 0; i < rows; ++i) {
            double sum = 0;
            for (size_t j = 0; j < cols; ++j) sum += w[i * cols + j] * factors[j];
            inverse_row_sums[i] = sum;
        }
        for (size_t i = 0; i < rows; ++i) inverse_row_sums[i] = 1 / inverse_row_sums[i];  // sum >= 0.5 kFactorFloor
        normalised_column_sums<kCols>(w, rows, cols, inverse_row_sums, column_sums);
    }
    const double to_one = 1 / *std::max_element(factors, factors + cols);
    for (size_t j = 0; j < cols; ++j) factors[j] = std::max(factors[j] * to_one, kFactorFloor);
    return settled;
}

bool balance_columns(const double* w, size_t rows, size_t cols, unsigned max_sweeps, double* factors,
                     double* column_sums, double* inverse_row_sums) noexcept {
    switch (cols) {
        case 2:
            return balance_columns<2>(w, rows, cols, max_sweeps, factors, column_sums, inverse_row_sums);
        case 3:
            return balance_columns<3>(w, rows, cols, max_sweeps, factors, column_sums, inverse_row_sums);
        case 4:
            return balance_columns<4>(w, rows, cols, max_sweeps, factors, column_sums, inverse_row_sums);
        case 5:
            return balance_columns<5>(w, rows, cols, max_sweeps, factors, column_sums, inverse_row_sums);
        case 6:
            return balance_columns<6>(w, rows, cols, max_sweeps, factors, column_sums, inverse_row_sums);
        default:
            return balance_columns<0>(w, rows, cols, max_sweeps, factors, column_sums, inverse_row_sums);
    }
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

// The column stage of PowerOfTwoScaling, on a matrix without zero rows or columns whose rows `scaling` has already
// scaled, given the magnitudes of its entries and their row sums. Column powers: Sinkhorn's balancing of the
// magnitudes, rounded to powers of two; when it does not settle in kQuickSweeps (entries that matter lie far below
// their rows' largest, as when zeros keep the sweeps from spreading a column's weight), the max-product assignment
// first and then the balancing of what it leaves. The columns keep them only when they shrink the walks' rounding
// bound B = prod_i sum_j |s_ij| / per(|S|) by more than kColumnGainBits; for an (N + 1) x N matrix B is the mean of
// the minors' bounds in log, so that the row sums count with weight N / (N + 1). Returns false when no assignment
// avoids the zero entries.
template <class T>
bool scale_columns(const T* matrix, size_t rows, size_t cols, size_t row_stride, const int* exponents,
                   double* magnitudes, const double* row_sums, PowerOfTwoScaling<T>& scaling) {
    Workspace& space = workspace();
    space.reals.resize(rows + 4 * cols);
    space.integers.resize(rows + cols);
    double* const inverse_row_sums = space.reals.data();
    double* const initial_column_sums = inverse_row_sums + rows;  // of the rows as scaled so far, scaled to sum 1
    double* const column_sums = initial_column_sums + cols;
    double* const factors = column_sums + cols;
    double* const powers = factors + cols;
    int* const heights = space.integers.data();  // row exponents of `magnitudes`
    int* const shifts = heights + rows;          // column j is multiplied by 2^shifts[j]
    for (size_t i = 0; i < rows; ++i) {
        inverse_row_sums[i] = 1 / row_sums[i];
        heights[i] = scaling.row_exponents[i];
    }
    normalised_column_sums(magnitudes, rows, cols, inverse_row_sums, initial_column_sums);
    std::copy_n(initial_column_sums, cols, column_sums);
    std::fill(shifts, shifts + cols, 0);
    if (!balance_columns(magnitudes, rows, cols, kQuickSweeps, factors, column_sums, inverse_row_sums)) {
        if (!assignment_column_shifts(exponents, rows, cols, shifts)) return false;
        for (size_t i = 0; i < rows; ++i) {
            heights[i] = row_height(exponents + i * cols, shifts, cols);
            double sum = 0;
            for (size_t j = 0; j < cols; ++j)
                sum += magnitudes[i * cols + j] =
                    std::ldexp(magnitude(matrix[i * row_stride + j]), shifts[j] - heights[i]);
            inverse_row_sums[i] = 1 / sum;
        }
        normalised_column_sums(magnitudes, rows, cols, inverse_row_sums, column_sums);
        balance_columns(magnitudes, rows, cols, kMaxSweeps, factors, column_sums, inverse_row_sums);
    }
    // By Jensen's inequality (the log of a row's weighted mean is at least the weighted mean of the logs) the gain
    // is at most sum_j s_j (1 - c_j / t), c_j the initial column sums and t = rows / cols: a bound that spares most
    // balanced matrices the exact value.
    bool all_equal = true;
    double gain_bound = 0;
    for (size_t j = 0; j < cols; ++j) {
        const int rounded = nearest_exponent(factors[j]);  // in [-900, 0]
        powers[j] = normal_power_of_two(rounded);
        shifts[j] += rounded;
        all_equal = all_equal && shifts[j] == shifts[0];
        gain_bound += shifts[j] * (1 - initial_column_sums[j] * double(cols) / double(rows));
    }
    if (all_equal || gain_bound <= kColumnGainBits) return true;  // all equal: the walks round as with none

    // log2 of B before over B after. Row i of `magnitudes` with the rounded factors is the balanced row times
    // 2^(k_i - heights[i]), k_i its largest entry's exponent, whence the exponents' part.
    double ratio = 1;
    long exponent_part = 0;
    for (size_t i = 0; i < rows; ++i) {
        double sum = 0;
        for (size_t j = 0; j < cols; ++j) sum += magnitudes[i * cols + j] * powers[j];
        ratio *= row_sums[i] / binary_mantissa(sum);  // in [0.5, 2 cols); sum >= 0.5 kFactorFloor
        exponent_part += long(scaling.row_exponents[i]) - heights[i] - binary_exponent(sum);
    }
    const long shift_sum = std::accumulate(shifts, shifts + cols, 0L);
    const double gain = double(cols) / double(rows) * (std::log2(ratio) + double(exponent_part)) + double(shift_sum);
    if (gain <= kColumnGainBits) return true;

    for (size_t i = 0; i < rows; ++i) {
        const int height = row_height(exponents + i * cols, shifts, cols);
        for (size_t j = 0; j < cols; ++j)
            scaling.entries[i * cols + j] = scaled(matrix[i * row_stride + j], shifts[j] - height);
        scaling.row_exponents[i] = height;
    }
    scaling.column_exponent_sum = int(-shift_sum);
    return true;
}

}  // namespace

// The exponents come from the entries' binary exponents, and each entry is scaled once by its row's and column's
// exponents together: no intermediate copy rounds a small entry of a large row into a subnormal. Row factors
// scale every row sum of the walks exactly, so the rows are always scaled; the columns only when that pays.
template <class T>
PowerOfTwoScaling<T>::PowerOfTwoScaling(const T* matrix, std::size_t rows, std::size_t cols, std::size_t row_stride)
    : entries(rows * cols), row_exponents(rows, 0) {
    Workspace& space = workspace();
    space.exponents.resize(rows * cols);
    int* const exponents = space.exponents.data();
    bool all_finite = true;
    for (std::size_t i = 0; i < rows; ++i) {
        int largest = kZero;
        for (std::size_t j = 0; j < cols; ++j) {
            const T& value = matrix[i * row_stride + j];
            all_finite = all_finite && finite(value);
            largest = std::max(largest, exponents[i * cols + j] = entry_exponent(value));
            entries[i * cols + j] = value;
        }
        if (largest == kZero) zero_rows.push_back(i);
        row_exponents[i] = largest;
    }
    if (!all_finite || cols == 0) {  // not finite: the walk meets the entries as given, and gives inf or nan
        zero_rows.clear();
        std::fill(row_exponents.begin(), row_exponents.end(), 0);
        return;
    }
    bool zero_column = false;
    for (std::size_t j = 0; j < cols && !zero_column; ++j) {
        std::size_t i = 0;
        while (i < rows && exponents[i * cols + j] == kZero) ++i;
        zero_column = i == rows;
    }
    vanishes = zero_column || zero_rows.size() + cols > rows;
    if (!vanishes && zero_rows.empty()) {
        const bool balance = rows >= 2 && cols >= 2;  // one column: its factor is common to every term
        space.magnitudes.resize(balance ? rows * cols + rows : 0);
        double* const magnitudes = space.magnitudes.data();
        for (std::size_t i = 0; i < rows; ++i) {
            T* const row = entries.data() + i * cols;
            const double factor = normal_power_of_two(-row_exponents[i]);
            for (std::size_t j = 0; j < cols; ++j)
                row[j] = factor != 0 ? row[j] * factor : scale_by_power_of_two(row[j], -row_exponents[i]);
            if (!balance) continue;
            double sum = 0;
            for (std::size_t j = 0; j < cols; ++j) sum += magnitudes[i * cols + j] = magnitude(row[j]);
            magnitudes[rows * cols + i] = sum;
        }
        if (!balance ||
            scale_columns(matrix, rows, cols, row_stride, exponents, magnitudes, magnitudes + rows * cols, *this))
            return;
        vanishes = true;
    }
    std::fill(row_exponents.begin(), row_exponents.end(), 0);  // nothing is scaled
    for (std::size_t i = 0; i < rows; ++i) std::copy_n(matrix + i * row_stride, cols, entries.begin() + i * cols);
}

template <class T>
int PowerOfTwoScaling<T>::exponent() const noexcept {
    return std::accumulate(row_exponents.begin(), row_exponents.end(), column_exponent_sum);
}

template struct PowerOfTwoScaling<double>;
template struct PowerOfTwoScaling<std::complex<double>>;

}  // namespace Backend
