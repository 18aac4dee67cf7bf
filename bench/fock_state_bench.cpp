// Hot operations on plain Fock states: hashing, equality, ordering, natural-order stepping and
// tensor product. Items are states (or pairs of states), so the reports read as time per operation.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "states/fock_state.hpp"

namespace {

// The whole layer of `n` photons over `m` modes, in natural order.
std::vector<FockState> layer(int m, int n) {
    std::vector<FockState> states;
    FockState state(m, n);
    do states.push_back(state);
    while (state.increment());
    return states;
}

const std::vector<FockState>& layer_20_6() {
    static const std::vector<FockState> states = layer(20, 6);  // 177,100 states, inline codes
    return states;
}

const std::vector<FockState>& layer_8_12() {
    static const std::vector<FockState> states = layer(8, 12);  // 50,388 states, 12-byte owned codes
    return states;
}

const std::vector<FockState>& layer_of(int photons) { return photons == 6 ? layer_20_6() : layer_8_12(); }

void BM_FockStateHash(benchmark::State& bench) {
    const auto& states = layer_of(static_cast<int>(bench.range(0)));
    for (auto _ : bench) {
        std::uint64_t sum = 0;
        for (const FockState& state : states) sum += state.hash();
        benchmark::DoNotOptimize(sum);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * states.size()));
}
BENCHMARK(BM_FockStateHash)->Arg(6)->Arg(12);

// Compares every state of the layer with its successor in natural order: they share m, n and
// most code bytes, so the comparison reaches the bytes.
template <typename Compare>
void compare_neighbours(benchmark::State& bench, Compare compare) {
    const auto& states = layer_of(static_cast<int>(bench.range(0)));
    for (auto _ : bench) {
        std::size_t hits = 0;
        for (std::size_t i = 1; i < states.size(); ++i) hits += compare(states[i - 1], states[i]);
        benchmark::DoNotOptimize(hits);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * (states.size() - 1)));
}

void BM_FockStateEqualityOfNeighbours(benchmark::State& bench) {
    compare_neighbours(bench, [](const FockState& a, const FockState& b) { return a == b; });
}
BENCHMARK(BM_FockStateEqualityOfNeighbours)->Arg(6)->Arg(12);

void BM_FockStateOrdering(benchmark::State& bench) {
    compare_neighbours(bench, [](const FockState& a, const FockState& b) { return a < b; });
}
BENCHMARK(BM_FockStateOrdering)->Arg(6)->Arg(12);

// Equal states in different buffers: every byte is compared.
void BM_FockStateEqualityOfCopies(benchmark::State& bench) {
    const auto& states = layer_of(static_cast<int>(bench.range(0)));
    const std::vector<FockState> copies = states;
    for (auto _ : bench) {
        std::size_t equal = 0;
        for (std::size_t i = 0; i < states.size(); ++i) equal += states[i] == copies[i];
        benchmark::DoNotOptimize(equal);
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * states.size()));
}
BENCHMARK(BM_FockStateEqualityOfCopies)->Arg(6)->Arg(12);

// One pass of `increment` through the layer m = 20, n = 6 (177,100 states).
void BM_FockStateIncrementLayer(benchmark::State& bench) {
    std::int64_t steps = 0;
    for (auto _ : bench) {
        FockState state(20, 6);
        do {
            benchmark::DoNotOptimize(state);
            ++steps;
        } while (state.increment());
    }
    bench.SetItemsProcessed(steps);
}
BENCHMARK(BM_FockStateIncrementLayer);

// Tensor product of two states of `range(0)` photons each (8 and 9 stay inline / leave the inline buffer).
void BM_FockStateTensorProduct(benchmark::State& bench) {
    const int photons = static_cast<int>(bench.range(0));
    const FockState left(std::vector<int>{photons - photons / 2, 0, photons / 2});
    const FockState right(std::vector<int>{0, photons / 2, 0, photons - photons / 2});
    for (auto _ : bench) {
        FockState product = left * right;
        benchmark::DoNotOptimize(product);
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_FockStateTensorProduct)->Arg(2)->Arg(4)->Arg(6)->Arg(32);

}  // namespace
