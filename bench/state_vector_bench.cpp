// Superpositions: building a vector by sums, normalising, hashing, tensor and merge products, sampling
// and measurement. Items are components (or drawn samples), so the reports read as time per component.

#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "runtime/rng.hpp"
#include "spaces/state_vector.hpp"

namespace {

// The whole layer of `n` photons over `m` modes with amplitudes that vary from state to state.
StateVector layer_vector(int m, int n) {
    StateVector vector;
    FockState state(m, n);
    int index = 0;
    do {
        vector += StateVector(AnyFockState(state)) * std::complex<double>(1.0 + index % 7, 0.5 * (index % 3));
        ++index;
    } while (state.increment());
    return vector;
}

const StateVector& vector_12_4() {
    static const StateVector vector = layer_vector(12, 4);  // 1,365 components
    return vector;
}

void BM_StateVectorBuildBySums(benchmark::State& bench) {
    for (auto _ : bench) benchmark::DoNotOptimize(layer_vector(12, 4));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * vector_12_4().size()));
}
BENCHMARK(BM_StateVectorBuildBySums);

void BM_StateVectorNormalize(benchmark::State& bench) {
    for (auto _ : bench) {
        StateVector vector = vector_12_4();
        vector.normalize();
        benchmark::DoNotOptimize(vector);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * vector_12_4().size()));
}
BENCHMARK(BM_StateVectorNormalize);

void BM_StateVectorHash(benchmark::State& bench) {
    const StateVector& vector = vector_12_4();
    for (auto _ : bench) benchmark::DoNotOptimize(vector.hash());
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * vector.size()));
}
BENCHMARK(BM_StateVectorHash);

void BM_StateVectorEquality(benchmark::State& bench) {
    const StateVector& vector = vector_12_4();
    const StateVector scaled = vector * std::complex<double>(2.0, 0.0);
    for (auto _ : bench) benchmark::DoNotOptimize(vector == scaled);
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * vector.size()));
}
BENCHMARK(BM_StateVectorEquality);

// Tensor product of two vectors of 1,365 and 36 components: 49,140 product components.
void BM_StateVectorTensorProduct(benchmark::State& bench) {
    const StateVector& left = vector_12_4();
    const StateVector right = layer_vector(8, 2);
    for (auto _ : bench) benchmark::DoNotOptimize(left * right);
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * left.size() * right.size()));
}
BENCHMARK(BM_StateVectorTensorProduct);

// Merge of two vectors over 12 modes: 1,365 x 78 pairs land on the 6,188 states of 6 photons.
void BM_StateVectorMerge(benchmark::State& bench) {
    const StateVector& left = vector_12_4();
    const StateVector right = layer_vector(12, 2);
    for (auto _ : bench) benchmark::DoNotOptimize(left.merge(right));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * left.size() * right.size()));
}
BENCHMARK(BM_StateVectorMerge);

void BM_StateVectorSamples(benchmark::State& bench) {
    StateVector vector = vector_12_4();
    RNG::rng.seed(1);
    const auto count = static_cast<unsigned long>(bench.range(0));
    for (auto _ : bench) benchmark::DoNotOptimize(vector.samples(count));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * count));
}
BENCHMARK(BM_StateVectorSamples)->Arg(1000)->Arg(100000);

void BM_StateVectorMeasure(benchmark::State& bench) {
    StateVector vector = vector_12_4();
    const std::vector<int> modes = {0, 3, 7};
    for (auto _ : bench) benchmark::DoNotOptimize(vector.measure(modes));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * vector.size()));
}
BENCHMARK(BM_StateVectorMeasure);

}  // namespace
