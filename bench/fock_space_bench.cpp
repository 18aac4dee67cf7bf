// Fock-space tables: listing a whole layer, looking states up, building and applying successor maps,
// and walking a FockSpace index. Items are states, so the reports read as time per state; the memory
// counters give bytes per state (the ideal for a listed layer is n bytes per state).

#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "spaces/fock_space.hpp"
#include "spaces/fs_map.hpp"

namespace {

void layer_sizes(benchmark::internal::Benchmark* bench) {
    bench->Args({12, 6})->Args({20, 10})->Args({24, 10});
}

// 4096 owned copies of states drawn uniformly from a listed array.
std::vector<FockState> random_states(const FsArray& array, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::vector<FockState> states;
    for (int q = 0; q < 4096; ++q) states.push_back(FockState(array[generator() % array.count()]));
    return states;
}

// Listing a layer: counting plus building the n-bytes-per-state buffer.
void BM_FsArrayGenerate(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    unsigned long states = 0, bytes = 0;
    for (auto _ : bench) {
        const FsArray array(m, n);
        array.generate();
        benchmark::DoNotOptimize(array.get_buffer(array.count() - 1));
        states = array.count();
        bytes = array.size();
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * states));
    bench.counters["states"] = static_cast<double>(states);
    bench.counters["bytes_per_state"] = static_cast<double>(bytes) / static_cast<double>(states);
}
BENCHMARK(BM_FsArrayGenerate)->Apply(layer_sizes)->Unit(benchmark::kMillisecond);

// Binary-search look-ups of states spread over the whole layer.
void BM_FsArrayFindIdx(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    const FsArray array(m, n);
    array.generate();
    const std::vector<FockState> queries = random_states(array, 1);
    for (auto _ : bench) {
        unsigned long long sum = 0;
        for (const FockState& state : queries) sum += array.find_idx(state);
        benchmark::DoNotOptimize(sum);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * queries.size()));
}
BENCHMARK(BM_FsArrayFindIdx)->Apply(layer_sizes);

// Building the successor table between the layers n - 1 and n (both arrays listed beforehand).
void BM_FsMapBuild(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    const FsArray current(m, n), parent(m, n - 1);
    current.generate();
    parent.generate();
    unsigned long bytes = 0;
    int width = 0;
    for (auto _ : bench) {
        const FsMap map(current, parent, true);
        benchmark::DoNotOptimize(map.get(0, 0));
        bytes = map.size();
        width = map.width();
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * current.count()));
    bench.counters["width"] = width;
    bench.counters["bytes_per_parent"] = static_cast<double>(bytes) / static_cast<double>(parent.count());
    bench.counters["bytes_per_state"] = static_cast<double>(bytes) / static_cast<double>(current.count());
}
BENCHMARK(BM_FsMapBuild)->Args({12, 6})->Args({16, 8})->Args({20, 10})->Unit(benchmark::kMillisecond);

// One SLOS layer step: every parent amplitude flows into its m successors.
void BM_FsMapSlosLayer(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    const FsArray current(m, n), parent(m, n - 1);
    const FsMap map(current, parent, true);
    std::mt19937 generator(2);
    std::normal_distribution<double> normal;
    std::vector<std::complex<double>> unitary(static_cast<std::size_t>(m) * m), in(parent.count()), out(current.count());
    for (auto& value : unitary) value = {normal(generator), normal(generator)};
    for (auto& value : in) value = {normal(generator), normal(generator)};
    for (auto _ : bench) {
        map.compute_slos_layer(unitary.data(), m, 1, out.data(), out.size(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * parent.count() * m));
}
BENCHMARK(BM_FsMapSlosLayer)->Args({12, 6})->Args({16, 8})->Args({20, 10})->Unit(benchmark::kMillisecond);

// Walking the top layer of a FockSpace, rewriting each state's code and visiting its lower neighbours.
void BM_FockSpaceWalk(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    const FockSpace space(m, n);
    for (auto _ : bench) {
        std::size_t sum = 0;
        for (NPhotonStates::Iterator walk(space.FockStates(n)); walk.valid; ++walk) {
            sum += walk.state.getFS().code()[0];
            for (const auto& neighbour : space.RemoveOnePhoton(walk.state)) sum += neighbour.index;
        }
        benchmark::DoNotOptimize(sum);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * space.get_full_count(n)));
}
BENCHMARK(BM_FockSpaceWalk)->Apply(layer_sizes)->Unit(benchmark::kMillisecond);

// Ranking states of the top layer with get_index.
void BM_FockSpaceGetIndex(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    const FockSpace space(m, n);
    const FsArray array(m, n);
    array.generate();
    const std::vector<FockState> queries = random_states(array, 3);
    for (auto _ : bench) {
        std::size_t sum = 0;
        for (const FockState& state : queries) sum += *space.get_index(state);
        benchmark::DoNotOptimize(sum);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * queries.size()));
}
BENCHMARK(BM_FockSpaceGetIndex)->Apply(layer_sizes);

}  // namespace
