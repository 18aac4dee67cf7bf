// The strong simulator on n photons in the first n of m modes of a random unitary, through SLOS_V3:
// plain input, inputs with 2 and 3 noise tags (photons tagged round-robin), and a photon source
// (losses 0.1, indistinguishability 0.9, g2 0.01, distinguishable extra photons); each with perfect detectors,
// with threshold detectors, and with two heralds (mode m-2 expecting 0 photons, mode m-1 expecting 1);
// both result caches. Counters: output states, peak resident memory (MB, the peak is reset before each
// run), back-end computations per distinct (selection count, group) key and output lists loaded.
// The scale case, a perfect source on (24, 8) with threshold detectors, runs only with
// LUMENWARP_BENCH_LARGE=1. BM_StrongSimulatorSourceRoads times the two roads from a photon source as a user
// takes them, the source itself and the source's generated distribution (its generation included), with one
// emitter per mode and with several (three on each of four modes, two on each of three with pairs, 65 on each
// of two behind 99% losses), with their peak memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"
#include "detector/ppnr_detector.hpp"
#include "bench_support.hpp"
#include "simulators/strong_simulator.hpp"
#include "states/fock_state_codes.hpp"

namespace {

/// Forwards to SLOS_V3 and counts the computations, the distinct (mask photon count, input) keys and the
/// output lists asked for.
class CountingBackend : public Backend::IProbBackend {
public:
    void setUnitary(Matrix unitary) override { inner_.setUnitary(std::move(unitary)); }
    void setInputState(const FockState& input_state) override {
        input_ = input_state;
        inner_.setInputState(input_state);
    }
    void setMask(std::optional<FsMask> mask) override {
        mask_n_ = mask ? mask->n() : -1;
        inner_.setMask(std::move(mask));
    }
    std::vector<FockState> getFockSpace() override {
        ++lists;
        return inner_.getFockSpace();
    }
    const std::vector<std::complex<double>>& getAmplitudes() override {
        _count();
        return inner_.getAmplitudes();
    }
    std::vector<double> computeProbabilities() override {
        _count();
        return inner_.computeProbabilities();
    }
    FockSpaceFunction computeProbabilityDistribution() override {
        _count();
        return inner_.computeProbabilityDistribution();
    }
    int outputModeCount() const noexcept override { return inner_.outputModeCount(); }

    long computations = 0;
    long lists = 0;
    std::set<std::pair<int, FockState>> keys;

private:
    void _count() {
        ++computations;
        keys.emplace(mask_n_, input_);
    }

    Backend::SLOS_V3 inner_;
    FockState input_;
    int mask_n_ = -1;
};

enum Input : int { Plain = 0, TwoTags = 2, ThreeTags = 3, FromSource = 4, FromPerfectSource = 5 };
enum Setting : int { PerfectDetectors = 0, ThresholdDetectors = 1, TwoHeralds = 2 };

/// n photons in the first n modes; with tags, photon i carries tag 1 + i mod `tags`.
StateVectorDistribution input_of(int m, int n, int tags) {
    std::vector<int> counts(m, 0);
    std::fill(counts.begin(), counts.begin() + n, 1);
    if (tags == 0) return StateVectorDistribution(FockState(counts));
    std::vector<unsigned char> noise(n);
    for (int photon = 0; photon < n; ++photon) noise[photon] = static_cast<unsigned char>(1 + photon % tags);
    return StateVectorDistribution(NoisyFockState(FockState(counts), noise, true));
}

void configure(StrongSimulator& sim, int m, int setting) {
    if (setting == ThresholdDetectors) {
        StrongSimulator::Detectors detectors;
        for (int mode = 0; mode < m; ++mode)
            detectors.push_back(std::make_unique<Detector::PPNRDetector>(0, 1, 1.0, "threshold"));
        sim.set_detectors(std::move(detectors));
    } else if (setting == TwoHeralds) {
        sim.set_heralds({{static_cast<unsigned char>(m - 2), 0}, {static_cast<unsigned char>(m - 1), 1}});
    }
}

/// range: m, n, input kind, setting, vector cache (0/1).
void BM_StrongSimulator(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const int input_kind = static_cast<int>(state.range(2));
    const int setting = static_cast<int>(state.range(3));
    const Matrix u = bench_support::random_unitary(m, 17);
    const bool from_source = input_kind == FromSource || input_kind == FromPerfectSource;
    const StateVectorDistribution svd = input_of(m, n, from_source ? 0 : input_kind);
    std::vector<int> counts(m, 0);
    std::fill(counts.begin(), counts.begin() + n, 1);
    const FockState expected_input(counts);
    const Source source = input_kind == FromSource ? Source(1.0, 0.01, 0.9, 0.1, true) : Source(1, 0, 1, 0, true);
    std::size_t outputs = 0;
    long long peak = 0;
    double computations_per_key = 0, lists = 0;
    for (auto _ : state) {
        const long long baseline = bench_support::reset_peak();
        auto backend = std::make_shared<CountingBackend>();
        backend->setUnitary(u);
        StrongSimulator sim(backend);
        sim.use_vector_cache = state.range(4) != 0;
        configure(sim, m, setting);
        const FockSpaceDistribution result =
            from_source ? sim.compute(source, expected_input) : sim.compute(svd);
        outputs = result.size();
        peak = std::max(peak, bench_support::status_bytes("VmHWM") - baseline);
        computations_per_key = static_cast<double>(backend->computations) / static_cast<double>(backend->keys.size());
        lists = static_cast<double>(backend->lists);
    }
    state.counters["outputs"] = static_cast<double>(outputs);
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["calls_per_key"] = computations_per_key;
    state.counters["lists"] = lists;
}

void cases(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"m", "n", "input", "setting", "vector_cache"});
    for (const auto& [m, n] : {std::pair{12, 4}, {12, 6}, {12, 8}, {20, 6}})
        for (const int input : {Plain, TwoTags, ThreeTags, FromSource})
            for (const int setting : {PerfectDetectors, ThresholdDetectors, TwoHeralds})
                for (const int vector_cache : {0, 1}) benchmark->Args({m, n, input, setting, vector_cache});
    benchmark->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}

/// The layouts of BM_StrongSimulatorSourceRoads: emitters per mode, with the source and precision of each.
struct SourceLayout {
    std::vector<int> counts;  // emitters per mode; the modes after them are empty
    int m;
    Source source;
    double rel_precision;
};

const std::vector<SourceLayout>& source_layouts() {
    static const std::vector<SourceLayout> layouts = {
        {{1, 1, 1, 1}, 8, Source(0.9, 0, 0.9, 0, true), 1e-6},
        {{1, 1, 1, 1}, 8, Source(0.8, 0.05, 0.85, 0.1, true), 1e-6},
        {{1, 1, 1, 1, 1, 1}, 12, Source(0.9, 0, 0.9, 0, true), 1e-6},
        {{1, 1, 1, 1, 1, 1}, 12, Source(0.8, 0.05, 0.85, 0.1, true), 1e-6},
        {{3, 3, 3, 3}, 8, Source(0.9, 0, 0.9, 0.3, false), 1e-8},
        {{2, 2, 2}, 6, Source(0.9, 0.08, 0.9, 0.2, true), 1e-8},
        {{65, 65}, 2, Source(1, 0, 1, 0.99, false), 1e-6},
        {{65, 65}, 2, Source(1, 0, 1, 0.99, false), 1e-8},
        {{65, 65}, 2, Source(1, 0, 1, 0.99, false), 1e-10},
    };
    return layouts;
}

/// range: layout (an entry of `source_layouts`), road (0: `compute(source, input)`; 1:
/// `compute(source.generate_distribution(input, 0))`, the generation included), through SLOS_V2. Perfect
/// detectors, map cache. Counters: output states, peak resident memory (MB), and the mass the road left out
/// (1 - logical performance).
void BM_StrongSimulatorSourceRoads(benchmark::State& state) {
    const SourceLayout& layout = source_layouts()[static_cast<std::size_t>(state.range(0))];
    const bool from_distribution = state.range(1) != 0;
    std::vector<int> counts(static_cast<std::size_t>(layout.m), 0);
    std::copy(layout.counts.begin(), layout.counts.end(), counts.begin());
    const FockState expected_input = fock_state_from_counts(counts);
    auto backend = std::make_shared<Backend::SLOS_V2>();
    backend->setUnitary(bench_support::random_unitary(layout.m, 17));
    StrongSimulator sim(backend);
    sim.rel_precision = layout.rel_precision;
    std::size_t outputs = 0;
    long long peak = 0;
    for (auto _ : state) {
        const long long baseline = bench_support::reset_peak();
        const FockSpaceDistribution result =
            from_distribution ? sim.compute(layout.source.generate_distribution(expected_input, 0))
                              : sim.compute(layout.source, expected_input);
        outputs = result.size();
        peak = std::max(peak, bench_support::status_bytes("VmHWM") - baseline);
    }
    state.counters["outputs"] = static_cast<double>(outputs);
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["left_out"] = 1 - sim.get_logical_perf();
}

BENCHMARK(BM_StrongSimulatorSourceRoads)
    ->ArgNames({"layout", "distribution"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(source_layouts().size()) - 1, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// The scale case, registered only on request: it needs several GB.
const bool scale_case_registered = [] {
    const char* large = std::getenv("LUMENWARP_BENCH_LARGE");
    if (!large || std::string(large) != "1") return false;
    benchmark::RegisterBenchmark("BM_StrongSimulatorScale", BM_StrongSimulator)
        ->ArgNames({"m", "n", "input", "setting", "vector_cache"})
        ->Args({24, 8, FromPerfectSource, ThresholdDetectors, 0})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return true;
}();

}  // namespace

BENCHMARK(BM_StrongSimulator)->Apply(cases);
