#include "backend/permanents/permanent_estimate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "runtime/config.hpp"
#include "runtime/launch.hpp"
#include "runtime/lazy_mt19937.hpp"
#include "runtime/rng.hpp"

namespace Backend {

namespace {

double squared_modulus(double value) noexcept { return value * value; }

double squared_modulus(const std::complex<double>& value) noexcept {
    if (std::isinf(value.real()) || std::isinf(value.imag())) return std::numeric_limits<double>::infinity();
    return value.real() * value.real() + value.imag() * value.imag();
}

// One share: `samples` Glynn samples drawn from `generator`, the share's own generator, which draws the
// sequence of a thread's RNG::rng reseeded with the share's seed and leaves the generator of the thread
// it runs on untouched. Returns (sum, sum of |sample|^2).
template <class T>
std::pair<T, double> gurvits_task(const MatrixView<T>& matrix, unsigned samples, RNG::LazyMt19937& generator) {
    T sum{};
    double squares = 0;
    const auto n = static_cast<unsigned>(matrix.rows());
    std::vector<double> x(n);
    for (unsigned sample = 0; sample < samples; ++sample) {
        int sign = 1;
        for (unsigned k = 0; k < n; ++k) {
            x[k] = (generator() & 1) ? 1.0 : -1.0;
            sign *= static_cast<int>(x[k]);
        }
        T d = T(sign);
        for (unsigned i = 0; i < n; ++i) {
            const T* row = matrix.data() + i * matrix.outerStride();
            T dot{};
            for (unsigned j = 0; j < n; ++j) dot += row[j] * x[j];
            d *= dot;
        }
        sum += d;
        squares += squared_modulus(d);
    }
    return {sum, squares};
}

// The estimated wall time of `iterations` Glynn samples of an n x n matrix on one thread: n draws and n row
// products of n terms each, at about 3 ns a term.
std::chrono::nanoseconds gurvits_cost(uint32_t iterations, Eigen::Index n) {
    const double terms = double(iterations) * double(n) * double(n + 2);
    return std::chrono::nanoseconds(static_cast<int64_t>(std::min(3.0 * terms, 1e18)));
}

template <class T>
std::pair<T, double> estimate(MatrixView<T> matrix, uint32_t n_iter) {
    if (matrix.rows() != matrix.cols()) throw std::runtime_error("Input should have size [N,N]");
    return permanentGurvits<T>(matrix, n_iter, effective_thread_count());
}

}  // namespace

std::vector<unsigned> computeIterationPerThread(unsigned total, unsigned threads) {
    if (total < threads) return {total};
    const unsigned share = static_cast<unsigned>((uint64_t(total) + threads - 1) / threads);
    std::vector<unsigned> shares(threads);
    unsigned remaining = total;
    for (unsigned& task_share : shares) {
        task_share = std::min(share, remaining);
        remaining -= task_share;
    }
    return shares;
}

template <class T>
std::pair<T, double> permanentGurvits(MatrixView<T> matrix, uint32_t n_iter, unsigned threads, Launch launch) {
    const auto shares = computeIterationPerThread(n_iter, std::max(threads, 1u));
    std::vector<uint32_t> seeds(shares.size());
    for (auto& seed : seeds) seed = static_cast<uint32_t>(RNG::rng());

    // Each share's sums, computed wherever the launch puts them: groups of consecutive shares, the first on
    // the calling thread unless tasks are forced, the others on tasks of their own (or, when a task's thread
    // cannot start, on the calling thread after its own group).
    std::vector<std::pair<T, double>> results(shares.size());
    const auto run_group = [&](size_t first, size_t last) {
        if (first == last) return;
        std::vector<RNG::LazyMt19937> generators(seeds.begin() + first, seeds.begin() + last);
        // Seeding is most of a small share's cost: the group's generators are seeded side by side, as far
        // as the draws of its first (largest) share read.
        const uint64_t draws = uint64_t(shares[first]) * uint64_t(matrix.rows());
        RNG::LazyMt19937::seed_together(generators, unsigned(std::min<uint64_t>(draws, 624)));
        for (size_t share = first; share < last; ++share)
            results[share] = gurvits_task(matrix, shares[share], generators[share - first]);
    };
    const size_t groups = launch == Launch::inline_only ? 1
                          : launch == Launch::tasks
                              ? shares.size()
                              : worthwhile_tasks(gurvits_cost(n_iter, matrix.rows()), unsigned(shares.size()));
    const auto group_start = [&](size_t group) { return group * shares.size() / groups; };
    std::vector<Share> started;
    started.reserve(groups);
    for (size_t group = launch == Launch::tasks ? 0 : 1; group < groups; ++group)
        started.emplace_back(
            [&run_group, &group_start, group] { run_group(group_start(group), group_start(group + 1)); });
    if (launch != Launch::tasks) run_group(0, group_start(1));
    for (auto& share : started) share.get();

    // The shares' sums added in share order: the result does not depend on where they were computed.
    auto [sum, squares] = results[0];
    for (size_t share = 1; share < results.size(); ++share) {
        sum += results[share].first;
        squares += results[share].second;
    }

    const auto count = static_cast<double>(n_iter);
    const T mean = sum / count;
    double variance = squares / count - squared_modulus(mean);
    if (variance < 0) variance = 0;  // rounding can push a vanishing variance below 0; NaN stays NaN
    return {mean, 2.58 * std::sqrt(variance / count)};
}

std::pair<double, double> estimate_permanent_fl(MatrixView<double> matrix, uint32_t n_iter, const std::string&) {
    return estimate(matrix, n_iter);
}

std::pair<std::complex<double>, double> estimate_permanent_cx(MatrixView<std::complex<double>> matrix,
                                                              uint32_t n_iter, const std::string&) {
    return estimate(matrix, n_iter);
}

template std::pair<double, double> permanentGurvits<double>(MatrixView<double>, uint32_t, unsigned, Launch);
template std::pair<std::complex<double>, double> permanentGurvits<std::complex<double>>(
    MatrixView<std::complex<double>>, uint32_t, unsigned, Launch);

}  // namespace Backend
