// All output probabilities of the SLOS-family back-ends for one photon per input mode in the first n of m
// modes of a random unitary. Counters: outputs, bytes of peak resident memory per output state (the peak
// is reset before each run), and multiply-adds per second counted as min(m, n) x C(m + n - 1, n).
// (24, 10) runs only with LUMENWARP_BENCH_LARGE=1 (about 9.3e7 outputs and several GB).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "backend/slos.hpp"
#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"
#include "bench_support.hpp"
#include "states/math_utils.hpp"

namespace {

FockState first_modes_input(int m, int n) {
    std::vector<int> counts(m, 0);
    for (int mode = 0; mode < n; ++mode) counts[mode] = 1;
    return FockState(counts);
}

template <typename BackendType>
void BM_AllProbabilities(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const Matrix u = bench_support::random_unitary(m, 17);
    const FockState input = first_modes_input(m, n);
    std::size_t outputs = 0;
    long long peak = 0;
    for (auto _ : state) {
        const long long baseline = bench_support::reset_peak();
        BackendType backend;
        backend.setUnitary(u);
        backend.setInputState(input);
        const std::vector<double> probabilities = backend.computeProbabilities();
        benchmark::DoNotOptimize(probabilities.data());
        outputs = probabilities.size();
        peak = std::max(peak, bench_support::status_bytes("VmHWM") - baseline);
    }
    const double multiply_adds = static_cast<double>(std::min(m, n)) * MathUtils::comb(m + n - 1, n);
    state.counters["outputs"] = static_cast<double>(outputs);
    state.counters["peak_bytes_per_output"] = static_cast<double>(peak) / static_cast<double>(outputs);
    state.counters["madd_per_s"] =
        benchmark::Counter(multiply_adds, benchmark::Counter::kIsIterationInvariantRate);
}

/// SLOS_V3: one table compilation, then 100 unitaries through it; compile and per-unitary propagate times.
void BM_SLOS_V3_CompileOnce(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    std::vector<Matrix> unitaries;
    for (unsigned seed = 0; seed < 100; ++seed) unitaries.push_back(bench_support::random_unitary(m, seed));
    const FockState input = first_modes_input(m, n);
    double compile_seconds = 0.0;
    double propagate_seconds = 0.0;
    for (auto _ : state) {
        using Clock = std::chrono::steady_clock;
        Backend::SLOS_V3 backend;
        backend.setInputState(input);
        const auto start = Clock::now();
        backend.setUnitary(unitaries[0]);
        backend.getFockSpace();  // compiles the tables
        const auto compiled = Clock::now();
        for (const Matrix& u : unitaries) {
            backend.setUnitary(u);
            benchmark::DoNotOptimize(backend.getAmplitudes().data());
        }
        const auto done = Clock::now();
        compile_seconds += std::chrono::duration<double>(compiled - start).count();
        propagate_seconds += std::chrono::duration<double>(done - compiled).count() / unitaries.size();
    }
    state.counters["compile_ms"] = 1e3 * compile_seconds / state.iterations();
    state.counters["propagate_ms"] = 1e3 * propagate_seconds / state.iterations();
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Args({12, 6})->Args({16, 8})->Args({20, 10});
    if (const char* large = std::getenv("LUMENWARP_BENCH_LARGE"); large && std::string(large) == "1")
        benchmark->Args({24, 10});
    benchmark->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

}  // namespace

BENCHMARK(BM_AllProbabilities<Backend::SLOS>)->Apply(sizes);
BENCHMARK(BM_AllProbabilities<Backend::SLOS_V2>)->Apply(sizes);
BENCHMARK(BM_AllProbabilities<Backend::SLOS_V3>)->Apply(sizes);
BENCHMARK(BM_SLOS_V3_CompileOnce)->Args({12, 6})->Args({16, 8})->Unit(benchmark::kMillisecond)->Iterations(1);
