// The sampling simulator's noisy path against the thread count: a photon source (losses 0.1,
// indistinguishability 0.9, g2 0.01) on n photons in the first n of m modes, and the same perfect
// input read by general PPNR detectors (two wires, efficiency 0.9, every mode), and calls for a few samples.
// Items are samples and the clock is wall time, so the reports read as samples per second of the whole call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "backend/clifford_test_support.hpp"
#include "detector/ppnr_detector.hpp"
#include "runtime/config.hpp"
#include "runtime/rng.hpp"
#include "simulators/sampling_simulator.hpp"
#include "source/source.hpp"

namespace {

FockState first_modes(int m, int n) {
    std::vector<int> counts(static_cast<size_t>(m), 0);
    std::fill_n(counts.begin(), n, 1);
    return FockState(counts);
}

// A simulator on a fresh back-end holding a seeded Haar unitary of m modes, with `threads` workers.
std::unique_ptr<simulators::SamplingSimulator> simulator(int m, unsigned threads) {
    config.compute_max_thread_count = threads;
    config.use_single_precision = false;
    auto backend = std::make_shared<Backend::Clifford2017>();
    backend->setUnitary(clifford_test::random_unitary(m, 7));
    return std::make_unique<simulators::SamplingSimulator>(backend);
}

// Enough samples per call that the tail of the last shots is small beside every worker's share.
int samples_per_call(int n, unsigned threads) { return static_cast<int>(threads) * (n <= 6 ? 40000 : 4000); }

// range(0) = m, range(1) = n, range(2) = threads.
void BM_SamplingSimulatorSource(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    const unsigned threads = static_cast<unsigned>(bench.range(2));
    const Config saved = config;
    auto sim = simulator(m, threads);
    const Source source(1.0, 0.01, 0.9, 0.1, true);
    const FockState input = first_modes(m, n);
    const int per_call = samples_per_call(n, threads);
    RNG::rng.seed(1);
    for (auto _ : bench) benchmark::DoNotOptimize(sim->samples(source, input, per_call, std::nullopt));
    bench.SetItemsProcessed(bench.iterations() * per_call);
    bench.counters["threads"] = threads;
    config = saved;
}

void BM_SamplingSimulatorDetectors(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    const unsigned threads = static_cast<unsigned>(bench.range(2));
    const Config saved = config;
    auto sim = simulator(m, threads);
    std::vector<std::unique_ptr<Detector::ADetector>> detectors;
    for (int mode = 0; mode < m; ++mode) detectors.push_back(std::make_unique<Detector::PPNRDetector>(2, 0, 0.9, "d"));
    sim->set_detectors(std::move(detectors));
    StateVectorDistribution svd;
    svd[AnyFockState(first_modes(m, n))] = 1.0;
    const int per_call = samples_per_call(n, threads);
    RNG::rng.seed(1);
    for (auto _ : bench) benchmark::DoNotOptimize(sim->samples(svd, per_call, std::nullopt));
    bench.SetItemsProcessed(bench.iterations() * per_call);
    bench.counters["threads"] = threads;
    config = saved;
}

// A call for range(2) samples of n photons in the first n of m modes on 2 threads, where setting the run up weighs
// as much as the samples: range(3) 0 for the plain input, which the back-end samples, 1 for a mixture with a
// state of fewer photons, which the simulator's workers sample.
void BM_SamplingSimulatorSmallCall(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    const int per_call = static_cast<int>(bench.range(2));
    const Config saved = config;
    auto sim = simulator(m, 2);
    StateVectorDistribution svd;
    svd[AnyFockState(first_modes(m, n))] = bench.range(3) ? 0.9 : 1.0;
    if (bench.range(3)) svd[AnyFockState(first_modes(m, n - 1))] = 0.1;
    RNG::rng.seed(1);
    sim->samples(svd, per_call, std::nullopt);  // builds the back-end's runners outside the timed loop
    for (auto _ : bench) benchmark::DoNotOptimize(sim->samples(svd, per_call, std::nullopt));
    bench.SetItemsProcessed(bench.iterations() * per_call);
    config = saved;
}

void thread_counts(benchmark::internal::Benchmark* bench) {
    for (const auto& [m, n] : {std::pair{20, 6}, std::pair{40, 10}})
        for (int threads : {1, 2, 4, 8}) bench->Args({m, n, threads});
}

}  // namespace

BENCHMARK(BM_SamplingSimulatorSource)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamplingSimulatorDetectors)->Apply(thread_counts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamplingSimulatorSmallCall)
    ->Args({12, 4, 100, 0})
    ->Args({12, 4, 100, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
