// SLAP beside SLOS_V3 on the same inputs (one photon in each of the first n of m modes of a random unitary),
// with no mask and with a mask keeping about 1% of the outputs (the first modes fixed empty), each from a new
// object and from one that has computed before (a new unitary each time); the Steiner walk
// beside the plain walk (nodes visited and time); the SLAP sampler beside Clifford2017 at (12, 6).
// (100, 5) holds 9.2e7 outputs (about 1.5 GB of amplitudes per back-end).

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "backend/clifford2017.hpp"
#include "backend/clifford_test_support.hpp"
#include "backend/slap.hpp"
#include "backend/slap_sampler.hpp"
#include "backend/slap_walkers.hpp"
#include "backend/slos_v3.hpp"
#include "backend/steiner.hpp"
#include "runtime/config.hpp"
#include "runtime/rng.hpp"
#include "states/math_utils.hpp"

namespace {

/// One photon in each of the first n modes, round the modes again when n > m.
FockState first_modes(int m, int n) {
    std::vector<int> counts(static_cast<std::size_t>(m), 0);
    for (int photon = 0; photon < n; ++photon) ++counts[static_cast<std::size_t>(photon % m)];
    return FockState(counts);
}

/// Keeps about 1% of the outputs of (m, n): the first modes fixed empty, the others free.
std::optional<FsMask> one_percent_mask(int m, int n) {
    const double total = static_cast<double>(MathUtils::comb(m + n - 1, n));
    int empty = 0;
    while (static_cast<double>(MathUtils::comb(m - empty - 1 + n - 1, n)) >= 0.01 * total) ++empty;
    return FsMask(m, n, std::string(static_cast<std::size_t>(empty), '0') + std::string(m - empty, '*'));
}

/// range(2): 1 for the 1% mask. Outputs and the fraction kept go to the counters.
template <typename BackendType>
void BM_AllAmplitudes(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    const Matrix u = clifford_test::random_unitary(m, 17);
    const std::optional<FsMask> mask = state.range(2) ? one_percent_mask(m, n) : std::nullopt;
    std::size_t outputs = 0;
    for (auto _ : state) {
        BackendType backend;
        backend.setUnitary(u);
        backend.setMask(mask);
        backend.setInputState(first_modes(m, n));
        outputs = backend.getAmplitudes().size();
        benchmark::DoNotOptimize(outputs);
    }
    state.counters["outputs"] = static_cast<double>(outputs);
    state.counters["kept"] = static_cast<double>(outputs) / static_cast<double>(MathUtils::comb(m + n - 1, n));
}

/// A back-end that has computed before (SLOS_V3 with its tables compiled, SLAP with its amplitude storage and
/// layer tables), a new unitary each time: the cost of one more unitary.
template <typename BackendType>
void BM_Kept(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    BackendType backend;
    backend.setMask(state.range(2) ? one_percent_mask(m, n) : std::nullopt);
    backend.setInputState(first_modes(m, n));
    backend.setUnitary(clifford_test::random_unitary(m, 17));
    backend.getAmplitudes();
    for (auto _ : state) {
        backend.setUnitary(clifford_test::random_unitary(m, 17));
        benchmark::DoNotOptimize(backend.getAmplitudes().data());
    }
}

void amplitude_sizes(benchmark::internal::Benchmark* benchmark) {
    for (const int masked : {0, 1}) benchmark->Args({100, 5, masked})->Args({40, 6, masked})->Args({20, 8, masked});
    benchmark->ArgNames({"m", "n", "mask"})->Unit(benchmark::kMillisecond)->Iterations(3);
}

template <typename Walker>
long walk_nodes(int m, int n) {
    Walker walker(m, n, std::nullopt);
    long nodes = 0;
    for (; !walker.complete(); walker.computeNextNode()) ++nodes;
    return nodes;
}

/// The Steiner walk beside the plain walk: nodes visited by each, and the SLAP time with the flag set.
void BM_SLAP_Steiner(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    Backend::SLAP slap;
    slap.setUnitary(clifford_test::random_unitary(m, 5));
    slap.setInputState(first_modes(m, n));
    slap.setSteiner(state.range(2) != 0);
    for (auto _ : state) {
        slap.compute();
        benchmark::DoNotOptimize(slap.getAmplitudes().data());
    }
    state.counters["steiner_nodes"] = static_cast<double>(walk_nodes<Backend::SLAPSteinerWalker>(m, n));
    state.counters["plain_nodes"] = static_cast<double>(walk_nodes<Backend::SLAPWalkerNaive>(m, n));
}

/// range(0): samples; the SLAP sampler's histogram at (12, 6).
void BM_SLAPSampler(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Backend::SLAPSampler sampler;
    sampler.setUnitary(clifford_test::random_unitary(12, 7));
    const FockState input = first_modes(12, 6);
    RNG::rng.seed(1);
    for (auto _ : state) benchmark::DoNotOptimize(sampler.generateSamples(input, count).data());
    state.SetItemsProcessed(state.iterations() * count);
}

/// range(0): samples, range(1): threads (0: every hardware thread); Clifford2017 at (12, 6).
void BM_Clifford2017Samples(benchmark::State& state) {
    const unsigned count = static_cast<unsigned>(state.range(0));
    const Config saved = config;
    config.compute_max_thread_count = static_cast<uint32_t>(state.range(1));
    Backend::Clifford2017 clifford;
    clifford.setUnitary(clifford_test::random_unitary(12, 7));
    clifford.setInputState(first_modes(12, 6));
    clifford.sample();  // builds the runners outside the timed loop
    RNG::rng.seed(1);
    for (auto _ : state) benchmark::DoNotOptimize(clifford.samples(count).data());
    state.SetItemsProcessed(state.iterations() * count);
    config = saved;
}

}  // namespace

BENCHMARK(BM_AllAmplitudes<Backend::SLAP>)->Apply(amplitude_sizes);
BENCHMARK(BM_AllAmplitudes<Backend::SLOS_V3>)->Apply(amplitude_sizes);
BENCHMARK(BM_Kept<Backend::SLOS_V3>)->Apply(amplitude_sizes);
BENCHMARK(BM_Kept<Backend::SLAP>)->Apply(amplitude_sizes);
BENCHMARK(BM_SLAP_Steiner)
    ->ArgsProduct({{6}, {6}, {0, 1}})
    ->ArgsProduct({{12}, {6}, {0, 1}})
    ->ArgsProduct({{8}, {10}, {0, 1}})
    ->ArgsProduct({{6}, {14}, {0, 1}})
    ->ArgNames({"m", "n", "steiner"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SLAPSampler)->RangeMultiplier(10)->Range(1000, 10000000)->Unit(benchmark::kMillisecond);
// Wall-clock time: the samples are drawn on the runners' threads.
BENCHMARK(BM_Clifford2017Samples)
    ->ArgsProduct({{1000, 10000, 100000, 1000000, 10000000}, {1, 0}})
    ->ArgNames({"samples", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
