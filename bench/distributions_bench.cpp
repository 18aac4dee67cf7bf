// Products, sampling and coarse-graining of distributions over Fock states and of mixtures of
// superpositions. Items are state pairs (pair products), result entries (list products) or draws.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "spaces/fs_distribution.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_products.hpp"
#include "spaces/state_vector_distribution.hpp"

namespace {

// The layer of `n` photons over `m` modes with weights 1, 2, 3, ... in natural order, normalised.
FockSpaceDistribution layer_distribution(int m, int n) {
    // The weights are distinct on purpose of the loop below: for 6 modes and 2 photons they run
    // from 1 to 21, so they sum to 231 before normalisation.
    FsWeightMap map;
    FockState state(m, n);
    double weight = 1.0;
    // The body runs before the first increment, so the starting state is stored too, and a false
    // return ends the walk after the last state. The post-increment gives the first state weight
    // 1.
    do map.emplace(state, weight++);
    while (state.increment());
    return {std::move(map), false, 0.0};
}

void BM_FsdPairTensorProduct(benchmark::State& bench) {
    const auto left = layer_distribution(6, 2);   // 21 states
    const auto right = layer_distribution(8, 3);  // 120 states
    for (auto _ : bench) benchmark::DoNotOptimize(tensor_product(left, right, 0.0));
    // One iteration counts as 21 x 120 = 2520 pairs.
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * left.size() * right.size()));
}
BENCHMARK(BM_FsdPairTensorProduct);

void BM_FsdPairMergeProduct(benchmark::State& bench) {
    const auto layer = layer_distribution(10, 2);  // 55 states, 55 x 55 pairs onto 715 states
    for (auto _ : bench) benchmark::DoNotOptimize(merge_product(layer, layer, 0.0));
    // Items are the 55 x 55 = 3025 pairs going in, not the 715 merged states coming out.
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * layer.size() * layer.size()));
}
BENCHMARK(BM_FsdPairMergeProduct);

// The list tensor product of `range(0)` copies of `factor` with threshold 10^-range(1) (0 for none).
template <typename Factor>
void run_list_product(benchmark::State& bench, const Factor& factor) {
    const std::vector<Factor> factors(static_cast<std::size_t>(bench.range(0)), factor);
    // Zero needs its own case because 10^-0 would give a threshold of 1. An argument of 6 gives
    // 1e-6.
    const double threshold = bench.range(1) == 0 ? 0.0 : std::pow(10.0, -static_cast<double>(bench.range(1)));
    std::size_t entries = 0;
    for (auto _ : bench) {
        // The product lives inside the loop body, so freeing it is timed along with building it.
        const Factor product = tensor_product(factors, threshold);
        entries = product.size();
        benchmark::DoNotOptimize(product);
    }
    // The size from the last iteration stands for all of them, since the factors and the threshold
    // never change. Ten three-state factors give at most 3^10 = 59049 entries.
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * entries));
    bench.counters["entries"] = static_cast<double>(entries);
}

// A source-like factor per mode: {|0>: 0.1, |1>: 0.85, |2>: 0.05}.
void BM_FsfListTensorProduct(benchmark::State& bench) {
    run_list_product(bench, FockSpaceFunction({{FockState(std::vector{0}), 0.1},
                                               {FockState(std::vector{1}), 0.85},
                                               {FockState(std::vector{2}), 0.05}},
                                              false));
}
// The 14-mode runs both have a threshold; without one the product could reach 3^14 = 4782969
// entries.
BENCHMARK(BM_FsfListTensorProduct)->Args({10, 0})->Args({10, 6})->Args({14, 6})->Args({14, 4});

StateVector one_mode(int photons) { return StateVector(AnyFockState(FockState(std::vector{photons}))); }

// The same factor with one-component vectors.
void BM_SvdListTensorProduct(benchmark::State& bench) {
    StateVectorDistribution mode;
    mode[one_mode(0)] = 0.1;
    mode[one_mode(1)] = 0.85;
    mode[one_mode(2)] = 0.05;
    // Set by hand to match the fullest key above, which holds two photons; change the two
    // together.
    mode.n_max = 2;
    run_list_product(bench, mode);
}
BENCHMARK(BM_SvdListTensorProduct)->Args({8, 0})->Args({12, 6})->Args({12, 4});

void BM_FsdSample(benchmark::State& bench) {
    const auto layer = layer_distribution(12, 4);  // 1365 states
    constexpr std::size_t draws = 10000;
    for (auto _ : bench) benchmark::DoNotOptimize(layer.sample(draws, false));
    // Each call makes 10000 draws, so any fixed cost of a call is spread over them in the reported
    // rate.
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * draws));
}
BENCHMARK(BM_FsdSample);

void BM_FsdGroupModes(benchmark::State& bench) {
    const auto layer = layer_distribution(12, 4);
    for (auto _ : bench) benchmark::DoNotOptimize(group_modes_simplification(layer, 3));
    // Items are the 1365 input states, whatever the size of the grouped result.
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * layer.size()));
}
BENCHMARK(BM_FsdGroupModes);

void BM_SvdSample(benchmark::State& bench) {
    StateVectorDistribution mixture;
    FockState state(6, 3);
    double weight = 1.0;
    // The 56 states get raw weights 1 to 56, summing to 1596; nothing in this function rescales
    // them before the draws.
    do mixture[StateVector(AnyFockState(state))] = weight++;
    while (state.increment());
    constexpr unsigned long draws = 10000;
    for (auto _ : bench) benchmark::DoNotOptimize(mixture.sample(draws));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * draws));
}
BENCHMARK(BM_SvdSample);

}  // namespace
