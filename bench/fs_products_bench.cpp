// Products, sampling and coarse-graining of distributions over Fock states. Items are state pairs
// (pair products), result entries (list products) or draws (sampling).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "spaces/fs_distribution.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_products.hpp"

namespace {

// The layer of `n` photons over `m` modes with weights 1, 2, 3, ... in natural order, normalised.
FockSpaceDistribution layer_distribution(int m, int n) {
    FsWeightMap map;
    FockState state(m, n);
    double weight = 1.0;
    do map.emplace(state, weight++);
    while (state.increment());
    return {std::move(map), false, 0.0};
}

void BM_FsdPairTensorProduct(benchmark::State& bench) {
    const auto left = layer_distribution(6, 2);   // 21 states
    const auto right = layer_distribution(8, 3);  // 120 states
    for (auto _ : bench) benchmark::DoNotOptimize(tensor_product(left, right, 0.0));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * left.size() * right.size()));
}
BENCHMARK(BM_FsdPairTensorProduct);

void BM_FsdPairMergeProduct(benchmark::State& bench) {
    const auto layer = layer_distribution(10, 2);  // 55 states, 55 x 55 pairs onto 715 states
    for (auto _ : bench) benchmark::DoNotOptimize(merge_product(layer, layer, 0.0));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * layer.size() * layer.size()));
}
BENCHMARK(BM_FsdPairMergeProduct);

// A source-like list: per mode {|0>: 0.1, |1>: 0.85, |2>: 0.05}, multiplied over `range(0)` modes with
// threshold 10^-range(1) (0 for none).
void BM_FsfListTensorProduct(benchmark::State& bench) {
    const FockSpaceFunction mode(
        {{FockState(std::vector{0}), 0.1}, {FockState(std::vector{1}), 0.85}, {FockState(std::vector{2}), 0.05}}, false);
    const std::vector<FockSpaceFunction> factors(static_cast<std::size_t>(bench.range(0)), mode);
    const double threshold = bench.range(1) == 0 ? 0.0 : std::pow(10.0, -static_cast<double>(bench.range(1)));
    std::size_t entries = 0;
    for (auto _ : bench) {
        const FockSpaceFunction product = tensor_product(factors, threshold);
        entries = product.size();
        benchmark::DoNotOptimize(product);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * entries));
    bench.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_FsfListTensorProduct)->Args({10, 0})->Args({10, 6})->Args({14, 6})->Args({14, 4});

void BM_FsdSample(benchmark::State& bench) {
    const auto layer = layer_distribution(12, 4);  // 1365 states
    constexpr std::size_t draws = 10000;
    for (auto _ : bench) benchmark::DoNotOptimize(layer.sample(draws, false));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * draws));
}
BENCHMARK(BM_FsdSample);

void BM_FsdGroupModes(benchmark::State& bench) {
    const auto layer = layer_distribution(12, 4);
    for (auto _ : bench) benchmark::DoNotOptimize(group_modes_simplification(layer, 3));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * layer.size()));
}
BENCHMARK(BM_FsdGroupModes);

}  // namespace
