/*
 * Computes the coefficients of photon subsets in place, writing level K from level K + 1, so the
 * levels of one path must run downwards from n - 1 to 0. The record starts with a single non-zero
 * entry at the full set. For one to four photons the templates expand each level into fixed terms,
 * the macro gives these expansions names, and the function groups index them by photon count and
 * level. updateSlapCoefficientsGeneric instead walks the subsets at run time. The two leaves
 * methods stand in for the last update over many output modes at once; they read level 1 and leave
 * the record unchanged.
 */
#include "backend/slap_kernels.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "backend/slap_leaf_sums.hpp"
#include "spaces/state_vector.hpp"

namespace Backend {

namespace {

using Complex = std::complex<double>;

constexpr int binomial(int n, int k) {
    int result = 1;
    // After step i the result is C(n - k + i, i), so the division is exact. For binomial(4, 2) it
    // goes 1, 3, then 3 * 4 / 2 = 6.
    for (int i = 1; i <= k; ++i) result = result * (n - k + i) / i;
    return result;
}

/// The subsets of K photons among N, ascending.
template <int N, int K>
constexpr std::array<int, binomial(N, K)> level_subsets() {
    // The binomial size equals the number of matches, so the array is filled exactly: N = 3, K = 1
    // gives 1, 2, 4.
    std::array<int, binomial(N, K)> result{};
    int at = 0;
    for (int subset = 0; subset < (1 << N); ++subset)
        if (std::popcount(static_cast<unsigned>(subset)) == K) result[at++] = subset;
    return result;
}

/// Adds u[D] c[S + 2^D] when photon D is not in S; nothing at all otherwise.
template <int S, int D>
inline void add_term(const Complex* u, const Complex* c, Complex& sum) {
    if constexpr (((S >> D) & 1) == 0) sum += u[D] * c[S | (1 << D)];
}

/// Writes c[S] (divided by s when `Divide`) and returns |c[S]|^2.
template <int N, int S, bool Divide>
inline double update_subset(const Complex* u, double s, Complex* c) {
    // The comma fold runs left to right, so the terms add up in ascending D. For N = 2, S = 1 only
    // D = 1 remains, giving u[1] * c[3].
    Complex sum = [&]<std::size_t... D>(std::index_sequence<D...>) {
        Complex total = 0.0;
        (add_term<S, static_cast<int>(D)>(u, c, total), ...);
        return total;
    }(std::make_index_sequence<N>{});
    if constexpr (Divide) sum /= s;
    // Writing in place is possible because the sum read only sets with one photon more than S.
    c[S] = sum;
    return squared_magnitude(sum);
}

/// The unrolled update of level K for N photons: one fixed block per subset of the level.
template <int N, int K, bool Divide>
inline double unrolled_update(const Complex* u, double s, std::vector<Complex>& c) {
    // Being static constexpr, the table can supply template arguments inside the lambda without a
    // capture.
    static constexpr auto subsets = level_subsets<N, K>();
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // The fold does not fix the order in which the blocks run; that is harmless, since no
        // block reads an entry of the level being written.
        return (0.0 + ... + update_subset<N, subsets[I], Divide>(u, s, c.data()));
    }(std::make_index_sequence<subsets.size()>{});
}

/// sqrt(k) for every photon count a mode can hold.
const std::array<double, FockState::max_photons + 1> photon_count_roots = [] {
    // Filled during static initialisation, so a static initialiser in another source file must not
    // rely on photonCountRoot.
    std::array<double, FockState::max_photons + 1> roots{};
    for (int k = 0; k <= FockState::max_photons; ++k) roots[k] = std::sqrt(static_cast<double>(k));
    return roots;
}();

/// 1 / sqrt(k), the factor of the generic update.
const std::array<double, FockState::max_photons + 1> photon_count_inverse_roots = [] {
    std::array<double, FockState::max_photons + 1> roots{};
    // Entry 0 is infinite, so readers need a count of at least 1.
    for (int k = 0; k <= FockState::max_photons; ++k) roots[k] = 1.0 / std::sqrt(static_cast<double>(k));
    return roots;
}();

}  // namespace

// The first function discards the sum of squares; the second passes 1.0 for s, which the undivided
// form does not read.
#define LUMENWARP_SLAP_UNROLLED(N, K)                                                            \
    void update_coefficients_##N##_##K(const Complex* u, double s, std::vector<Complex>& c) {    \
        unrolled_update<N, K, true>(u, s, c);                                                    \
    }                                                                                            \
    double update_coefficients_with_proba_##N##_##K(const Complex* u, std::vector<Complex>& c) { \
        return unrolled_update<N, K, false>(u, 1.0, c);                                          \
    }

// K stops at N - 1 because the full set is the starting value and has no level above it to be
// computed from.
LUMENWARP_SLAP_UNROLLED(1, 0)
LUMENWARP_SLAP_UNROLLED(2, 0)
LUMENWARP_SLAP_UNROLLED(2, 1)
LUMENWARP_SLAP_UNROLLED(3, 0)
LUMENWARP_SLAP_UNROLLED(3, 1)
LUMENWARP_SLAP_UNROLLED(3, 2)
LUMENWARP_SLAP_UNROLLED(4, 0)
LUMENWARP_SLAP_UNROLLED(4, 1)
LUMENWARP_SLAP_UNROLLED(4, 2)
LUMENWARP_SLAP_UNROLLED(4, 3)

#undef LUMENWARP_SLAP_UNROLLED

double photonCountRoot(int k) noexcept { return photon_count_roots[static_cast<std::size_t>(k)]; }

void SlapKernelUpdate::leaves(const Matrix& v, int first_mode, const std::vector<int>& state, Complex* out) const {
    // The operations of update_coefficients_N_0, one output mode after the other.
    const int n = record.n;
    const Complex* c = record.coefficients.data();
    // The result goes to out and not to c[0], so the record can serve further modes. out needs
    // room for v.rows() - first_mode values.
    for (Eigen::Index mode = first_mode; mode < v.rows(); ++mode) {
        const Complex* row = v.data() + mode * v.cols();
        Complex sum = 0.0;
        for (int photon = 0; photon < n; ++photon) sum += row[photon] * c[1 << photon];
        *out++ = sum / photon_count_roots[static_cast<std::size_t>(state[static_cast<std::size_t>(mode)] + 1)];
    }
}

// Must run again whenever the matrix changes: leaves takes the entries from these copies and asks
// v only for its row count.
void SlapGenericUpdate::prepareLeaves(const Matrix& v) {
    const auto m = static_cast<std::size_t>(v.rows()), n = static_cast<std::size_t>(v.cols());
    columns_re.resize(m * n);
    columns_im.resize(m * n);
    for (std::size_t photon = 0; photon < n; ++photon)
        for (std::size_t mode = 0; mode < m; ++mode) {
            const Complex value = v(static_cast<Eigen::Index>(mode), static_cast<Eigen::Index>(photon));
            // Each photon's entries lie side by side over the modes, the direction in which leaves
            // adds. With m = 3, mode 2 of photon 1 is at 1 * 3 + 2 = 5.
            columns_re[photon * m + mode] = value.real();
            columns_im[photon * m + mode] = value.imag();
        }
    sums_re.resize(m);
    sums_im.resize(m);
}

void SlapGenericUpdate::leaves(const Matrix& v, int first_mode, const std::vector<int>& state, Complex* out) {
    // The operations of updateSlapCoefficientsGeneric at level 0 (expandSubset of the empty set) for every
    // output mode from first_mode on, photon after photon: each leaf's sum is built in the same order as one
    // leaf at a time would build it, but the loop over the leaves is a vector loop.
    const int n = record.n;
    const auto m = static_cast<std::size_t>(v.rows());
    // first_mode must not exceed m, since the unsigned difference would wrap.
    const std::size_t first = static_cast<std::size_t>(first_mode), count = m - first;
    // The fixed size suffices because initSlapCoefficients refuses more than max_subset_photons
    // photons.
    double l_re[max_subset_photons], l_im[max_subset_photons];
    for (int photon = 0; photon < n; ++photon) {
        l_re[photon] = record.coefficients[1u << photon].real();
        l_im[photon] = record.coefficients[1u << photon].imag();
    }
    double* re = sums_re.data();
    double* im = sums_im.data();
    // Both column pointers skip the first modes while the distance m between photons stays that of
    // whole columns, so sum j belongs to mode first + j.
    slapLeafSums(re, im, count, columns_re.data() + first, columns_im.data() + first, m, n, l_re, l_im);
    for (std::size_t j = 0; j < count; ++j) {
        // state does not yet count the leaf's own photon, hence the + 1, which also keeps the
        // index away from the infinite entry 0.
        const double factor = photon_count_inverse_roots[static_cast<std::size_t>(state[first + j] + 1)];
        out[j] = Complex(re[j] * factor, im[j] * factor);
    }
}

SlapCoefficients initSlapCoefficients(const FockState& input) {
    const int n = input.n();
    // Checked before any shift or allocation, as 2^n entries are requested below.
    if (n > max_subset_photons)
        throw std::length_error(
            fmt::format("SLAP coefficients are limited to {} photons, got {}", max_subset_photons, n));
    SlapCoefficients record;
    record.n = n;
    record.coefficients.assign(std::size_t{1} << n, Complex(0.0, 0.0));
    // The last index, 2^n - 1, is the full set. Two photons in one mode give 1 / sqrt(2) at index
    // 3; with no photons the only entry is both the full and the empty set.
    record.coefficients.back() = Complex(1.0 / std::sqrt(input.prodnfact()), 0.0);
    return record;
}

SlapKernelCoefficients initSlapKernels(const FockState& input) {
    SlapKernelCoefficients record;
    static_cast<SlapCoefficients&>(record) = initSlapCoefficients(input);
    // at() throws std::out_of_range above four photons. The row is copied out, as the table is a
    // temporary. For n = 0 the row is empty, so no kernel may be called.
    record.kernels = create_update_coeff_function_group().at(static_cast<std::size_t>(record.n));
    return record;
}

std::vector<std::vector<SlapUpdateFunction>> create_update_coeff_function_group() {
    // The position in a row is the level K that callers index with, so the order of the entries
    // matters.
    return {{},
            {update_coefficients_1_0},
            {update_coefficients_2_0, update_coefficients_2_1},
            {update_coefficients_3_0, update_coefficients_3_1, update_coefficients_3_2},
            {update_coefficients_4_0, update_coefficients_4_1, update_coefficients_4_2, update_coefficients_4_3}};
}

std::vector<std::vector<SlapProbaFunction>> create_update_with_proba_function_group() {
    return {
        {},
        {update_coefficients_with_proba_1_0},
        {update_coefficients_with_proba_2_0, update_coefficients_with_proba_2_1},
        {update_coefficients_with_proba_3_0, update_coefficients_with_proba_3_1, update_coefficients_with_proba_3_2},
        {update_coefficients_with_proba_4_0, update_coefficients_with_proba_4_1, update_coefficients_with_proba_4_2,
         update_coefficients_with_proba_4_3}};
}

// K must stay below coeffs.n: the full set has no photon outside it, so updating level n would
// replace its coefficient with zero. count must be at least 1.
void updateSlapCoefficientsGeneric(SlapCoefficients& coeffs, const Matrix& v, int mode, int K, int count) {
    const int n = coeffs.n;
    const int full = (1 << n) - 1;
    // The lowest K bits form the smallest subset of the level, from which the walk ascends.
    int subset = (1 << K) - 1;
    if (subset > full) return;
    const double factor = photon_count_inverse_roots[static_cast<std::size_t>(count)];
    const Complex* row = v.data() + static_cast<Eigen::Index>(mode) * v.cols();
    Complex* c = coeffs.coefficients.data();
    while (true) {
        const Complex sum = expandSubset(row, c, subset, full);
        c[subset] = Complex(sum.real() * factor, sum.imag() * factor);
        // The step below cannot take 0: countr_zero would give 32 and the shift would exceed the
        // width of an int.
        if (subset == 0) return;  // level 0 has the empty set only
        // Gosper's step to the next subset of the same size.
        const int t = subset | (subset - 1);
        // From 6 (0110), t is 7 and t + 1 is 8; the right part is 7 >> 2 = 1, giving 9 (1001). For
        // n = 4, K = 2 the walk is 3, 5, 6, 9, 10, 12, and the following 17 exceeds full = 15 and
        // ends it.
        subset = (t + 1) | (((~t & (t + 1)) - 1) >> (std::countr_zero(static_cast<unsigned>(subset)) + 1));
        if (subset > full || subset < 0) return;
    }
}

}  // namespace Backend
