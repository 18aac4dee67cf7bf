// The calls that users make in loops, at the default thread count (range "threads" 0: every hardware thread)
// beside one thread: Clifford2017 samples of a few photons in small batches, a small noisy SamplingSimulator
// run, small permanents and a small Gurvits estimate; and the large calls of the same kinds, which must keep
// their parallel speed. Wall time (the tasks run on other threads), so small calls show what starting their
// tasks costs beside their work.

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <complex>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "backend/clifford2017.hpp"
#include "backend/clifford_test_support.hpp"
#include "backend/permanents/permanent.hpp"
#include "backend/permanents/permanent_estimate.hpp"
#include "runtime/config.hpp"
#include "runtime/rng.hpp"
#include "simulators/sampling_simulator.hpp"
#include "spaces/state_vector_distribution.hpp"

namespace {

using cx = std::complex<double>;
using ComplexMatrix = Eigen::Matrix<cx, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Sets the thread count for the lifetime of one benchmark and puts the configuration back afterwards.
class ThreadCount {
public:
    // `argument`: the index of the benchmark argument that holds the thread count.
    ThreadCount(benchmark::State& state, int argument) : saved_(config) {
        config.compute_max_thread_count = static_cast<uint32_t>(state.range(argument));
        config.use_single_precision = false;
        state.counters["threads"] = effective_thread_count();
    }
    ~ThreadCount() { config = saved_; }

private:
    Config saved_;
};

ComplexMatrix random_matrix(int n) {
    std::mt19937 generator(11);
    std::normal_distribution<double> normal;
    ComplexMatrix matrix(n, n);
    const double scale = 1 / std::sqrt(2.0 * n);
    for (auto& entry : matrix.reshaped()) entry = cx(normal(generator) * scale, normal(generator) * scale);
    return matrix;
}

// Three photons in the first three of eight modes, on a fixed Haar unitary.
const FockState three_in_eight(std::vector<int>{1, 1, 1, 0, 0, 0, 0, 0});

std::shared_ptr<Backend::Clifford2017> clifford_3_8() {
    auto clifford = std::make_shared<Backend::Clifford2017>();
    clifford->setUnitary(clifford_test::random_unitary(8, 5));
    clifford->setInputState(three_in_eight);
    return clifford;
}

// range(0) = samples per call, range(1) = threads.
void BM_CliffordSamples(benchmark::State& state) {
    const ThreadCount threads(state, 1);
    auto clifford = clifford_3_8();
    clifford->sample();  // builds the runners outside the timed loop
    const auto count = static_cast<unsigned>(state.range(0));
    RNG::rng.seed(1);
    for (auto _ : state) benchmark::DoNotOptimize(clifford->samples(count));
    state.SetItemsProcessed(state.iterations() * count);
}

// One sample on the calling thread: the unit cost that `samples` is measured against.
void BM_CliffordSample(benchmark::State& state) {
    const ThreadCount threads(state, 0);
    auto clifford = clifford_3_8();
    clifford->sample();
    RNG::rng.seed(1);
    for (auto _ : state) benchmark::DoNotOptimize(clifford->sample());
}

// The noisy path of the sampling simulator: a mixture of two three-photon inputs; range(0) = samples.
void BM_SamplingSimulatorMixture(benchmark::State& state) {
    const ThreadCount threads(state, 1);
    simulators::SamplingSimulator simulator(clifford_3_8());
    StateVectorDistribution svd;
    svd[StateVector(three_in_eight)] = 0.5;
    svd[StateVector(FockState(std::vector<int>{1, 1, 0, 1, 0, 0, 0, 0}))] = 0.5;
    const auto count = static_cast<int>(state.range(0));
    RNG::rng.seed(1);
    for (auto _ : state) benchmark::DoNotOptimize(simulator.samples(svd, count, std::nullopt));
    state.SetItemsProcessed(state.iterations() * count);
}

// permanent_cx as Python calls it, default algorithm; range(0) = N.
void BM_PermanentCx(benchmark::State& state) {
    const ThreadCount threads(state, 1);
    const ComplexMatrix matrix = random_matrix(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Backend::permanent_cx(matrix, ""));
}

// estimate_permanent_cx; range(0) = N, range(1) = iterations.
void BM_EstimatePermanentCx(benchmark::State& state) {
    const ThreadCount threads(state, 2);
    const ComplexMatrix matrix = random_matrix(static_cast<int>(state.range(0)));
    const auto iterations = static_cast<uint32_t>(state.range(1));
    RNG::rng.seed(1);
    for (auto _ : state) benchmark::DoNotOptimize(Backend::estimate_permanent_cx(matrix, iterations, ""));
}

}  // namespace

using benchmark::kMicrosecond;
using benchmark::kMillisecond;
BENCHMARK(BM_CliffordSample)->ArgNames({"threads"})->Arg(0)->Arg(1)->Unit(kMicrosecond)->UseRealTime();
BENCHMARK(BM_CliffordSamples)
    ->ArgNames({"count", "threads"})
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->Unit(kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_SamplingSimulatorMixture)
    ->ArgNames({"count", "threads"})
    ->ArgsProduct({{10}, {0, 1}})
    ->Unit(kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_PermanentCx)
    ->ArgNames({"N", "threads"})
    ->ArgsProduct({{3, 5, 7, 9, 11}, {0, 1}})
    ->Unit(kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_EstimatePermanentCx)
    ->ArgNames({"N", "iterations", "threads"})
    ->ArgsProduct({{5}, {100}, {0, 1}})
    ->Unit(kMicrosecond)
    ->UseRealTime();
// Large calls: the parallel speed they must keep.
BENCHMARK(BM_CliffordSamples)->ArgNames({"count", "threads"})->Args({100000, 0})->Unit(kMillisecond)->UseRealTime();
BENCHMARK(BM_SamplingSimulatorMixture)
    ->ArgNames({"count", "threads"})
    ->Args({100000, 0})
    ->Unit(kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PermanentCx)
    ->ArgNames({"N", "threads"})
    ->ArgsProduct({{20, 24, 28}, {0}})
    ->Unit(kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EstimatePermanentCx)
    ->ArgNames({"N", "iterations", "threads"})
    ->Args({5, 1000000, 0})
    ->Unit(kMillisecond)
    ->UseRealTime();
