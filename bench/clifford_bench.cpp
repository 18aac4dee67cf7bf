// Clifford & Clifford (2017) sampling: one runner drawing samples on one thread, the threaded `samples`
// call on one thread and on every hardware thread, calls for a few samples on two threads, one n x n Glynn
// permanent for scale, and the total-variation gap that single precision opens against double precision.
// Items are samples, so the reports read as samples per second.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <thread>
#include <vector>

#include "backend/clifford2017.hpp"
#include "backend/clifford_test_support.hpp"
#include "backend/permanents/permanent.hpp"
#include "backend/permanents/sub_permanents.hpp"
#include "runtime/config.hpp"
#include "runtime/rng.hpp"

namespace {

using namespace Backend;

// The input of the benchmarks: one photon in each of the first n modes of m.
FockState first_modes(int m, int n) {
    std::vector<int> counts(static_cast<size_t>(m), 0);
    std::fill_n(counts.begin(), n, 1);
    return FockState(counts);
}

template <class P>
void BM_CliffordRunnerSample(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    Clifford2017CPU<P> runner;
    runner.setUnitaryMatrix(clifford_test::random_unitary(m, 7), first_modes(m, n));
    RNG::rng.seed(1);
    for (auto _ : bench) benchmark::DoNotOptimize(runner.sample());
    bench.SetItemsProcessed(bench.iterations());
}

// Samples per second of the threaded call; range(2) = threads (0: every hardware thread), range(3), when given,
// samples per call (calls for a few samples show what setting a run up costs).
void BM_CliffordSamples(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    const Config saved = config;
    config.compute_max_thread_count = static_cast<uint32_t>(bench.range(2));
    config.use_single_precision = false;
    Clifford2017 clifford;
    clifford.setUnitary(clifford_test::random_unitary(m, 7));
    clifford.setInputState(first_modes(m, n));
    const unsigned threads = cliffordRunnerCount(config.compute_max_thread_count, std::thread::hardware_concurrency());
    // Enough samples per call that the last claimed sample is a small tail of every runner's share.
    const unsigned per_call = bench.range(3) > 0 ? static_cast<unsigned>(bench.range(3))
                                                  : threads * (n <= 10 ? 2000u : n <= 16 ? 200u : 16u);
    clifford.sample();  // builds the runners outside the timed loop
    for (auto _ : bench) benchmark::DoNotOptimize(clifford.samples(per_call));
    bench.SetItemsProcessed(bench.iterations() * per_call);
    bench.counters["threads"] = threads;
    config = saved;
}

void BM_GlynnPermanent(benchmark::State& bench) {
    const int n = static_cast<int>(bench.range(0));
    const Matrix u = clifford_test::random_unitary(n, 3);
    for (auto _ : bench) benchmark::DoNotOptimize(permanentGlynn<std::complex<double>>(u));
    bench.SetItemsProcessed(bench.iterations());
}

// Total-variation gap between the single- and double-precision samplers, bounded along sampled paths:
// by the chain rule the gap is at most the mean over paths of the summed per-photon gaps between the
// two precisions' normalised mode weights. The counter "tv_bound" reports that mean.
void BM_CliffordSinglePrecisionGap(benchmark::State& bench) {
    const int m = static_cast<int>(bench.range(0)), n = static_cast<int>(bench.range(1));
    const Matrix u = clifford_test::random_unitary(m, 7);
    const FockState input = first_modes(m, n);
    Clifford2017CPU<DoublePrecision> path_sampler;
    path_sampler.setUnitaryMatrix(u, input);
    RNG::rng.seed(5);
    double gap_sum = 0;
    int paths = 0;
    for (auto _ : bench) {
        const FockState path = path_sampler.sample();
        std::vector<int> chosen;
        for (int photon = 0; photon < n; ++photon) chosen.push_back(path.code()[photon]);
        double gap = 0;
        for (int i = 1; i <= n; ++i) {
            // Weights of photon i given the modes of photons 1 .. i - 1, rows = the first i input photons.
            std::vector<double> weights_double(static_cast<size_t>(m)), weights_single(static_cast<size_t>(m));
            std::vector<std::complex<double>> work_d(static_cast<size_t>(i * (i - 1))),
                minors_d(static_cast<size_t>(i));
            std::vector<std::complex<float>> work_s(work_d.size()), minors_s(minors_d.size());
            for (int r = 0; r < i; ++r)
                for (int c = 0; c + 1 < i; ++c) {
                    work_d[static_cast<size_t>(r * (i - 1) + c)] = u(chosen[static_cast<size_t>(c)], r);
                    work_s[static_cast<size_t>(r * (i - 1) + c)] =
                        std::complex<float>(u(chosen[static_cast<size_t>(c)], r));
                }
            computeMinorPermanents(work_d.data(), static_cast<unsigned>(i - 1), minors_d.data());
            computeMinorPermanents(work_s.data(), static_cast<unsigned>(i - 1), minors_s.data());
            double total_d = 0, total_s = 0;
            for (int k = 0; k < m; ++k) {
                std::complex<double> wd = 0;
                std::complex<float> ws = 0;
                for (int r = 0; r < i; ++r) {
                    wd += u(k, r) * minors_d[static_cast<size_t>(r)];
                    ws += std::complex<float>(u(k, r)) * minors_s[static_cast<size_t>(r)];
                }
                total_d += weights_double[static_cast<size_t>(k)] = std::norm(wd);
                total_s += weights_single[static_cast<size_t>(k)] = std::norm(ws);
            }
            double step_gap = 0;
            for (int k = 0; k < m; ++k)
                step_gap += std::abs(weights_double[static_cast<size_t>(k)] / total_d -
                                     weights_single[static_cast<size_t>(k)] / total_s);
            gap += step_gap / 2;
        }
        gap_sum += gap;
        ++paths;
    }
    bench.counters["tv_bound"] = gap_sum / std::max(paths, 1);
}

}  // namespace

BENCHMARK(BM_CliffordRunnerSample<DoublePrecision>)
    ->Args({40, 10})
    ->Args({60, 16})
    ->Args({100, 20})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CliffordRunnerSample<SinglePrecision>)
    ->Args({40, 10})
    ->Args({60, 16})
    ->Args({100, 20})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CliffordSamples)
    ->ArgsProduct({{40}, {10}, {1, 0}, {0}})
    ->Args({60, 16, 1, 0})
    ->Args({60, 16, 0, 0})
    ->Args({100, 20, 1, 0})
    ->Args({100, 20, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CliffordSamples)
    ->Name("BM_CliffordSmallCall")
    ->Args({40, 10, 2, 10})
    ->Args({40, 10, 2, 1})
    ->Args({12, 4, 2, 100})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_GlynnPermanent)->Arg(10)->Arg(16)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CliffordSinglePrecisionGap)->Args({40, 10})->Iterations(2000);
