#include "backend/permanents/permanent_estimate.hpp"

#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <stdexcept>

#include "runtime/config.hpp"
#include "runtime/rng.hpp"

namespace Backend {

namespace {

double squared_modulus(double value) noexcept { return value * value; }

double squared_modulus(const std::complex<double>& value) noexcept {
    if (std::isinf(value.real()) || std::isinf(value.imag())) return std::numeric_limits<double>::infinity();
    return value.real() * value.real() + value.imag() * value.imag();
}

// One task: `samples` Glynn samples from a generator seeded with `seed`; returns (sum, sum of |sample|^2).
// The task's own generator draws the same sequence as its thread's RNG::rng reseeded with `seed` would,
// and leaves the generator of the thread it runs on untouched.
template <class T>
std::pair<T, double> gurvits_task(const MatrixView<T>& matrix, unsigned samples, uint32_t seed) {
    std::mt19937 generator(seed);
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
std::pair<T, double> permanentGurvits(MatrixView<T> matrix, uint32_t n_iter, unsigned threads) {
    const auto shares = computeIterationPerThread(n_iter, std::max(threads, 1u));
    std::vector<uint32_t> seeds(shares.size());
    for (auto& seed : seeds) seed = static_cast<uint32_t>(RNG::rng());

    // Task 0 runs on the calling thread; the others on threads of their own.
    std::vector<std::future<std::pair<T, double>>> futures;
    for (size_t task = 1; task < shares.size(); ++task)
        futures.push_back(std::async(std::launch::async, [&matrix, share = shares[task], seed = seeds[task]] {
            return gurvits_task(matrix, share, seed);
        }));
    auto [sum, squares] = gurvits_task(matrix, shares[0], seeds[0]);
    for (auto& future : futures) {
        const auto [task_sum, task_squares] = future.get();
        sum += task_sum;
        squares += task_squares;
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

template std::pair<double, double> permanentGurvits<double>(MatrixView<double>, uint32_t, unsigned);
template std::pair<std::complex<double>, double> permanentGurvits<std::complex<double>>(
    MatrixView<std::complex<double>>, uint32_t, unsigned);

}  // namespace Backend
