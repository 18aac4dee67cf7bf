// The photon-source model and the detector models: input distributions of a source (entries and time per
// photon count and threshold), sampler draws, iterator walks, and detector vectors and draws.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "detector/bs_layered_detector.hpp"
#include "detector/ppnr_detector.hpp"
#include "runtime/rng.hpp"
#include "source/source.hpp"

namespace {

/// A noisy source: partial distinguishability and distinguishable multiphoton emission (tagged states).
Source noisy_source() { return Source(0.9, 0.02, 0.9, 0.1, true); }
/// A source with losses and multiphoton emission only: plain states.
Source plain_source() { return Source(0.9, 0.02, 1.0, 0.1, false); }

/// `photons` photons, one per mode.
FockState one_per_mode(int photons) { return FockState(std::vector<int>(static_cast<std::size_t>(photons), 1)); }

/// generate_distribution for range(0) photons (one per mode) at threshold 10^-range(1) (0 for none).
void run_distribution(benchmark::State& bench, const Source& source) {
    const FockState expected = one_per_mode(static_cast<int>(bench.range(0)));
    const double threshold = bench.range(1) == 0 ? 0.0 : std::pow(10.0, -static_cast<double>(bench.range(1)));
    std::size_t entries = 0;
    for (auto _ : bench) {
        const StateVectorDistribution distribution = source.generate_distribution(expected, threshold);
        entries = distribution.size();
        benchmark::DoNotOptimize(distribution);
    }
    bench.counters["entries"] = static_cast<double>(entries);
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * entries));
}

void BM_SourceDistributionNoisy(benchmark::State& bench) { run_distribution(bench, noisy_source()); }
// Without a threshold a noisy mode has 5 outcomes: 5^n entries, so only 6 photons are listed there.
BENCHMARK(BM_SourceDistributionNoisy)
    ->Args({6, 0})
    ->Args({6, 6})
    ->Args({6, 4})
    ->Args({12, 6})
    ->Args({12, 4})
    ->Args({24, 6})
    ->Args({24, 4})
    ->Unit(benchmark::kMillisecond);

void BM_SourceDistributionPlain(benchmark::State& bench) { run_distribution(bench, plain_source()); }
// Plain modes have 3 outcomes: 3^12 = 531441 entries without a threshold; 3^24 would not fit in memory.
BENCHMARK(BM_SourceDistributionPlain)
    ->Args({6, 0})
    ->Args({6, 6})
    ->Args({6, 4})
    ->Args({12, 0})
    ->Args({12, 6})
    ->Args({12, 4})
    ->Args({24, 6})
    ->Args({24, 4})
    ->Unit(benchmark::kMillisecond);

// Many emitters on one mode: the per-mode combination walks each distinct partial outcome once.
void BM_SourceDistributionOneMode(benchmark::State& bench) {
    const Source source = plain_source();
    const FockState expected(std::vector<int>{static_cast<int>(bench.range(0))});
    for (auto _ : bench) benchmark::DoNotOptimize(source.generate_distribution(expected, 0.0));
}
BENCHMARK(BM_SourceDistributionOneMode)->Arg(12)->Arg(24)->Arg(48)->Unit(benchmark::kMillisecond);

/// Draws per second: 1000 samples per call of a sampler over range(0) photons, one per mode.
template <bool Separated>
void BM_SourceSamplerDraws(benchmark::State& bench) {
    const SourceSampler sampler = noisy_source().create_sampler(one_per_mode(static_cast<int>(bench.range(0))), 0);
    RNG::rng.seed(1);
    for (auto _ : bench) {
        if constexpr (Separated)
            benchmark::DoNotOptimize(sampler.generate_separated_samples(1000));
        else
            benchmark::DoNotOptimize(sampler.generate_samples(1000));
    }
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * 1000));
}
BENCHMARK(BM_SourceSamplerDraws<false>)->Arg(6)->Arg(12)->Arg(24);
BENCHMARK(BM_SourceSamplerDraws<true>)->Arg(6)->Arg(12)->Arg(24);

/// Events per second of a whole walk over range(0) photons at the floor 1e-6.
void BM_SourceIteratorWalk(benchmark::State& bench) {
    SimpleSourceIterator iterator =
        noisy_source().create_simple_iterator(one_per_mode(static_cast<int>(bench.range(0))), 0);
    iterator.prob_threshold = 1e-6;
    std::size_t events = 0;
    for (auto _ : bench) {
        events = 0;
        for (auto it = iterator.begin(); it != iterator.end(); ++it) ++events;
    }
    bench.counters["events"] = static_cast<double>(events);
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * events));
}
BENCHMARK(BM_SourceIteratorWalk)->Arg(6)->Arg(12);

/// A fresh photon-number-resolving detector with range(0) wires computing its vector for range(1) photons.
void BM_PPNRDetect(benchmark::State& bench) {
    const int wires = static_cast<int>(bench.range(0)), photons = static_cast<int>(bench.range(1));
    for (auto _ : bench) {
        const Detector::PPNRDetector detector(wires, 0, 0.8, "d");
        benchmark::DoNotOptimize(detector.detect(photons).data());
    }
}
BENCHMARK(BM_PPNRDetect)->Args({0, 40})->Args({6, 40})->Args({6, 200})->Args({0, 200});

void BM_BSLayeredDetect(benchmark::State& bench) {
    const int photons = static_cast<int>(bench.range(0));
    for (auto _ : bench) {
        const Detector::BSLayeredDetector detector(2, 0.5, "d");
        benchmark::DoNotOptimize(detector.detect(photons).data());
    }
}
BENCHMARK(BM_BSLayeredDetect)->Arg(4)->Arg(8);

/// Cached draws of a general detector: one search of the running sums per draw.
void BM_DetectorSample(benchmark::State& bench) {
    const Detector::PPNRDetector detector(4, 0, 0.8, "d");
    detector.detect(8);
    RNG::rng.seed(1);
    for (auto _ : bench) benchmark::DoNotOptimize(detector.sample(8));
}
BENCHMARK(BM_DetectorSample);

}  // namespace
