// Products and sampling of mixtures of superpositions. Items are result entries (list products) or
// draws (sampling).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "spaces/state_vector_distribution.hpp"

namespace {

// Times two operations on mixtures of state vectors: the tensor product of a list of factors under
// a threshold, and a batch of draws from one mixture. Both prepare their distributions before the
// timed loop.
StateVector one_mode(int photons) { return StateVector(AnyFockState(FockState(std::vector{photons}))); }

// A source-like factor per mode: {|1>: 0.85, |0>: 0.1, |2>: 0.05}, multiplied over `range(0)` modes
// with threshold 10^-range(1) (0 for none).
void BM_SvdListTensorProduct(benchmark::State& bench) {
    StateVectorDistribution mode;
    mode[one_mode(1)] = 0.85;
    mode[one_mode(0)] = 0.1;
    mode[one_mode(2)] = 0.05;
    // The largest photon count among the three entries above.
    mode.n_max = 2;
    const std::vector<StateVectorDistribution> factors(static_cast<std::size_t>(bench.range(0)), mode);
    // Zero is handled apart because 10^-0 would give a threshold of 1; an argument of 6 gives
    // 1e-6.
    const double threshold = bench.range(1) == 0 ? 0.0 : std::pow(10.0, -static_cast<double>(bench.range(1)));
    std::size_t entries = 0;
    for (auto _ : bench) {
        const StateVectorDistribution product = tensor_product(factors, threshold);
        entries = product.size();
        benchmark::DoNotOptimize(product);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * entries));
    bench.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_SvdListTensorProduct)->Args({8, 0})->Args({12, 6})->Args({12, 4});

void BM_SvdSample(benchmark::State& bench) {
    StateVectorDistribution mixture;
    FockState state(6, 3);
    double weight = 1.0;
    // The body runs before the first increment, so the starting state is included. The 56 states
    // of 3 photons over 6 modes get weights 1 to 56, which sum to 1596, not 1.
    do mixture[StateVector(AnyFockState(state))] = weight++;
    while (state.increment());
    constexpr unsigned long draws = 10000;
    for (auto _ : bench) benchmark::DoNotOptimize(mixture.sample(draws));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * draws));
}
BENCHMARK(BM_SvdSample);

}  // namespace
