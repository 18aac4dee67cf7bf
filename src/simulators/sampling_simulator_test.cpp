#include "simulators/sampling_simulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "detector/ppnr_detector.hpp"
#include "runtime/explained_error_test_support.hpp"
#include "runtime/fork_test_support.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/interrupt_test_support.hpp"
#include "runtime/log_capture_test_support.hpp"
#include "runtime/rng.hpp"
#include "simulators/sampling_test_support.hpp"
#include "simulators/svd_sampler.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using namespace sampling_test;
using simulators::SamplingSimulator;
using state_tests::failure_of;
using state_tests::fock;

using Detectors = std::vector<std::unique_ptr<Detector::ADetector>>;

std::unique_ptr<Detector::ADetector> ppnr(int wires, int cap, double efficiency) {
    return std::make_unique<Detector::PPNRDetector>(wires, cap, efficiency, "test");
}
std::unique_ptr<Detector::ADetector> perfect() { return ppnr(0, 0, 1.0); }
std::unique_ptr<Detector::ADetector> threshold() { return ppnr(0, 1, 1.0); }
std::unique_ptr<Detector::ADetector> capped() { return ppnr(0, 2, 1.0); }
std::unique_ptr<Detector::ADetector> lossy() { return ppnr(2, 0, 0.8); }

Detectors detectors_of(std::vector<std::unique_ptr<Detector::ADetector> (*)()> makers) {
    Detectors detectors;
    for (auto make : makers) detectors.push_back(make());
    return detectors;
}

StateVectorDistribution distribution(const std::vector<std::pair<AnyFockState, double>>& entries) {
    StateVectorDistribution svd;
    for (const auto& [state, probability] : entries) svd[state] = probability;
    return svd;
}

// `samples(svd, ...)` on the general path, the calling thread taking shots for `inline_time` before the
// tasks take the rest (none: for as long as the run decides).
std::vector<FockState> noisy_run(SamplingSimulator& sim, const StateVectorDistribution& svd, int max_samples,
                                 std::optional<int> max_shots, std::optional<std::chrono::nanoseconds> inline_time) {
    const int count = max_shots && *max_shots < max_samples ? *max_shots : max_samples;
    simulators::SVDSampler sampler(svd, sim.min_photons_filter,
                                   sim.get_min_photons_with_heralds() - sim.min_photons_filter, count, max_shots);
    return sim.noisy_sampling(std::move(sampler), unsigned(max_samples),
                              max_shots ? std::optional<unsigned>(unsigned(*max_shots)) : std::nullopt, inline_time);
}

// Restores the configuration after each test; builds simulators on a fresh
// back-end holding `u`.
class SamplingSimulatorTest : public ::testing::Test {
protected:
    void TearDown() override { config = saved_; }
    static std::unique_ptr<SamplingSimulator> simulator(const Matrix& u, unsigned threads = 3) {
        config.compute_max_thread_count = threads;
        auto backend = std::make_shared<Backend::Clifford2017>();
        backend->setUnitary(u);
        return std::make_unique<SamplingSimulator>(backend);
    }

private:
    Config saved_ = config;
};

TEST_F(SamplingSimulatorTest, DetectorKindSummarisesTheBehaviourCodes) {
    SamplingSimulator sim(std::make_shared<Backend::Clifford2017>());
    const std::vector<std::pair<std::vector<std::unique_ptr<Detector::ADetector> (*)()>, int>> cases = {
        {{}, 0},
        {{perfect, perfect}, 0},
        {{threshold, threshold}, 1},
        {{perfect, threshold}, 2},
        {{threshold, perfect}, 2},
        {{capped, capped}, 2},
        {{perfect, lossy, threshold}, 3},
        {{threshold, capped, lossy}, 3},
    };
    for (const auto& [makers, kind] : cases) {
        sim.set_detectors(detectors_of(makers));
        EXPECT_EQ(sim.detector_kind, kind) << makers.size() << " detectors";
        EXPECT_EQ(sim.detectors.size(), makers.size());
    }
}

TEST_F(SamplingSimulatorTest, MinimumPhotonsIncludeTheHeraldCounts) {
    SamplingSimulator sim(std::make_shared<Backend::Clifford2017>());
    sim.min_photons_filter = 1;
    sim.heralds = {{0, 1}, {3, 2}};
    EXPECT_EQ(sim.get_min_photons_with_heralds(), 4);
    EXPECT_FALSE(sim.is_perfect());
    EXPECT_TRUE(sim.need_vector_translation());
}

TEST_F(SamplingSimulatorTest, InputChecksComeFirstAndChangeNothing) {
    auto sim = simulator(clifford_test::random_unitary(3, 1));
    sim->physical_perf = 0.25;
    StateVector superposed(AnyFockState(fock({1, 0, 0})));
    superposed += StateVector(AnyFockState(fock({0, 1, 0})));
    StateVectorDistribution with_empty_vector;
    with_empty_vector[StateVector()] = 1.0;
    const auto annotated = distribution({{AnnotatedFockState("|{P:H},0,0>"), 1.0}});

    EXPECT_EQ(failure_of([&] { sim->samples(distribution({{fock({1, 0, 0}), 1.0}}), 10, -1); }),
              "invalid_argument: max_shots must be at least 0 (got -1)");
    EXPECT_EQ(failure_of([&] { sim->samples(distribution({{fock({1, 0, 0}), 1.0}}), -2, 5); }),
              "invalid_argument: max_samples must be at least 0 (got -2)");
    StateVectorDistribution superposed_input;
    superposed_input[superposed] = 1.0;
    EXPECT_EQ(failure_of([&] { sim->samples(superposed_input, 10, 10); }).rfind(
                  "invalid_argument: Noisy sampling does not support superposed states, got ", 0),
              0u);
    EXPECT_EQ(failure_of([&] { sim->samples(with_empty_vector, 10, 10); }).rfind(
                  "invalid_argument: Noisy sampling does not support superposed states, got ", 0),
              0u);
    // Also when nothing would be sampled.
    EXPECT_EQ(failure_of([&] { sim->samples(annotated, 0, 10); }),
              "invalid_argument: AnnotatedFockStates can't be simulated");

    sim->set_detectors(detectors_of({threshold, threshold}));
    EXPECT_EQ(failure_of([&] { sim->samples(distribution({{fock({1, 0, 0}), 1.0}}), 0, 10); }),
              "invalid_argument: State length (3) and detector count (2) do not match");
    EXPECT_EQ(sim->physical_perf, 0.25);
    // An empty input has no mode count (-1) to match the detectors', and says beside it that it is empty; without
    // detectors it fails at its first draw.
    EXPECT_EQ(explained_failure_of<std::invalid_argument>([&] { sim->samples(StateVectorDistribution(), 10, 10); }),
              "State length (-1) and detector count (2) do not match [the input distribution is empty]");
    sim->set_detectors({});
    EXPECT_EQ(failure_of([&] { sim->samples(StateVectorDistribution(), 10, 10); }),
              "runtime_error: Unable to sample from empty distribution");
}

TEST_F(SamplingSimulatorTest, RunChecksHeraldModesAndUnitarySizeBeforeAnyThread) {
    auto sim = simulator(clifford_test::random_unitary(3, 2));
    sim->physical_perf = 0.25;
    sim->heralds = {{3, 0}};
    EXPECT_EQ(failure_of([&] { sim->samples(distribution({{fock({1, 1, 0}), 1.0}}), 10, std::nullopt); }),
              "out_of_range: invalid mode");
    sim->heralds = {{1, 0}};
    EXPECT_EQ(failure_of([&] { sim->samples(distribution({{fock({1, 1, 0, 0}), 1.0}}), 10, std::nullopt); }),
              "runtime_error: Matrix/input state sizes mismatch");
    EXPECT_EQ(sim->physical_perf, 0.25);
    // Without photons no unitary is needed.
    sim->heralds = {{0, 0}};
    EXPECT_EQ(sim->samples(distribution({{fock({0, 0, 0, 0}), 1.0}}), 5, std::nullopt).size(), 5u);
}

TEST_F(SamplingSimulatorTest, CountZeroGivesNothingAndKeepsTheFigures) {
    auto sim = simulator(clifford_test::random_unitary(3, 3));
    sim->physical_perf = 0.25;
    sim->logical_perf = 0.5;
    sim->heralds = {{0, 1}};
    EXPECT_TRUE(sim->samples(distribution({{fock({1, 1, 0}), 1.0}}), 10, 0).empty());
    EXPECT_TRUE(sim->samples(distribution({{fock({1, 1, 0}), 1.0}}), 0, std::nullopt).empty());
    EXPECT_EQ(sim->physical_perf, 0.25);
    EXPECT_EQ(sim->logical_perf, 0.5);
}

TEST_F(SamplingSimulatorTest, PerfectInputGoesToTheBackEnd) {
    const Matrix u = clifford_test::random_unitary(4, 4);
    auto sim = simulator(u);
    sim->min_photons_filter = 5;  // plays no part on this path
    sim->physical_perf = 0.25;
    sim->logical_perf = 0.5;
    sim->set_detectors(detectors_of({perfect, perfect, perfect, perfect}));
    LogCapture log("General");
    const auto samples = sim->samples(distribution({{fock({1, 0, 1, 0}), 0.3}}), 40, 25);
    EXPECT_EQ(samples.size(), 25u);
    for (const auto& state : samples) EXPECT_EQ(state.n(), 2);
    EXPECT_NE(log.text().find("Perfect sampling\n"), std::string::npos);
    EXPECT_EQ(sim->physical_perf, 1.0);
    EXPECT_EQ(sim->logical_perf, 1.0);

    // A noisy single state, or one herald, takes the general path.
    for (int variant = 0; variant < 2; ++variant) {
        LogCapture general("General");
        sim->min_photons_filter = 0;
        if (variant == 0)
            sim->samples(distribution({{NoisyFockState("|{0},0,{1},0>"), 1.0}}), 10, std::nullopt);
        else {
            sim->heralds = {{1, 0}};
            sim->samples(distribution({{fock({1, 0, 1, 0}), 1.0}}), 10, std::nullopt);
        }
        EXPECT_EQ(general.text().find("Perfect sampling"), std::string::npos) << variant;
    }
}

// Probabilities that the distribution's own `sample` refuses are refused on every road, before anything is drawn
// (the caller's generator untouched) and with the figures as they were; zero probabilities take part as before.
TEST_F(SamplingSimulatorTest, ProbabilitiesThatCannotBeDrawnAreRefusedBeforeAnyDraw) {
    const double bad_values[] = {-0.25, std::nan(""), INFINITY, -INFINITY};
    const std::string verdicts[] = {"is negative", "is not a number", "is infinite", "is negative"};
    const AnyFockState odd_ones[] = {fock({1, 0, 1, 0}), NoisyFockState("|{0},0,{1},0>")};
    const std::function<void(SamplingSimulator&)> settings[] = {
        [](SamplingSimulator&) {},  // a plain state alone takes the perfect path
        [](SamplingSimulator& sim) { sim.heralds = {{3, 0}}; },
        [](SamplingSimulator& sim) { sim.postselect = PostSelect("[0] < 2"); },
        [](SamplingSimulator& sim) { sim.set_detectors(detectors_of({threshold, threshold, lossy, perfect})); },
        [](SamplingSimulator& sim) { sim.min_photons_filter = 2; },
    };
    std::unique_ptr<SamplingSimulator> sim;
    for (std::size_t value = 0; value < std::size(bad_values); ++value)
        for (const AnyFockState& state : odd_ones)
            for (std::size_t setting = 0; setting < std::size(settings); ++setting)
                for (const int max_samples : {0, 50}) {
                    SCOPED_TRACE(fmt::format("{} {} setting {} max_samples {}", bad_values[value],
                                             StateVector(state), setting, max_samples));
                    sim = simulator(clifford_test::random_unitary(4, 31));
                    settings[setting](*sim);
                    sim->physical_perf = 0.25;
                    const StateVectorDistribution alone = distribution({{state, bad_values[value]}});
                    const StateVectorDistribution beside_others =
                        distribution({{fock({0, 1, 0, 1}), 0.5}, {state, bad_values[value]}});
                    const std::string expected = fmt::format("invalid_argument: Probability of {} {}",
                                                             StateVector(state), verdicts[value]);
                    for (const auto* input : {&alone, &beside_others}) {
                        RNG::rng.seed(7);
                        EXPECT_EQ(failure_of([&] { sim->samples(*input, max_samples, std::nullopt); }), expected);
                        std::mt19937 untouched(7);
                        EXPECT_EQ(RNG::rng(), untouched());
                    }
                    EXPECT_EQ(sim->physical_perf, 0.25);
                }

    // A zero probability is allowed and never drawn; probabilities that are all 0 leave nothing to draw on the
    // general path, as the distribution's own `sample` finds (the perfect path never reads the probability).
    sim = simulator(Matrix::Identity(4, 4));
    for (const auto& output : sim->samples(distribution({{fock({1, 0, 1, 0}), 0.0}, {fock({0, 1, 0, 1}), 1.0}}),
                                           200, std::nullopt))
        EXPECT_EQ(output, fock({0, 1, 0, 1}));
    EXPECT_EQ(failure_of([&] {
                  sim->samples(distribution({{fock({1, 0, 1, 0}), 0.0}, {fock({0, 1, 0, 1}), 0.0}}), 10, std::nullopt);
              }),
              "runtime_error: Unable to sample from empty distribution");
    EXPECT_EQ(sim->samples(distribution({{fock({1, 0, 1, 0}), 0.0}}), 10, std::nullopt).size(), 10u);
}

// One configuration of the general path and the exact outcome it must reproduce.
struct Configuration {
    std::string name;
    std::vector<std::unique_ptr<Detector::ADetector> (*)()> detectors;
    std::map<unsigned char, unsigned char> heralds;
    std::string postselect;
    int min_photons;
    bool differentiate;
    bool keep_heralds;
};

struct Outcome {
    double physical = 0;  // phys_in x P(enough detected photons, no early herald rejection)
    double logical = 0;   // P(accepted) / P(enough detected photons)
    Law accepted;         // law of the returned samples, normalised
};

// Follows one run by its definition over the exact law of the raw output counts of the kept inputs.
Outcome exact_outcome(const Law& raw, double phys_in, const Configuration& c, const SamplingSimulator& sim) {
    std::vector<const Detector::ADetector*> detectors;
    for (const auto& detector : sim.detectors) detectors.push_back(detector.get());
    const PostSelect postselect(c.postselect);
    int min_total = c.min_photons;
    for (const auto& [mode, expected] : c.heralds) min_total += expected;

    double detected_mass = 0, accepted_mass = 0;
    Outcome outcome;
    for (const auto& [counts, p] : raw) {
        const Law detected = detectors.empty() ? Law{{counts, 1.0}} : detected_law(Law{{counts, 1.0}}, detectors);
        for (const auto& [d, q] : detected) {
            bool early_mismatch = false;
            if (!c.differentiate && sim.detector_kind != 0)
                for (const auto& [mode, expected] : c.heralds) {
                    const int seen = sim.detector_kind == 1 ? counts[mode] : d[mode];
                    early_mismatch |= sim.detector_kind == 1 ? (seen > 0) != (expected > 0) : seen != expected;
                }
            if (early_mismatch || (sim.detector_kind != 0 && total(d) < min_total)) continue;
            detected_mass += p * q;
            bool passes = postselect(d);
            for (const auto& [mode, expected] : c.heralds) passes &= d[mode] == expected;
            if (!passes) continue;
            accepted_mass += p * q;
            Counts sample;
            for (std::size_t mode = 0; mode < d.size(); ++mode)
                if (c.keep_heralds || !c.heralds.count(static_cast<unsigned char>(mode))) sample.push_back(d[mode]);
            outcome.accepted[sample] += p * q;
        }
    }
    for (auto& [sample, p] : outcome.accepted) p /= accepted_mass;
    outcome.physical = phys_in * detected_mass;
    outcome.logical = accepted_mass / detected_mass;
    return outcome;
}

class GeneralPath : public SamplingSimulatorTest, public ::testing::WithParamInterface<Configuration> {};

// The input: a noisy state of two tags, two plain states; with a filter of 2 photons or more the
// one-photon state is dropped.
TEST_P(GeneralPath, SamplesAndFiguresMatchTheExactOutcome) {
    const Configuration& c = GetParam();
    const Matrix u = clifford_test::random_unitary(4, 5);
    auto sim = simulator(u);
    sim->set_detectors(detectors_of(c.detectors));
    sim->heralds = c.heralds;
    sim->postselect = PostSelect(c.postselect);
    sim->min_photons_filter = c.min_photons;
    sim->differentiate_perf = c.differentiate;
    sim->keep_heralds = c.keep_heralds;

    const NoisyFockState noisy("|{0},{1},{0},0>");
    const auto svd = distribution({{noisy, 0.5}, {fock({1, 1, 0, 1}), 0.3}, {fock({0, 1, 0, 0}), 0.2}});
    int min_total = c.min_photons;
    for (const auto& [mode, expected] : c.heralds) min_total += expected;
    std::vector<std::pair<std::vector<FockState>, double>> kept{{noisy.separate_state(), 0.5},
                                                                {{fock({1, 1, 0, 1})}, 0.3}};
    if (min_total <= 1) kept.push_back({{fock({0, 1, 0, 0})}, 0.2});
    double phys_in = 0;
    for (const auto& [groups, p] : kept) phys_in += p;
    for (auto& [groups, p] : kept) p /= phys_in;
    const Outcome exact = exact_outcome(mixture(u, kept), phys_in, c, *sim);

    RNG::rng.seed(2024);
    const unsigned total_samples = 12000;
    const auto samples = sim->samples(svd, static_cast<int>(total_samples), std::nullopt);
    ASSERT_EQ(samples.size(), total_samples);
    std::map<std::vector<int>, unsigned> histogram;
    for (const auto& state : samples) ++histogram[state.to_vect()];
    EXPECT_EQ(clifford_test::chi_square_failure(histogram, exact.accepted, total_samples), "");

    // The figures are estimates over the shots: A + L = detected shots, T = all shots.
    const double shots_estimate = total_samples / (sim->logical_perf * sim->physical_perf / phys_in);
    const double tolerance = [&](double p) { return 5 * std::sqrt(p * (1 - p) / shots_estimate) + 1e-12; }(
        exact.physical / phys_in);
    EXPECT_NEAR(sim->physical_perf, exact.physical, tolerance * phys_in);
    EXPECT_NEAR(sim->logical_perf * sim->physical_perf, exact.logical * exact.physical,
                5 * std::sqrt(exact.logical * exact.physical / shots_estimate));
    if (exact.logical == 1.0) {
        EXPECT_EQ(sim->logical_perf, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, GeneralPath,
    ::testing::Values(
        Configuration{"noisy_input_only", {}, {}, "", 2, false, true},
        Configuration{"postselect_without_detectors", {}, {}, "[0, 1] == 1", 0, false, true},
        Configuration{"threshold_herald_postselect",
                      {threshold, threshold, threshold, threshold}, {{0, 1}}, "[1] == 1", 1, false, true},
        Configuration{"lossy_heralds_removed", {lossy, perfect, lossy, perfect}, {{0, 0}, {2, 1}}, "", 1, false,
                      false},
        Configuration{"lossy_heralds_removed_differentiated", {lossy, perfect, lossy, perfect}, {{0, 0}, {2, 1}}, "",
                      1, true, false},
        Configuration{"capped_mix_postselect", {capped, perfect, threshold, capped}, {}, "[0, 1] > 0", 2, false,
                      true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SamplingSimulatorTest, HeraldOfTwoBehindThresholdDetectorsIsALogicalReject) {
    auto sim = simulator(clifford_test::random_unitary(3, 13));
    sim->set_detectors(detectors_of({threshold, threshold, threshold}));
    sim->heralds = {{2, 2}};
    const auto samples = sim->samples(distribution({{fock({1, 1, 1}), 1.0}}), 100, 2000);
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(sim->logical_perf, 0.0);  // every detected shot failed the herald check
    EXPECT_GT(sim->physical_perf, 0.0);
    sim->differentiate_perf = true;  // no early test: the same shots are refused logically
    sim->samples(distribution({{fock({1, 1, 1}), 1.0}}), 100, 2000);
    EXPECT_EQ(sim->logical_perf, 0.0);
}

TEST_F(SamplingSimulatorTest, ShotBudgetEndsTheRunAndIsNeverExceeded) {
    const Matrix u = clifford_test::random_unitary(3, 6);
    for (unsigned threads : {1u, 4u}) {
        auto sim = simulator(u, threads);
        sim->postselect = PostSelect("[0] == 1");
        const auto svd = distribution({{fock({1, 1, 0}), 1.0}});
        const auto samples = sim->samples(svd, 100000, 3000);
        // Without detectors every shot is detected: T = A + L = A / logical_perf.
        const double shots = samples.size() / sim->logical_perf;
        EXPECT_NEAR(shots, 3000, 1e-6) << threads;
        EXPECT_LT(samples.size(), 3000u);
        for (const auto& state : samples) EXPECT_EQ(state[0], 1);
        EXPECT_EQ(sim->physical_perf, 1.0);

        // The sample bound stops first when it is the smaller.
        EXPECT_EQ(sim->samples(svd, 50, 3000).size(), 50u);
    }
}

TEST_F(SamplingSimulatorTest, WorkersSpendExactlyTheirBudgets) {
    const Matrix u = clifford_test::random_unitary(3, 7);
    SamplingSimulator sim(std::make_shared<Backend::Clifford2017>());
    sim.postselect = PostSelect("[2] == 0");
    std::optional<int> no_budget;
    const std::vector<std::pair<long, long>> budgets{{100000, 2500}, {700, 100000}};
    for (const auto& [samples_wanted, shots_allowed] : budgets) {
        simulators::Countdowns countdowns;
        countdowns.samples.store(samples_wanted);
        countdowns.shots.store(shots_allowed);
        const simulators::SharedSampler<simulators::SVDSampler> shared(
            simulators::SVDSampler(distribution({{fock({1, 0, 1}), 1.0}}), 0, 0, 1, no_budget), 3);
        const simulators::SamplingSettings settings(0, true, false, true, sim.heralds, sim.postselect, 0, u, 3);
        // One worker per runner, as a run makes them: the runners that the back-end makes for the configuration.
        config.compute_max_thread_count = 4;
        std::vector<simulators::SamplingWorker> workers;
        for (auto& runner : sim.backend->createRunners(config, true))
            workers.emplace_back(std::move(runner), &shared, std::vector<std::unique_ptr<Detector::ADetector>>{},
                                 &settings);
        ASSERT_EQ(workers.size(), 4u);
        std::vector<std::vector<FockState>> outputs(workers.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < workers.size(); ++i)
            threads.emplace_back([&, i] { workers[i].run(&countdowns, outputs[i]); });
        for (auto& thread : threads) thread.join();
        long shots = 0, rejects = 0, accepted = 0;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            shots += workers[i].shots;
            rejects += workers[i].logical_rejects;
            accepted += static_cast<long>(outputs[i].size());
        }
        EXPECT_EQ(shots, accepted + rejects);
        if (shots_allowed < samples_wanted) {
            EXPECT_EQ(shots, shots_allowed);
            EXPECT_LT(accepted, samples_wanted);
        } else {
            EXPECT_EQ(accepted, samples_wanted);
            EXPECT_LT(shots, shots_allowed);
        }
    }
}

TEST_F(SamplingSimulatorTest, WithoutAnyShotTheFiguresAreTheInputs) {
    auto sim = simulator(clifford_test::random_unitary(3, 8));
    sim->min_photons_filter = 2;
    sim->postselect = PostSelect("[1] >= 0");  // a condition: no single plain input goes to the back-end
    // Only the vacuum and a lonely photon: 100 shots rescale to 100 x 0 / (1 - 0.75) = 0.
    auto samples = sim->samples(distribution({{fock({0, 0, 0}), 0.75}, {fock({1, 0, 0}), 0.25}}), 10, 100);
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(sim->physical_perf, 0.0);
    EXPECT_EQ(sim->logical_perf, 1.0);
    // Only the vacuum: 0 / 0 is no shot either.
    samples = sim->samples(distribution({{fock({0, 0, 0}), 1.0}}), 10, 100);
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(sim->physical_perf, 0.0);
    EXPECT_EQ(sim->logical_perf, 1.0);

    // A run stopped before it starts (a Ctrl-C counted in the interruptible computation): no shot runs.
    sim->min_photons_filter = 0;
    sim->heralds = {{0, 1}};
    interrupt_test::run_after_ctrl_c([&] {
        samples = sim->samples(distribution({{fock({1, 1, 0}), 0.5}, {fock({0, 0, 0}), 0.5}}), 10, std::nullopt);
    });
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(sim->physical_perf, 0.5);
    EXPECT_EQ(sim->logical_perf, 1.0);
}

TEST_F(SamplingSimulatorTest, NothingToDrawFailsWithoutHanging) {
    auto sim = simulator(clifford_test::random_unitary(3, 9));
    sim->min_photons_filter = 3;
    sim->postselect = PostSelect("[1] >= 0");
    int reports = 0;
    sim->progress_callback = [&](double, const std::string&) { return ++reports, false; };
    sim->callback_interval = 1;
    sim->physical_perf = 0.25;
    EXPECT_EQ(failure_of([&] { sim->samples(distribution({{fock({1, 1, 0}), 1.0}}), 1000, std::nullopt); }),
              "runtime_error: Unable to sample from empty distribution");
    EXPECT_GE(reports, 1);
    EXPECT_EQ(sim->physical_perf, 0.0);  // the sampler's figure, set before the tasks started
}

// Heralds on modes of the input are valid even when every input entry has too few photons: such a run,
// with the herald modes kept or removed, ends as it would without heralds (no shot to spend, or nothing
// to draw), never with a mode error or a failed buffer size.
TEST_F(SamplingSimulatorTest, HeraldsOverInputsWithTooFewPhotonsAreNoModeError) {
    struct Case {
        std::map<unsigned char, unsigned char> heralds;
        bool keep_heralds;
        int min_photons;
        StateVectorDistribution svd;
        std::optional<int> max_shots;
        std::string failure;  // "no exception": the run returns no sample, with physical figure 0
    };
    const auto vacuum = distribution({{fock({0, 0, 0}), 1.0}});
    const std::vector<Case> cases = {
        // 100 shots rescale to 100 x 0 / (1 - 1) = 0.
        {{{1, 1}}, true, 1, vacuum, 100, "no exception"},
        {{{1, 1}}, false, 1, vacuum, 100, "no exception"},
        {{{0, 0}, {2, 2}}, true, 0, distribution({{fock({1, 0, 0}), 0.5}, {fock({0, 0, 0}), 0.5}}), 10,
         "no exception"},
        {{{0, 0}, {2, 2}}, false, 0, distribution({{fock({1, 0, 0}), 0.5}, {fock({0, 0, 0}), 0.5}}), 10,
         "no exception"},
        // A herald total of 1 rescales nothing: the first draw finds nothing.
        {{{0, 1}}, true, 0, vacuum, 100, "runtime_error: Unable to sample from empty distribution"},
        {{{2, 1}}, true, 1, distribution({{fock({1, 0, 0}), 1.0}}), std::nullopt,
         "runtime_error: Unable to sample from empty distribution"},
        {{{2, 1}}, false, 1, distribution({{fock({1, 0, 0}), 1.0}}), std::nullopt,
         "runtime_error: Unable to sample from empty distribution"},
        {{{0, 0}}, true, 0, StateVectorDistribution(), std::nullopt,
         "runtime_error: Unable to sample from empty distribution"},
        {{{0, 0}}, false, 0, StateVectorDistribution(), std::nullopt,
         "runtime_error: Unable to sample from empty distribution"},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        auto sim = simulator(clifford_test::random_unitary(3, 10));
        sim->heralds = c.heralds;
        sim->keep_heralds = c.keep_heralds;
        sim->min_photons_filter = c.min_photons;
        std::vector<FockState> samples;
        EXPECT_EQ(failure_of([&] { samples = sim->samples(c.svd, 10, c.max_shots); }), c.failure) << "case " << index;
        if (c.failure == "no exception") {
            EXPECT_TRUE(samples.empty()) << "case " << index;
            EXPECT_EQ(sim->physical_perf, 0.0) << "case " << index;
            EXPECT_EQ(sim->logical_perf, 1.0) << "case " << index;
        }
    }
}

// On tasks (as the run decides for so many samples) and on the calling thread alike.
// Two photons: the workers stop between two shots. Ten: a stop nearly always reaches a worker inside a draw,
// whose shot is dropped; the others come back all the same.
TEST_F(SamplingSimulatorTest, StopRequestReturnsTheSamplesSoFar) {
    for (const int photons : {2, 10})
    for (const auto inline_time : std::initializer_list<std::optional<std::chrono::nanoseconds>>{
             std::nullopt, std::chrono::nanoseconds::max()}) {
        auto sim = simulator(clifford_test::random_unitary(12, 10));
        sim->heralds = {{11, 0}};
        std::vector<double> fractions;
        sim->progress_callback = [&](double fraction, const std::string& message) {
            EXPECT_EQ(message, "Sampling...");
            fractions.push_back(fraction);
            return fractions.size() == 3;
        };
        sim->callback_interval = 5;
        std::vector<int> input(12, 0);
        std::fill_n(input.begin(), photons, 1);
        const auto samples = noisy_run(*sim, distribution({{fock(input), 1.0}}), 2000000000, std::nullopt, inline_time);
        EXPECT_GT(samples.size(), 0u);
        EXPECT_LT(samples.size(), 2000000000u);
        ASSERT_EQ(fractions.size(), 4u);  // 0.0, a report, the report answered by a stop, then 1.0
        EXPECT_EQ(fractions.front(), 0.0);
        EXPECT_EQ(fractions.back(), 1.0);
        EXPECT_GT(sim->physical_perf, 0.0);
        EXPECT_LE(sim->physical_perf, 1.0);
    }
}

// The callback runs while the workers sample: what it changes on the simulator or its back-end must not
// reach the running workers (under the sanitizers, a freed post-selection tree would be reported here).
TEST_F(SamplingSimulatorTest, ChangesMadeByTheCallbackServeTheNextRun) {
    auto sim = simulator(Matrix::Identity(3, 3));
    sim->heralds = {{2, 0}};
    sim->postselect = PostSelect("[1] == 1");
    Matrix swap_outer_modes = Matrix::Zero(3, 3);
    swap_outer_modes(2, 0) = swap_outer_modes(1, 1) = swap_outer_modes(0, 2) = 1.0;
    int calls = 0;
    sim->progress_callback = [&](double, const std::string&) {
        if (++calls == 1) {
            // Each change alone would refuse every later shot: |1,1,0> would leave as |0,1,1>.
            sim->backend->setUnitary(swap_outer_modes);
            sim->postselect = PostSelect("[0] == 0 & [2] > 0");
            sim->heralds = {{0, 1}, {2, 1}};
        }
        return false;
    };
    const auto svd = distribution({{fock({1, 1, 0}), 1.0}});
    const auto samples = sim->samples(svd, 50000, 50000);
    ASSERT_EQ(samples.size(), 50000u);
    for (const auto& state : samples) ASSERT_EQ(state, fock({1, 1, 0}));
    EXPECT_EQ(sim->logical_perf, 1.0);

    // The next run sees all three changes: the new unitary gives |0,1,1>, which the new selections keep
    // only if the heralds match, and they do not (mode 0 is empty).
    sim->progress_callback = nullptr;
    EXPECT_TRUE(sim->samples(svd, 100, 100).empty());
    sim->heralds = {{2, 1}};
    const auto next = sim->samples(svd, 100, 100);
    ASSERT_EQ(next.size(), 100u);
    for (const auto& state : next) ASSERT_EQ(state, fock({0, 1, 1}));
}

// A child forked by the progress callback while the workers draw, that sets the detectors to none and the thread
// count to 1 before it returns into the run, takes the run's shots over with workers made as the run's first ones
// were: three of them (the restart builds three runners), each with clones of the run's lossy detectors, which
// leave some samples short of photons. The child's next run has one worker and perfect detectors.
TEST_F(SamplingSimulatorTest, AChildForkedByTheCallbackMakesItsWorkersFromTheRunsSettings) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's allocator does not fork whole";
    auto sim = simulator(clifford_test::random_unitary(4, 12), 3);
    sim->set_detectors(detectors_of({lossy, lossy, lossy, lossy}));
    std::optional<fork_test::ForkedChild> forked;
    int reports = 0;
    sim->progress_callback = [&](double, const std::string&) {
        if (forked || ++reports < 3) return false;
        forked.emplace();
        if (forked->in_child()) {
            sim->set_detectors({});
            config.compute_max_thread_count = 1;
        }
        return false;
    };
    sim->callback_interval = 1;
    const auto svd = distribution({{fock({1, 1, 1, 0}), 1.0}});
    constexpr int count = 100000;
    const auto short_of_photons = [](const std::vector<FockState>& samples) {
        return static_cast<uint32_t>(
            std::count_if(samples.begin(), samples.end(), [](const FockState& state) { return state.n() < 3; }));
    };
    // The lines of a log that tell how many runners were made.
    const auto runners_made = [](const std::string& text) {
        std::string lines;
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (text.compare(start, 13, "Clifford2017:") == 0) lines += text.substr(start, end - start) + "\n";
        }
        return lines;
    };
    std::optional<runtime_test::LogCapture> log(std::in_place, "General");
    const auto samples = noisy_run(*sim, svd, count, std::nullopt, std::chrono::nanoseconds(0));
    ASSERT_TRUE(forked);
    const std::string made = runners_made(log->text());
    log.reset();
    std::vector<uint32_t> outcome{static_cast<uint32_t>(samples.size()),
                                  short_of_photons(samples) > count / 10 ? 1u : 0u};
    if (forked->in_child()) {
        const std::string three = "Clifford2017: Using 3 threads to compute samples\n";
        outcome.push_back(made == three + three ? 1u : 0u);  // the run's, then the restart's
        sim->progress_callback = nullptr;
        runtime_test::LogCapture next_log("General");
        const auto next = noisy_run(*sim, svd, 2000, std::nullopt, std::chrono::nanoseconds(0));
        outcome.push_back(next.size() == 2000 && short_of_photons(next) == 0 &&
                                  runners_made(next_log.text()) == "Clifford2017: Using 1 threads to compute samples\n"
                              ? 1u
                              : 0u);
        forked->send(outcome);
    }
    EXPECT_EQ(outcome, (std::vector<uint32_t>{count, 1}));
    EXPECT_EQ(forked->receive(), (std::vector<uint32_t>{count, 1, 1, 1}));
}

TEST_F(SamplingSimulatorTest, CallbackExceptionLeavesAfterTheTasksEnd) {
    auto sim = simulator(clifford_test::random_unitary(4, 11));
    sim->heralds = {{0, 0}};
    int calls = 0;
    sim->progress_callback = [&](double, const std::string&) -> bool {
        if (++calls == 2) throw std::runtime_error("callback failed");
        return false;
    };
    sim->callback_interval = 1;
    sim->physical_perf = 0.25;
    EXPECT_EQ(failure_of([&] { sim->samples(distribution({{fock({1, 1, 1, 0}), 1.0}}), 2000000000, std::nullopt); }),
              "runtime_error: callback failed");
    EXPECT_EQ(sim->physical_perf, 1.0);
}

TEST_F(SamplingSimulatorTest, OneWorkerRepeatsAfterSeeding) {
    const Matrix u = clifford_test::random_unitary(4, 12);
    auto sim = simulator(u, 1);
    sim->set_detectors(detectors_of({lossy, perfect, threshold, perfect}));
    sim->heralds = {{2, 1}};
    const auto svd = distribution({{NoisyFockState("|{0},{1},{0},{0}>"), 0.7}, {fock({1, 1, 0, 1}), 0.3}});
    auto run = [&] {
        RNG::rng.seed(77);
        return std::make_tuple(sim->samples(svd, 300, 1000), sim->physical_perf, sim->logical_perf);
    };
    EXPECT_EQ(run(), run());
}

// Where a worker takes its shots (on the calling thread, on its task, or first here and then on its task)
// changes none of them: it draws its inputs, samples and detections from its own seed everywhere, and the
// caller's generator is left alike; progress reports between shots (interval 0) change nothing either.
TEST_F(SamplingSimulatorTest, OneWorkerTakesTheSameShotsWhereverItRuns) {
    const Matrix u = clifford_test::random_unitary(4, 12);
    const auto svd = distribution({{NoisyFockState("|{0},{1},{0},{0}>"), 0.7}, {fock({1, 1, 0, 1}), 0.3}});
    for (const bool reporting : {false, true}) {
        for (const int count : {1, 20, 300}) {
            auto sim = simulator(u, 1);
            sim->set_detectors(detectors_of({lossy, perfect, threshold, perfect}));
            sim->heralds = {{2, 1}};
            if (reporting) sim->progress_callback = [](double, const std::string&) { return false; };
            sim->callback_interval = 0;
            const auto run = [&](std::optional<std::chrono::nanoseconds> inline_time) {
                RNG::rng.seed(78);
                auto samples = noisy_run(*sim, svd, count, 3 * count, inline_time);
                return std::make_tuple(samples, sim->physical_perf, sim->logical_perf, RNG::rng());
            };
            const auto on_task = run(std::chrono::nanoseconds(0));
            EXPECT_FALSE(std::get<0>(on_task).empty());
            for (const auto inline_time : std::initializer_list<std::optional<std::chrono::nanoseconds>>{
                     std::chrono::nanoseconds::max(), std::chrono::nanoseconds(1), std::chrono::microseconds(50),
                     std::nullopt})
                EXPECT_EQ(run(inline_time), on_task)
                    << count << " samples, reporting " << reporting << ", inline "
                    << (inline_time ? std::to_string(inline_time->count()) + " ns" : "as decided");
        }
    }
}

// The calling thread may hand its share over holding the credit of a sample that its shots have not given yet
// (here the last credit: none is left to claim): the share's task goes on and gives it.
TEST_F(SamplingSimulatorTest, AShareHandedOverWithACreditInHandGivesItsSample) {
    const Matrix u = clifford_test::random_unitary(4, 12);
    const auto svd = distribution({{fock({1, 1, 0, 1}), 1.0}});
    for (unsigned seed = 0; seed < 20; ++seed) {
        auto sim = simulator(u, 1);
        sim->heralds = {{0, 2}};  // rarely met: the first shot is nearly always rejected
        RNG::rng.seed(seed);
        EXPECT_EQ(noisy_run(*sim, svd, 1, std::nullopt, std::chrono::nanoseconds(1)).size(), 1u) << seed;
    }
}

// Taken on the calling thread, the shots of several workers are worker 0's, from worker 0's seed: those that
// one worker takes after the same seeding. The caller's generator still gives one seed per worker.
TEST_F(SamplingSimulatorTest, SeveralWorkersRunInlineAsWorkerZero) {
    const Matrix u = clifford_test::random_unitary(4, 13);
    const auto svd = distribution({{NoisyFockState("|{0},{1},{1},{0}>"), 0.6}, {fock({1, 0, 1, 1}), 0.4}});
    const auto run = [&](unsigned threads, std::chrono::nanoseconds inline_time) {
        auto sim = simulator(u, threads);
        sim->set_detectors(detectors_of({threshold, lossy, perfect, perfect}));
        sim->postselect = PostSelect("[0] == 1");
        RNG::rng.seed(5);
        auto samples = noisy_run(*sim, svd, 400, std::nullopt, inline_time);
        return std::make_tuple(samples, sim->physical_perf, sim->logical_perf);
    };
    const auto one_worker = run(1, std::chrono::nanoseconds(0));
    EXPECT_EQ(std::get<0>(one_worker).size(), 400u);
    EXPECT_EQ(run(3, std::chrono::nanoseconds::max()), one_worker);
    std::mt19937 caller(5);
    caller.discard(3);
    EXPECT_EQ(RNG::rng, caller);
}

}  // namespace

namespace {

// The source road: a source plugged on an expected input instead of an input distribution.
class SourceRoad : public SamplingSimulatorTest {};

TEST_F(SourceRoad, DetectorCountIsCheckedFirst) {
    auto sim = simulator(clifford_test::random_unitary(3, 20));
    sim->set_detectors(detectors_of({threshold, threshold}));
    const Source source(0.9, 0, 1, 0.1, false);
    for (int max_samples : {10, 0})
        EXPECT_EQ(failure_of([&] { sim->samples(source, fock({1, 1, 0}), max_samples, 5); }),
                  "invalid_argument: State length (3) and detector count (2) do not match");
    sim->set_detectors({});
    EXPECT_TRUE(sim->samples(source, fock({1, 1, 0}), 10, 0).empty());
    EXPECT_EQ(failure_of([&] { sim->samples(source, fock({1, 1, 0}), 10, -1); }),
              "invalid_argument: max_shots must be at least 0 (got -1)");
}

TEST_F(SourceRoad, PerfectSourceTakesThePerfectPathUnlessSomethingIsNoisy) {
    const Matrix u = clifford_test::random_unitary(3, 21);
    auto sim = simulator(u);
    const Source perfect_source(1, 0, 1, 0, false);
    {
        LogCapture log("General");
        sim->physical_perf = 0.25;
        EXPECT_EQ(sim->samples(perfect_source, fock({1, 1, 0}), 30, std::nullopt).size(), 30u);
        EXPECT_NE(log.text().find("Perfect sampling\n"), std::string::npos);
        EXPECT_EQ(sim->physical_perf, 1.0);
    }
    // With a herald every input drawn is the expected input itself.
    sim->heralds = {{2, 0}};
    LogCapture log("General");
    RNG::rng.seed(5);
    const unsigned total_samples = 6000;
    const auto samples = sim->samples(perfect_source, fock({1, 1, 0}), total_samples, std::nullopt);
    EXPECT_EQ(log.text().find("Perfect sampling"), std::string::npos);
    Law accepted;
    double accepted_mass = 0;
    for (const auto& [counts, p] : clifford_test::exact_distribution(u, fock({1, 1, 0})))
        if (counts[2] == 0) accepted[counts] += p, accepted_mass += p;
    for (auto& [counts, p] : accepted) p /= accepted_mass;
    std::map<std::vector<int>, unsigned> histogram;
    for (const auto& state : samples) ++histogram[state.to_vect()];
    EXPECT_EQ(clifford_test::chi_square_failure(histogram, accepted, total_samples), "");
    EXPECT_EQ(sim->physical_perf, 1.0);
    EXPECT_NEAR(sim->logical_perf, accepted_mass, 0.03);
}

TEST_F(SourceRoad, PerfectSourceWithTooFewPhotonsGivesNothing) {
    auto sim = simulator(clifford_test::random_unitary(3, 22));
    const Source perfect_source(1, 0, 1, 0, false);
    sim->min_photons_filter = 3;
    sim->heralds = {{2, 0}};
    EXPECT_TRUE(sim->samples(perfect_source, fock({1, 1, 0}), 10, std::nullopt).empty());
    EXPECT_EQ(sim->physical_perf, 0.0);
    EXPECT_EQ(sim->logical_perf, 1.0);
    // Detectors alone (nothing else noisy) leave the perfect path too.
    sim->heralds.clear();
    sim->set_detectors(detectors_of({threshold, threshold, threshold}));
    EXPECT_TRUE(sim->samples(perfect_source, fock({1, 1, 0}), 10, std::nullopt).empty());
    EXPECT_EQ(sim->physical_perf, 0.0);
    // A lossy source can deliver nothing of 3 photons: its empty table fails the first draw.
    EXPECT_EQ(failure_of([&] { sim->samples(Source(1, 0, 1, 0.5, false), fock({1, 1, 0}), 10, std::nullopt); }),
              "out_of_range: No source event delivers at least 3 photons: nothing to sample");
}

TEST_F(SourceRoad, ShotBudgetIsRescaledOnlyForAFilterOfTwoOrMore) {
    auto sim = simulator(Matrix::Identity(2, 2));  // every shot with both photons passes the herald below
    const Source lossy_source(1, 0, 1, 0.5, false);
    sim->min_photons_filter = 2;
    // physical_perf 0.25, zpp 0.25: 100 x 0.25 / 0.75 = 33 shots, each a sample (nothing else to refuse).
    EXPECT_EQ(sim->samples(lossy_source, fock({1, 1}), 1000, 100).size(), 33u);
    EXPECT_DOUBLE_EQ(sim->physical_perf, 0.25);
    EXPECT_EQ(sim->logical_perf, 1.0);
    // Filter 1 plus a herald of 1: the sampler filters 2 photons, the budget stays 100 shots.
    sim->min_photons_filter = 1;
    sim->heralds = {{0, 1}};
    EXPECT_EQ(sim->samples(lossy_source, fock({1, 1}), 1000, 100).size(), 100u);
    EXPECT_EQ(sim->logical_perf, 1.0);
    // A vacuum expected input: zpp 1, 100 x 0 / 0 shots is no shot at all.
    sim->min_photons_filter = 2;
    sim->heralds.clear();
    EXPECT_TRUE(sim->samples(lossy_source, fock({0, 0}), 10, 100).empty());
    EXPECT_EQ(sim->physical_perf, 0.0);
    EXPECT_EQ(sim->logical_perf, 1.0);
}

// The source's draws against its exact input distribution pushed through the circuit, with lossy
// detectors and a herald.
TEST_F(SourceRoad, SamplesMatchTheSourceDistributionThroughTheCircuit) {
    const Matrix u = clifford_test::random_unitary(4, 24);
    auto sim = simulator(u);
    const Source source(0.95, 0.05, 0.8, 0.1, true);
    const FockState expected_input = fock({1, 0, 1, 1});
    Configuration c{"source", {lossy, perfect, perfect, perfect}, {{1, 0}}, "", 2, true, true};
    sim->set_detectors(detectors_of(c.detectors));
    sim->heralds = c.heralds;
    sim->min_photons_filter = c.min_photons;
    sim->differentiate_perf = c.differentiate;

    std::vector<std::pair<std::vector<FockState>, double>> kept;
    double phys_in = 0;
    for (const auto& [vector, p] : source.generate_distribution(expected_input, 0.0)) {
        const AnyFockState& state = vector.begin_unnormalized()->first;
        if (simulators::photon_count(vector) < c.min_photons) continue;
        kept.push_back({simulators::separate_groups(state), p});
        phys_in += p;
    }
    for (auto& [groups, p] : kept) p /= phys_in;
    const Outcome exact = exact_outcome(mixture(u, kept), phys_in, c, *sim);

    RNG::rng.seed(31);
    const unsigned total_samples = 10000;
    const auto samples = sim->samples(source, expected_input, total_samples, std::nullopt);
    ASSERT_EQ(samples.size(), total_samples);
    std::map<std::vector<int>, unsigned> histogram;
    for (const auto& state : samples) ++histogram[state.to_vect()];
    EXPECT_EQ(clifford_test::chi_square_failure(histogram, exact.accepted, total_samples), "");
    const double shots = total_samples / (sim->logical_perf * sim->physical_perf / phys_in);
    EXPECT_NEAR(sim->physical_perf, exact.physical, 5 * phys_in * std::sqrt(0.25 / shots));
    EXPECT_NEAR(sim->logical_perf, exact.logical, 5 * std::sqrt(0.25 / total_samples) * 2);
}

}  // namespace
