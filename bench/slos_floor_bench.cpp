// The memory floor of the SLOS layer step beside the back-ends. The floor is a streaming kernel that reads
// the parent layer's amplitudes once and writes the child layer's once (child i takes coefficient x parent
// i P / C), on buffers touched before, sized as the last layers of (m, n). Each iteration runs the floor and
// then the measured code, so their ratio comes from the same moment of a shared machine. Counters, in
// milliseconds: floor, step (the last layer step of the layer stepper, as SLOS_V2 and SLOS_V3 run it) or
// backend (a whole amplitude computation), and their ratio to the floor. The back-ends that keep their
// compiled data run one untimed computation first: the timed calls then hold only what every later call
// does (not the first call's pages of a fresh amplitude buffer, block tables and allocator work).
// (24, 10) runs only with LUMENWARP_BENCH_LARGE=1 (about 3.5 GB for the step, 4 GB for a back-end).

#include <benchmark/benchmark.h>

#include <chrono>
#include <complex>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "backend/clifford_test_support.hpp"
#include "backend/slos_layer_stepper.hpp"
#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"

namespace {

using Complex = std::complex<double>;
using Clock = std::chrono::steady_clock;

FockState first_modes_input(int m, int n) {
    std::vector<int> counts(static_cast<std::size_t>(m), 0);
    for (int mode = 0; mode < n; ++mode) counts[static_cast<std::size_t>(mode)] = 1;
    return FockState(counts);
}

/// Reads `parent` once and writes `child` once, in order: child[i] = u x parent[i P / C].
void memory_floor(const std::vector<Complex>& parent, std::vector<Complex>& child, Complex u) {
    const std::size_t parents = parent.size(), children = child.size();
    const auto step = static_cast<std::uint64_t>((static_cast<unsigned __int128>(parents) << 32) / children);
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < children; ++i, position += step) child[i] = u * parent[position >> 32];
    benchmark::DoNotOptimize(child.data());
}

/// The layers of (m, n): parent = layer n - 1, child = layer n, both written once before timing.
struct Layers {
    Backend::SLOSLayerStepper stepper;
    std::vector<Complex> parent, child, floor_child, column;

    Layers(int m, int n) : stepper(m, n) {
        std::mt19937 generator(3);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        parent.resize(stepper.layer_size(n - 1));
        for (Complex& value : parent) value = {uniform(generator), uniform(generator)};
        floor_child.assign(stepper.layer_size(n), Complex());
        child.assign(stepper.layer_size(n), Complex());
        column.resize(static_cast<std::size_t>(m));
        for (Complex& value : column) value = {uniform(generator), uniform(generator)};
    }
    double floor_seconds() {
        const auto start = Clock::now();
        memory_floor(parent, floor_child, column[0]);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

bool large_allowed(benchmark::State& state) {
    const char* large = std::getenv("LUMENWARP_BENCH_LARGE");
    if (state.range(0) < 24 || (large && std::string(large) == "1")) return true;
    state.SkipWithError("set LUMENWARP_BENCH_LARGE=1 for (24, 10)");
    return false;
}

void report(benchmark::State& state, double floor, double measured, const char* name) {
    const double runs = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = 1e3 * floor / runs;
    state.counters[name] = 1e3 * measured / runs;
    state.counters["ratio"] = measured / floor;
}

/// range(2): 0 ascending (backward), 1 descending (forward) order of the additions.
void BM_LastLayerStep(benchmark::State& state) {
    if (!large_allowed(state)) return;
    const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    Layers layers(m, n);
    double floor = 0.0, step = 0.0;
    for (auto _ : state) {
        floor += layers.floor_seconds();
        const auto start = Clock::now();
        layers.stepper.step(n - 1, layers.column.data(), layers.parent.data(), layers.child.data(), state.range(2) != 0,
                            true);
        benchmark::DoNotOptimize(layers.child.data());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        step += seconds;
        state.SetIterationTime(seconds);
    }
    report(state, floor, step, "step_ms");
}

/// range(2): 0 SLOS_V2 backward, 1 SLOS_V2 forward, 2 SLOS_V3 with its tables kept (a new unitary each
/// time), 3 SLOS_V3 from scratch (a new back-end each time). SLOS_V3 keeps its default order, forward:
/// variants 2 and 3 add in the order of variant 1.
void BM_BackendAgainstFloor(benchmark::State& state) {
    if (!large_allowed(state)) return;
    const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    const int variant = static_cast<int>(state.range(2));
    const Matrix u = clifford_test::random_unitary(m, 17);
    const FockState input = first_modes_input(m, n);
    Layers layers(m, n);
    Backend::SLOS_V2 v2;
    v2.backward = variant == 0;
    auto kept = std::make_unique<Backend::SLOS_V3>();
    kept->setInputState(input);
    kept->setUnitary(u);
    // The untimed first computation: it compiles the tables (SLOS_V3) or the space and its block tables
    // (SLOS_V2) and faults in the amplitude buffer. Not getFockSpace: its millions of output states, each
    // code of more than 8 photons on the heap, would be freed only to be merged again by the allocator
    // inside the first timed call.
    if (variant <= 1) {
        v2.setUnitary(u);
        v2.setInputState(input);
        benchmark::DoNotOptimize(v2.getAmplitudes().data());
    } else if (variant == 2) {
        benchmark::DoNotOptimize(kept->getAmplitudes().data());
    }
    double floor = 0.0, backend = 0.0;
    for (auto _ : state) {
        floor += layers.floor_seconds();
        const auto start = Clock::now();
        if (variant <= 1) {
            v2.setUnitary(u);
            v2.setInputState(input);
            benchmark::DoNotOptimize(v2.getAmplitudes().data());
        } else {
            if (variant == 3) kept = std::make_unique<Backend::SLOS_V3>();
            kept->setInputState(input);
            kept->setUnitary(u);
            benchmark::DoNotOptimize(kept->getAmplitudes().data());
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        backend += seconds;
        state.SetIterationTime(seconds);
    }
    report(state, floor, backend, "backend_ms");
    static const char* const names[] = {"SLOS_V2 backward", "SLOS_V2 forward", "SLOS_V3 tables kept, forward",
                                        "SLOS_V3 from scratch, forward"};
    state.SetLabel(names[variant]);
}

}  // namespace

BENCHMARK(BM_LastLayerStep)
    ->ArgsProduct({{16}, {8}, {0, 1}})
    ->ArgsProduct({{20}, {10}, {0, 1}})
    ->ArgsProduct({{24}, {10}, {0, 1}})
    ->ArgNames({"m", "n", "forward"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackendAgainstFloor)
    ->ArgsProduct({{16}, {8}, {0, 1, 2, 3}})
    ->ArgsProduct({{20}, {10}, {0, 1, 2, 3}})
    ->ArgsProduct({{24}, {10}, {0, 1, 2, 3}})
    ->ArgNames({"m", "n", "variant"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
