// Permanent kernels: Glynn on one thread, Ryser over tasks, the module functions permanent_cx and
// permanent_fl on every core, the row-deleted sub-permanents and the Gurvits estimate. Counters:
// "ns_per_row_step" is the time of one Gray-code step divided by the number of rows, in nanoseconds (shown
// with the suffix "s"); "madd_per_s" counts N multiply-adds per step, that is N * 2^(N-1) per permanent for
// Glynn, for Ryser (which walks Glynn's terms) and for the module functions, so their rates compare directly.
// The second argument of the kernel benchmarks picks the instruction set: 0 baseline x86-64, 1 AVX2 with FMA,
// 2 AVX-512.

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <Eigen/QR>
#include <algorithm>
#include <complex>
#include <numeric>
#include <random>
#include <thread>

#include "backend/permanents/gray_walk.hpp"
#include "backend/permanents/permanent.hpp"
#include "backend/permanents/permanent_estimate.hpp"
#include "backend/permanents/sub_permanents.hpp"
#include "runtime/config.hpp"

namespace {

using cx = std::complex<double>;
template <class T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

template <class T>
RowMatrix<T> random_matrix(int rows, int cols, uint32_t seed = 7) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    RowMatrix<T> matrix(rows, cols);
    for (auto& entry : matrix.reshaped()) {
        if constexpr (std::is_same_v<T, double>)
            entry = normal(generator) / std::sqrt(rows);
        else {
            using Real = typename T::value_type;
            const double scale = 1 / std::sqrt(2.0 * rows);
            const double re = normal(generator) * scale, im = normal(generator) * scale;
            entry = T(Real(re), Real(im));
        }
    }
    return matrix;
}

void set_rates(benchmark::State& state, double steps, double rows) {
    state.counters["ns_per_row_step"] = benchmark::Counter(double(state.iterations()) * steps * rows * 1e-9,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["madd_per_s"] =
        benchmark::Counter(double(state.iterations()) * steps * rows, benchmark::Counter::kIsRate);
}

// Runs the kernels with the instruction set of the benchmark's second argument while it lives.
class InstructionSet {
public:
    explicit InstructionSet(benchmark::State& state) : previous_(Backend::gray::instruction_set()) {
        static const char* const names[] = {"baseline", "avx2", "avx512"};
        available_ = Backend::gray::use_instruction_set(names[state.range(1)]);
        if (available_)
            state.SetLabel(names[state.range(1)]);
        else
            state.SkipWithError("instruction set not available");
    }
    ~InstructionSet() { Backend::gray::use_instruction_set(previous_); }
    bool available() const { return available_; }

private:
    const char* previous_;
    bool available_;
};

/// The first `cols` columns of a rows x rows unitary (orthogonal when real) drawn from the Haar measure: the
/// rows x cols matrices whose sub-permanents give output amplitudes.
template <class T>
RowMatrix<T> unitary_columns(int rows, int cols, uint32_t seed = 7) {
    const RowMatrix<T> gaussian = random_matrix<T>(rows, rows, seed);
    Eigen::HouseholderQR<Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>> qr(gaussian);
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> q = qr.householderQ();
    return q.leftCols(cols);
}

/// Block-diagonal unitary of blocks of `block` rows (the last block takes what is left), each drawn from the Haar
/// measure, with its rows permuted at random: the transfer matrices of circuits whose modes mix in separate groups.
template <class T>
RowMatrix<T> block_unitary(int rows, int block, uint32_t seed = 7) {
    RowMatrix<T> u = RowMatrix<T>::Zero(rows, rows);
    for (int start = 0; start < rows; start += block) {
        const int size = std::min(block, rows - start);
        u.block(start, start, size, size) = unitary_columns<T>(size, size, seed + uint32_t(start));
    }
    std::vector<int> order(size_t(rows), 0);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    RowMatrix<T> permuted(rows, rows);
    for (int i = 0; i < rows; ++i) permuted.row(i) = u.row(order[size_t(i)]);
    return permuted;
}

/// The (n + 1) x n matrix of BM_SubPermanentsFunction's range(1): 0 independent normal entries, 1 the columns of a
/// Haar unitary, 2 those with one entry 0, 3 with 3 entries 0, 4 of a unitary of two diagonal blocks, 5 of a
/// unitary of 3 x 3 blocks with its rows permuted (a permutation with dense blocks), 6 Haar columns with n entries 0
/// (about one a row), 7, 8 and 9 normal entries of which 10%, 30% and 50% (at random places) are 0.
template <class T>
RowMatrix<T> sub_permanents_input(int n, int kind) {
    switch (kind) {
        case 0: return random_matrix<T>(n + 1, n);
        case 4: return block_unitary<T>(n + 1, (n + 2) / 2).leftCols(n);
        case 5: return block_unitary<T>(n + 1, 3).leftCols(n);
        default: break;
    }
    if (kind >= 7) {
        RowMatrix<T> matrix = random_matrix<T>(n + 1, n);
        std::vector<int> places(size_t((n + 1) * n));
        std::iota(places.begin(), places.end(), 0);
        std::shuffle(places.begin(), places.end(), std::mt19937(13));
        const int zeros = (kind == 7 ? 10 : kind == 8 ? 30 : 50) * (n + 1) * n / 100;
        for (int k = 0; k < zeros; ++k) matrix(places[size_t(k)] / n, places[size_t(k)] % n) = T(0);
        return matrix;
    }
    RowMatrix<T> matrix = unitary_columns<T>(n + 1, n);
    std::mt19937 generator(11);
    for (int zero = 0; zero < (kind == 2 ? 1 : kind == 3 ? 3 : kind == 6 ? n : 0); ++zero)
        matrix(int(generator() % unsigned(n + 1)), int(generator() % unsigned(n))) = T(0);
    return matrix;
}

template <class T>
void BM_Glynn(benchmark::State& state) {
    const int n = int(state.range(0));
    const InstructionSet isa(state);
    if (!isa.available()) return;
    const auto matrix = random_matrix<T>(n, n);
    for (auto _ : state) benchmark::DoNotOptimize(Backend::permanentGlynn<T>(matrix));
    set_rates(state, std::ldexp(1.0, n - 1), n);
}

template <class T>
void BM_Ryser(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto threads = unsigned(state.range(1));
    const auto matrix = random_matrix<T>(n, n);
    for (auto _ : state) benchmark::DoNotOptimize(Backend::permanentRyser<T>(matrix, threads));
    set_rates(state, std::ldexp(1.0, n - 1), n);
    state.SetLabel(std::to_string(threads) + " tasks");
}

/// permanent_cx / permanent_fl as Python calls them, the scaling of rows and columns included: range(1) 0
/// takes the default algorithm on every core (compute_max_thread_count 0), 1 takes "glynn" on one core (beside
/// BM_Glynn, the cost of the scaling).
template <class T>
void BM_PermanentFunction(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool glynn = state.range(1) != 0;
    const Config saved = config;
    config.compute_max_thread_count = glynn ? 1 : 0;
    const auto matrix = random_matrix<T>(n, n);
    const std::string ptype = glynn ? "glynn" : "";
    for (auto _ : state) {
        if constexpr (std::is_same_v<T, double>)
            benchmark::DoNotOptimize(Backend::permanent_fl(matrix, ptype));
        else
            benchmark::DoNotOptimize(Backend::permanent_cx(matrix, ptype));
    }
    state.SetLabel(std::string(Backend::gray::instruction_set()) + ", " + std::to_string(effective_thread_count()) +
                   " threads");
    config = saved;
    set_rates(state, std::ldexp(1.0, n - 1), n);
}

/// sub_permanents_cx / sub_permanents_fl as Python calls them, the scaling of rows and columns included (beside
/// BM_MinorPermanents, the cost of the scaling). range(1) picks the matrix, as sub_permanents_input says.
template <class T>
void BM_SubPermanentsFunction(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto matrix = sub_permanents_input<T>(n, int(state.range(1)));
    for (auto _ : state) {
        if constexpr (std::is_same_v<T, double>)
            benchmark::DoNotOptimize(Backend::sub_permanents_fl(matrix));
        else
            benchmark::DoNotOptimize(Backend::sub_permanents_cx(matrix));
    }
    state.SetLabel(Backend::gray::instruction_set());
    set_rates(state, std::ldexp(1.0, n - 1), n);
}

template <class T>
void BM_MinorPermanents(benchmark::State& state) {
    const int n = int(state.range(0));
    const InstructionSet isa(state);
    if (!isa.available()) return;
    const auto matrix = random_matrix<T>(n + 1, n);
    std::vector<T> out(n + 1);
    for (auto _ : state) {
        Backend::computeMinorPermanents<T>(matrix.data(), unsigned(n), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    set_rates(state, std::ldexp(1.0, n - 1), n);
}

void BM_IntegerRyser(benchmark::State& state) {
    const int n = int(state.range(0));
    RowMatrix<int64_t> matrix(n, n);
    std::mt19937 generator(3);
    for (auto& entry : matrix.reshaped()) entry = int64_t(generator() % 3);
    for (auto _ : state) benchmark::DoNotOptimize(Backend::permanent_in(matrix, "ryser"));
    set_rates(state, std::ldexp(1.0, n), n);
}

void BM_Gurvits(benchmark::State& state) {
    const int n = int(state.range(0));
    const auto matrix = random_matrix<cx>(n, n);
    const auto iterations = uint32_t(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(Backend::permanentGurvits<cx>(matrix, iterations, 1));
    state.counters["samples_per_s"] = benchmark::Counter(double(state.iterations()) * iterations,
                                                         benchmark::Counter::kIsRate);
}

const int hardware_threads = int(std::max(1u, std::thread::hardware_concurrency()));

}  // namespace

using benchmark::kMillisecond;
BENCHMARK(BM_Glynn<cx>)->ArgsProduct({{12, 20, 24, 26, 28}, {0, 1, 2}})->Unit(kMillisecond);
BENCHMARK(BM_Glynn<double>)->ArgsProduct({{20, 24, 26, 28}, {0, 1, 2}})->Unit(kMillisecond);
BENCHMARK(BM_Ryser<cx>)->ArgsProduct({{20, 24, 28}, {1, hardware_threads}})->Unit(kMillisecond)->UseRealTime();
BENCHMARK(BM_Ryser<double>)->ArgsProduct({{24, 28}, {1, hardware_threads}})->Unit(kMillisecond)->UseRealTime();
BENCHMARK(BM_PermanentFunction<cx>)->ArgsProduct({{24, 26, 28}, {0, 1}})->Unit(kMillisecond)->UseRealTime();
BENCHMARK(BM_PermanentFunction<double>)->ArgsProduct({{24, 26, 28}, {0, 1}})->Unit(kMillisecond)->UseRealTime();
// Small orders, where the scaling's O(N^2) pass weighs most beside the O(2^N N) walk.
BENCHMARK(BM_PermanentFunction<cx>)->ArgsProduct({{3, 6, 10, 14}, {1}})->UseRealTime();
BENCHMARK(BM_PermanentFunction<double>)->ArgsProduct({{3, 6, 10, 14}, {1}})->UseRealTime();
BENCHMARK(BM_SubPermanentsFunction<cx>)->ArgsProduct({{4, 8, 12, 16, 20}, {0, 1}});
BENCHMARK(BM_SubPermanentsFunction<double>)->ArgsProduct({{4, 8, 12, 16, 20}, {0, 1}});
// Matrices with exact zeros, as the transfer matrices of circuits with separate or untouched modes have.
BENCHMARK(BM_SubPermanentsFunction<cx>)->ArgsProduct({{8, 12, 14, 20}, {2, 3, 4, 5, 6}});
BENCHMARK(BM_SubPermanentsFunction<double>)->ArgsProduct({{8, 12, 14, 20}, {2, 3, 4, 5, 6}});
// Normal entries with a share of zeros at random places, beside kind 0 (none) at the same orders.
BENCHMARK(BM_SubPermanentsFunction<cx>)->ArgsProduct({{8, 12, 16, 20}, {7, 8, 9}});
BENCHMARK(BM_SubPermanentsFunction<double>)->ArgsProduct({{8, 12, 16, 20}, {7, 8, 9}});
BENCHMARK(BM_MinorPermanents<cx>)->ArgsProduct({{12, 20, 24, 26}, {0, 1, 2}})->Unit(kMillisecond);
BENCHMARK(BM_MinorPermanents<std::complex<float>>)->ArgsProduct({{20, 24}, {1, 2}})->Unit(kMillisecond);
BENCHMARK(BM_MinorPermanents<double>)->ArgsProduct({{20, 24}, {1, 2}})->Unit(kMillisecond);
BENCHMARK(BM_IntegerRyser)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Gurvits)->Args({20, 10000})->Unit(benchmark::kMillisecond);
