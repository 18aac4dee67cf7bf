#include "backend/permanents/sub_permanents.hpp"

#include <array>
#include <bit>
#include <stdexcept>
#include <vector>

#include "backend/permanents/gray_walk.hpp"
#include "backend/permanents/power_of_two_scaling.hpp"
#include "backend/permanents/ring_arithmetic.hpp"
#include "runtime/interrupt.hpp"

namespace Backend {

namespace {

// Up to this order the scalar loop below wins over setting the lanes up.
constexpr unsigned kMaxScalarOrder = 8;

// The one-pass walk on the calling thread, scalar: for every sign vector of columns 0 .. N-2 (column N-1
// stays +), out[r] += sign * prod_{i != r} v_i through prefix products and a running suffix product. The sums build
// up in a local array, which the compiler keeps apart from the entries (out might alias them).
template <class T>
void minor_permanents_scalar(const T* m, unsigned n, T* out, InterruptSignalHandler::Poll poll) {
    using Real = decltype(std::real(T{}));
    const unsigned rows = n + 1;
    std::array<T, kMaxScalarOrder + 1> sums, prefix, totals{};
    for (unsigned i = 0; i < rows; ++i) {
        T sum{};
        for (unsigned j = 0; j < n; ++j) sum += m[i * n + j];
        sums[i] = sum * Real(0.5);
    }
    poll();
    uint64_t negative = 0;
    const uint64_t steps = uint64_t(1) << (n - 1);
    for (uint64_t k = 0;;) {
        prefix[0] = sums[0];
        for (unsigned i = 1; i < rows; ++i) prefix[i] = multiply(prefix[i - 1], sums[i]);
        T suffix = (k & 1) ? -sums[n] : sums[n];
        totals[n] += (k & 1) ? -prefix[n - 1] : prefix[n - 1];
        for (unsigned r = n - 1; r >= 1; --r) {
            totals[r] += multiply(suffix, prefix[r - 1]);
            suffix = multiply(suffix, sums[r]);
        }
        totals[0] += suffix;
        if (++k == steps) break;
        gray::flip_sign(sums.data(), rows, m, n, k, negative);
        poll();
    }
    for (unsigned i = 0; i < rows; ++i) out[i] = totals[i] * Real(2);  // patterns with last sign - give the same sum
}

// The permanent of the N x N matrix of every row of `matrix` but `skipped`, scaled as the exact permanents are and
// walked as a minor of that matrix over a zero row (whose other minors are 0): the minors' walk, which polls as the
// other sub-permanents do.
template <class T>
T permanent_without_row(const MatrixView<T>& matrix, Eigen::Index skipped, InterruptSignalHandler::Poll poll) {
    const auto n = size_t(matrix.cols());
    std::vector<T> square;
    square.reserve(n * n);
    for (Eigen::Index i = 0; i < matrix.rows(); ++i)
        if (i != skipped) square.insert(square.end(), matrix.row(i).data(), matrix.row(i).data() + n);
    const PowerOfTwoScaling<T> scaled(square.data(), n, n, n);
    if (scaled.vanishes) return T{};
    std::vector<T> tall(scaled.entries);
    tall.resize((n + 1) * n, T{});
    std::vector<T> minors(n + 1);
    computeMinorPermanents<T>(tall.data(), static_cast<unsigned>(n), minors.data(), poll);
    return scale_by_power_of_two(minors[n], scaled.exponent());
}

// The walk runs on a contiguous copy scaled by powers of two per row and column (exact), as the exact
// permanents do; minor r is then unscaled by every exponent but its deleted row's. A minor in which no permutation
// avoids the zeros (one that keeps a zero row or column, say) is 0; when that leaves a single minor, it is computed
// on its own. One scaling serves every minor, and it can leave one of them far from balanced (a column whose weight
// lies in the deleted row): the scaling names the minors whose own scaling would round them much better, and those
// are walked alone with it; the shared walk is skipped when none is left to it.
template <class Vector, class T>
Vector sub_permanents(MatrixView<T> matrix) {
    if (matrix.rows() != matrix.cols() + 1) throw std::runtime_error("Input should have size [N+1,N]");
    gray::check_order(size_t(matrix.cols()));
    const auto poll = InterruptSignalHandler::Poll::on_this_thread();
    Vector result = Vector::Zero(matrix.rows());
    const PowerOfTwoScaling<T> scaled(matrix.data(), size_t(matrix.rows()), size_t(matrix.cols()),
                                      size_t(matrix.outerStride()));
    if (scaled.vanishes) return result;
    if (std::popcount(scaled.possible_minors) == 1) {
        const auto row = Eigen::Index(std::countr_zero(scaled.possible_minors));
        result[row] = permanent_without_row(matrix, row, poll);
        return result;
    }
    const uint64_t alone = scaled.poorly_scaled_minors;
    if (alone != scaled.possible_minors)
        computeMinorPermanents<T>(scaled.entries.data(), static_cast<unsigned>(matrix.cols()), result.data(), poll);
    for (Eigen::Index r = 0; r < matrix.rows(); ++r) {
        if (alone >> r & 1)
            result[r] = permanent_without_row(matrix, r, poll);
        else if (scaled.possible_minors >> r & 1)
            result[r] = scale_by_power_of_two(result[r], scaled.exponent() - scaled.row_exponents[size_t(r)]);
        else
            result[r] = T{};
    }
    return result;
}

}  // namespace

template <class T>
void computeMinorPermanents(const T* matrix, unsigned int N, T* out, InterruptSignalHandler::Poll poll) {
    if (N == 1) {
        out[0] = matrix[1];
        out[1] = matrix[0];
        return;
    }
    if (N == 0) {
        out[0] = T(1);
        return;
    }
    gray::check_order(N);
    const unsigned lane_bits = gray::minor_lane_bits<T>();
    if (N <= kMaxScalarOrder || N - 1 < lane_bits + 1) {
        minor_permanents_scalar(matrix, N, out, poll);
        return;
    }
    const auto plan = gray::glynn_plan(matrix, N + 1, N, N, lane_bits);
    const size_t lanes = size_t(1) << lane_bits;
    std::vector<T> sums((N + 1) * lanes);
    gray::minor_walk(plan, 0, plan.pair_count(), sums.data(), poll);
    using Real = decltype(std::real(T{}));
    for (unsigned r = 0; r <= N; ++r) out[r] = gray::combine_lanes(sums.data() + r * lanes, lane_bits) * Real(2);
}

Eigen::VectorXd sub_permanents_fl(MatrixView<double> matrix) { return sub_permanents<Eigen::VectorXd>(matrix); }

Eigen::VectorXcd sub_permanents_cx(MatrixView<std::complex<double>> matrix) {
    return sub_permanents<Eigen::VectorXcd>(matrix);
}

template void computeMinorPermanents<double>(const double*, unsigned int, double*, InterruptSignalHandler::Poll);
template void computeMinorPermanents<std::complex<double>>(const std::complex<double>*, unsigned int,
                                                            std::complex<double>*, InterruptSignalHandler::Poll);
template void computeMinorPermanents<std::complex<float>>(const std::complex<float>*, unsigned int,
                                                           std::complex<float>*, InterruptSignalHandler::Poll);

}  // namespace Backend
