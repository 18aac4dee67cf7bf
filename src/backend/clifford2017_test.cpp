#include "backend/clifford2017.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "backend/clifford_test_support.hpp"
#include "backend/unitary_check.hpp"
#include "runtime/fork_test_support.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/interrupt_test_support.hpp"
#include "runtime/log_capture_test_support.hpp"
#include "runtime/memory_budget.hpp"
#include "runtime/rng.hpp"

namespace {

using namespace Backend;
using namespace std::chrono_literals;

// Restores the global configuration after each test.
class Clifford2017Test : public ::testing::Test {
protected:
    void TearDown() override { config = saved_; }
    static void use(bool single, unsigned threads) {
        config.use_single_precision = single;
        config.compute_max_thread_count = threads;
    }
    static std::shared_ptr<Clifford2017> sampler(const Matrix& u, const FockState& input) {
        auto clifford = std::make_shared<Clifford2017>();
        clifford->setUnitary(u);
        clifford->setInputState(input);
        return clifford;
    }

private:
    Config saved_ = config;
};

using clifford_test::failure_of;

TEST(CliffordRunnerCount, ZeroHardwareMeansOneAndCountsAreCapped) {
    const std::tuple<unsigned, unsigned, unsigned> cases[] = {
        // requested, hardware concurrency, runners
        {0, 0, 1}, {0, 8, 8}, {3, 8, 3}, {32, 8, 32}, {33, 8, 32}, {4000000000u, 8, 32}, {7, 0, 4}, {1, 0, 1},
    };
    for (const auto& [requested, hardware, expected] : cases)
        EXPECT_EQ(cliffordRunnerCount(requested, hardware), expected) << requested << " on " << hardware;
}

TEST_F(Clifford2017Test, CreateRunnersFollowsTheGivenConfiguration) {
    Clifford2017 clifford;
    Config settings;
    settings.compute_max_thread_count = 3;
    auto runners = clifford.createRunners(settings, false);
    ASSERT_EQ(runners.size(), 3u);
    settings.use_single_precision = true;
    settings.compute_max_thread_count = 1;
    runners = clifford.createRunners(settings, true);
    ASSERT_EQ(runners.size(), 1u);
    EXPECT_NE(dynamic_cast<Clifford2017CPU<SinglePrecision>*>(runners[0].get()), nullptr);
    settings.compute_max_thread_count = 0;
    EXPECT_EQ(clifford.createRunners(settings, true).size(),
              cliffordRunnerCount(0, std::thread::hardware_concurrency()));
}

TEST_F(Clifford2017Test, CreatingRunnersLogsTheirNumber) {
    runtime_test::LogCapture log("General");
    Config settings;
    settings.compute_max_thread_count = 3;
    Clifford2017().createRunners(settings, true);
    EXPECT_EQ(log.text(), "Clifford2017: Using 3 threads to compute samples\n");
}

TEST_F(Clifford2017Test, SetUnitaryRefusesNonUnitaryAndNonSquareMatrices) {
    const Matrix u = clifford_test::random_unitary(3, 4);
    auto clifford = sampler(u, FockState(std::vector<int>{1, 0, 0}));
    Matrix scaled = u * 1.01;
    Matrix tall = clifford_test::random_unitary(4, 5).leftCols(3);
    ASSERT_TRUE(isUnitary(tall, 1e-6));
    for (const Matrix& bad : {scaled, tall}) {
        EXPECT_EQ(failure_of([&] { clifford->setUnitary(bad); }), "Matrix is not unitary");
        EXPECT_EQ(clifford->get_unitary(), u);
    }
    EXPECT_EQ(clifford->sample().m(), 3);
}

TEST_F(Clifford2017Test, VacuumInputNeedsNoUnitary) {
    Clifford2017 clifford;
    int calls = 0;
    const Clifford2017::Progress progress{[&](double, const std::string&) { return ++calls, false; }, 1ms};
    EXPECT_EQ(clifford.sample(), FockState());  // a fresh sampler samples the empty state
    clifford.setInputState(FockState(4));
    EXPECT_EQ(clifford.sample(), FockState(4));
    EXPECT_EQ(clifford.samples(5, progress), std::vector<FockState>(5, FockState(4)));
    EXPECT_EQ(calls, 0);
}

TEST_F(Clifford2017Test, SizeMismatchIsFoundWhenSampling) {
    Clifford2017 clifford;
    clifford.setUnitary(clifford_test::random_unitary(3, 1));
    clifford.setInputState(FockState(std::vector<int>{1, 0, 0, 0}));  // the setters do not compare
    EXPECT_EQ(failure_of([&] { clifford.sample(); }), "Matrix/input state sizes mismatch");
    EXPECT_EQ(failure_of([&] { clifford.samples(0); }), "Matrix/input state sizes mismatch");
    EXPECT_EQ(failure_of([&] { Clifford2017().samples(3); }), "no exception");  // vacuum of 0 modes
}

TEST_F(Clifford2017Test, SamplesZeroDrawsOneSeedPerRunnerAndReportsStartAndEnd) {
    use(false, 3);
    auto clifford = sampler(clifford_test::random_unitary(4, 2), FockState(std::vector<int>{1, 1, 0, 0}));
    std::vector<double> reports;
    const Clifford2017::Progress progress{[&](double value, const std::string& message) {
                                              EXPECT_EQ(message, "Sampling...");
                                              reports.push_back(value);
                                              return false;
                                          },
                                          1ms};
    for (const auto inline_time : {0ns, std::chrono::nanoseconds::max()}) {  // tasks from the start, or none
        reports.clear();
        RNG::rng.seed(17);
        std::mt19937 expected(17);
        expected.discard(3);  // one task seed per runner
        EXPECT_TRUE(clifford->samples(0, progress, inline_time).empty());
        EXPECT_EQ(RNG::rng, expected);
        EXPECT_EQ(reports, (std::vector<double>{0.0, 1.0}));
    }
}

// The acceptance grid: m = 4..6, n = 2..4, both precisions, one and several runners.
class Clifford2017Histogram : public Clifford2017Test,
                              public ::testing::WithParamInterface<std::tuple<bool, unsigned>> {};

TEST_P(Clifford2017Histogram, MatchesExactProbabilities) {
    const auto [single, threads] = GetParam();
    use(single, threads);
    const std::vector<int> inputs[] = {{1, 1, 0, 0},    {0, 1, 1, 1},       {1, 0, 2, 0, 0},
                                       {1, 1, 0, 1, 1}, {0, 1, 0, 1, 0, 1}, {2, 0, 0, 1, 0, 1}};
    uint32_t seed = 40;
    for (const auto& counts : inputs) {
        const FockState input(counts);
        const Matrix u = clifford_test::random_unitary(input.m(), ++seed);
        auto clifford = sampler(u, input);
        RNG::rng.seed(seed);
        const unsigned total = 200000;
        const auto samples = clifford->samples(total);
        ASSERT_EQ(samples.size(), total);
        EXPECT_EQ(clifford_test::chi_square_failure(clifford_test::histogram(samples, input.m(), input.n()),
                                                    clifford_test::exact_distribution(u, input), total),
                  "")
            << input.to_str();
    }
}

INSTANTIATE_TEST_SUITE_P(PrecisionsAndThreads, Clifford2017Histogram,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1u, 4u)));

TEST_F(Clifford2017Test, OneRunnerRepeatsExactlyAfterSeeding) {
    use(false, 1);
    const Matrix u = clifford_test::random_unitary(6, 9);
    const FockState input(std::vector<int>{1, 0, 1, 1, 0, 0});
    auto first = sampler(u, input), second = sampler(u, input);
    RNG::rng.seed(2024);
    const auto a = first->samples(300);
    const FockState a_single = first->sample();
    RNG::rng.seed(2024);
    const auto b = second->samples(300);
    const FockState b_single = second->sample();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a_single, b_single);
}

TEST_F(Clifford2017Test, ConfigurationChangesRebuildTheRunners) {
    auto clifford = sampler(clifford_test::random_unitary(3, 3), FockState(std::vector<int>{1, 1, 0}));
    use(false, 2);
    EXPECT_TRUE(clifford->configChanged());
    EXPECT_FALSE(clifford->configChanged());
    config.unitary_check_precision = 1e-3;
    EXPECT_FALSE(clifford->configChanged());  // the tolerance alone is no change

    // The number of task seeds drawn from the caller's generator shows how many runners there are.
    const auto seeds_drawn = [&] {
        RNG::rng.seed(1);
        clifford->samples(4);
        std::mt19937 reference(1);
        for (int drawn = 0; drawn < 64; ++drawn, reference())
            if (reference == RNG::rng) return drawn;
        return -1;
    };
    const int hardware = int(std::thread::hardware_concurrency());
    EXPECT_EQ(seeds_drawn(), int(cliffordRunnerCount(2, hardware)));
    use(false, 5);
    EXPECT_EQ(seeds_drawn(), int(cliffordRunnerCount(5, hardware)));
    use(true, 1);
    EXPECT_EQ(seeds_drawn(), 1);
    const auto samples = clifford->samples(50);
    for (const auto& state : samples) EXPECT_EQ(state.n(), 2);
}

TEST_F(Clifford2017Test, NewInputStateIsUsedByTheNextSample) {
    use(false, 2);
    auto clifford = sampler(clifford_test::random_unitary(3, 5), FockState(std::vector<int>{1, 0, 0}));
    EXPECT_EQ(clifford->sample().n(), 1);
    clifford->setInputState(FockState(std::vector<int>{1, 0, 1}));
    EXPECT_EQ(clifford->sample().n(), 2);
    for (const auto& state : clifford->samples(10)) EXPECT_EQ(state.n(), 2);
}

TEST_F(Clifford2017Test, OnePhotonFollowsTheInputColumn) {
    use(false, 2);
    const Matrix u = clifford_test::random_unitary(5, 12);
    const FockState input(std::vector<int>{0, 0, 1, 0, 0});
    auto clifford = sampler(u, input);
    const unsigned total = 100000;
    const auto samples = clifford->samples(total);
    std::map<std::vector<int>, double> exact;
    for (int k = 0; k < 5; ++k) {
        std::vector<int> out(5, 0);
        out[size_t(k)] = 1;
        exact[out] = std::norm(u(k, 2));
    }
    EXPECT_EQ(clifford_test::chi_square_failure(clifford_test::histogram(samples, 5, 1), exact, total), "");
}

TEST_F(Clifford2017Test, ProgressReportsRiseFromZeroToOne) {
    use(false, 2);
    auto clifford = sampler(clifford_test::random_unitary(12, 6), FockState(std::vector<int>(12, 1)));
    std::vector<double> reports;
    const Clifford2017::Progress recording{
        [&](double progress, const std::string&) { return reports.push_back(progress), false; }, 2ms};
    const auto samples = clifford->samples(2000, recording);
    EXPECT_EQ(samples.size(), 2000u);
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), 0.0);
    EXPECT_EQ(reports.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
}

// A run reports through its own copy of the callback: the callback may clear the one its caller holds (as a
// simulator's callback clears the simulator's member) and still reports to the end of its run. The back-end
// keeps none: the next call, made without one, reports to nobody.
TEST_F(Clifford2017Test, ARunReportsThroughItsOwnCopyOfTheCallbackAndTheBackEndKeepsNone) {
    use(false, 2);
    auto clifford = sampler(clifford_test::random_unitary(6, 8), FockState(std::vector<int>{1, 1, 1, 0, 0, 0}));
    std::vector<double> reports;
    // The callback owns state of its own, which it reads after the member that held it has been cleared.
    auto owned = std::make_shared<std::vector<double>*>(&reports);
    Clifford2017::Progress progress;
    progress.interval = 1ms;
    progress.callback = [&progress, owned](double value, const std::string&) {
        progress.callback = nullptr;
        (*owned)->push_back(value);
        return false;
    };
    owned.reset();
    EXPECT_EQ(clifford->samples(200, progress).size(), 200u);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(), 0.0);
    EXPECT_EQ(reports.back(), 1.0);
    const std::size_t reported = reports.size();
    EXPECT_EQ(clifford->samples(200).size(), 200u);
    EXPECT_EQ(reports.size(), reported);
}

// A stop, by the callback or by a Ctrl-C, ends the run with the samples drawn so far: with twelve photons it
// nearly always reaches runners inside a permanent, whose samples under way are dropped. The stop comes at the
// first report that counts a sample stored, however long a busy machine takes to draw the first one.
TEST_F(Clifford2017Test, AStoppedRunReturnsTheSamplesDrawn) {
    for (const unsigned threads : {1u, 3u}) {
        for (const bool ctrl_c : {false, true}) {
            use(false, threads);
            auto clifford = sampler(clifford_test::random_unitary(12, 7), FockState(std::vector<int>(12, 1)));
            std::vector<double> reports;
            bool stopped = false;
            // True for the first report (0.0) is ignored; so is a stop asked for after the one that stopped.
            const auto stop_once_drawn = [&](double progress, const std::string&) {
                reports.push_back(progress);
                const bool stop = progress > 0 && !stopped;
                stopped = stopped || stop;
                if (stop && ctrl_c) InterruptSignalHandler::count_sigint();
                return stop && !ctrl_c;
            };
            const Clifford2017::Progress progress{stop_once_drawn, 5ms};
            const auto samples = run_interruptible([&] { return clifford->samples(1000000, progress); });
            EXPECT_GT(samples.size(), 0u) << threads << " threads, Ctrl-C " << ctrl_c;
            EXPECT_LT(samples.size(), 1000000u);
            for (const auto& state : samples) ASSERT_EQ(state.n(), 12);
            // Reports of nothing drawn yet, the one that stopped the run, then 1.0.
            ASSERT_GE(reports.size(), 3u);
            EXPECT_EQ(reports.back(), 1.0);
            EXPECT_GT(reports[reports.size() - 2], 0.0);
            for (std::size_t i = 0; i + 2 < reports.size(); ++i) EXPECT_EQ(reports[i], 0.0);
        }
    }
}

TEST_F(Clifford2017Test, ARunStoppedBeforeItStartsReturnsNoSamples) {
    use(false, 3);
    auto clifford = sampler(clifford_test::random_unitary(5, 8), FockState(std::vector<int>{1, 1, 1, 0, 0}));
    interrupt_test::run_after_ctrl_c([&] {
        EXPECT_TRUE(clifford->samples(100).empty());
        EXPECT_TRUE(clifford->samples(100, {}, 0ns).empty());
        EXPECT_TRUE(clifford->samples(100, {}, std::chrono::nanoseconds::max()).empty());
        // A single sample polls only inside its permanents, which end it.
        EXPECT_EQ(failure_of([&] { clifford->sample(); }), "Process interrupted by user.");
    });
}

TEST_F(Clifford2017Test, PollingEndsWhenEveryTaskHasEndedBeforeTheCountdown) {
    // A Ctrl-C pressed inside the callback, which then lets every runner stop before it returns false: no
    // runner claims the rest of the countdown, and the call must still return.
    use(false, 3);
    auto clifford = sampler(clifford_test::random_unitary(12, 10), FockState(std::vector<int>(12, 1)));
    int calls = 0;
    const Clifford2017::Progress progress{[&](double, const std::string&) {
                                              if (++calls == 2) {
                                                  InterruptSignalHandler::count_sigint();
                                                  std::this_thread::sleep_for(300ms);
                                              }
                                              return false;
                                          },
                                          5ms};
    auto run = std::async(std::launch::async, [&] {
        try {
            return run_interruptible([&] { return clifford->samples(1000000, progress).size(); });
        } catch (const KeyboardInterruptException&) {
            return size_t(0);
        }
    });
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "the polling loop kept waiting";
    EXPECT_LT(run.get(), 1000000u);
}

TEST_F(Clifford2017Test, CallbackExceptionPropagatesAfterTheTasksEnd) {
    use(false, 2);
    auto clifford = sampler(clifford_test::random_unitary(12, 11), FockState(std::vector<int>(12, 1)));
    int calls = 0;
    const Clifford2017::Progress progress{[&](double, const std::string&) -> bool {
                                              if (++calls == 2) throw std::runtime_error("callback failed");
                                              return false;
                                          },
                                          5ms};
    EXPECT_EQ(failure_of([&] { clifford->samples(1000000, progress); }), "callback failed");
}

// Where a runner draws its samples (on the calling thread, on its task, or first here and then on its task)
// changes none of them: it draws from its own seed everywhere, and the caller's generator is left alike.
// Each run on a fresh sampler: a runner's row order carries over from one sample to the next.
TEST_F(Clifford2017Test, OneRunnerDrawsTheSameSamplesWhereverItRuns) {
    use(false, 1);
    const Matrix u = clifford_test::random_unitary(6, 21);
    const FockState input(std::vector<int>{1, 0, 1, 1, 0, 0});
    for (const bool reporting : {false, true}) {
        for (const unsigned count : {1u, 10u, 300u}) {
            const auto run = [&](std::optional<std::chrono::nanoseconds> inline_time) {
                auto clifford = sampler(u, input);
                Clifford2017::Progress progress{nullptr, 1ms};
                if (reporting) progress.callback = [](double, const std::string&) { return false; };
                RNG::rng.seed(2024);
                auto samples = clifford->samples(count, progress, inline_time);
                return std::pair(samples, RNG::rng());
            };
            const auto on_task = run(0ns);
            ASSERT_EQ(on_task.first.size(), count);
            // Every sample here; one here and the rest on the task; a share of them here; as the call decides.
            for (const auto inline_time : std::initializer_list<std::optional<std::chrono::nanoseconds>>{
                     std::chrono::nanoseconds::max(), 1ns, 30us, std::nullopt})
                EXPECT_EQ(run(inline_time), on_task)
                    << count << " samples, reporting " << reporting << ", inline "
                    << (inline_time ? std::to_string(inline_time->count()) + " ns" : "as decided");
        }
    }
}

// Drawn on the calling thread, the samples of several runners are runner 0's, from runner 0's seed: those
// that one runner draws after the same seeding. The caller's generator still gives one seed per runner.
TEST_F(Clifford2017Test, SeveralRunnersDrawnInlineAreRunnerZerosSamples) {
    const Matrix u = clifford_test::random_unitary(5, 22);
    const FockState input(std::vector<int>{1, 1, 0, 1, 0});
    use(false, 1);
    auto single = sampler(u, input);
    RNG::rng.seed(99);
    const auto expected = single->samples(200, {}, 0ns);
    use(false, 4);
    auto several = sampler(u, input);
    RNG::rng.seed(99);
    EXPECT_EQ(several->samples(200, {}, std::chrono::nanoseconds::max()), expected);
    std::mt19937 caller(99);
    caller.discard(4);
    EXPECT_EQ(RNG::rng, caller);
}

// Drawn on the calling thread, a run still reports once per interval, with the caller's own generator in
// place (a callback that draws sees the caller's draws), and a callback's stop request ends it.
TEST_F(Clifford2017Test, InlineRunsReportAndStopLikeRunsOnTasks) {
    use(false, 3);
    auto clifford = sampler(clifford_test::random_unitary(12, 23), FockState(std::vector<int>(12, 1)));
    std::vector<double> reports;
    std::vector<bool> caller_generator;
    std::mt19937 caller(7);
    caller.discard(3);  // one seed per runner, drawn before the first report
    const Clifford2017::Progress recording{[&](double progress, const std::string&) {
                                               reports.push_back(progress);
                                               caller_generator.push_back(RNG::rng == caller);
                                               return false;
                                           },
                                           1ms};
    RNG::rng.seed(7);
    EXPECT_EQ(clifford->samples(300, recording, std::chrono::nanoseconds::max()).size(), 300u);
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), 0.0);
    EXPECT_EQ(reports.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(caller_generator, std::vector<bool>(reports.size(), true));

    int calls = 0;
    // True for the first report (0.0) is ignored; true for the second stops the run between two samples.
    const Clifford2017::Progress stopping{[&](double, const std::string&) { return ++calls <= 2; }, 1ms};
    const auto samples = clifford->samples(1000000, stopping, std::chrono::nanoseconds::max());
    EXPECT_LT(samples.size(), 1000000u);
    EXPECT_EQ(calls, 3);  // 0.0, the report that asked to stop, 1.0
}

// A child forked by the progress callback of a run, and going on with that run, draws its own samples, every one
// asked for: forked at the first report, before any sample, its seeds are drawn afresh from its generator; forked at
// a later report, while the calling thread draws (inline) or while the runners' tasks draw, it starts the samples
// over with fresh runners and fresh seeds, without the parent's tasks. The back-end then samples on as usual in the
// child, and the parent's run is whole.
TEST_F(Clifford2017Test, AChildForkedByTheProgressCallbackDrawsItsOwnSamples) {
    use(false, 2);
    const Matrix u = clifford_test::random_unitary(6, 41);
    const FockState input(std::vector<int>{1, 1, 0, 1, 0, 0});
    struct Case {
        const char* fork_at;
        std::chrono::nanoseconds inline_time;
        unsigned count;
        bool first_report;  // forks at 0.0, else at the second report after it
        bool threads_draw;  // the tasks draw at the fork
    };
    const Case cases[] = {
        {"first report, inline", std::chrono::nanoseconds::max(), 400, true, false},
        {"first report, tasks", 1ns, 400, true, false},
        {"inline draws", std::chrono::nanoseconds::max(), 100000, false, false},
        {"tasks' draws", 0ns, 100000, false, true},
    };
    for (const auto& [fork_at, inline_time, count, first_report, threads_draw] : cases) {
        if (threads_draw && fork_test::kAllocatorLocksStayHeldInChild) continue;
        auto clifford = sampler(u, input);
        std::optional<fork_test::ForkedChild> forked;
        int reports = 0;
        const Clifford2017::Progress forking{[&](double, const std::string&) {
                                                 if (!forked && (first_report || ++reports == 3)) forked.emplace();
                                                 return false;
                                             },
                                             first_report ? 1000ms : 1ms};
        RNG::rng.seed(8);
        const auto samples = clifford->samples(count, forking, inline_time);
        ASSERT_TRUE(forked) << fork_at;
        std::vector<uint32_t> codes;
        for (const auto& state : samples) codes.insert(codes.end(), state.code().begin(), state.code().end());
        if (forked->in_child()) {
            // The back-end's runners, replaced in the child, sample on.
            const auto after = clifford->samples(1000);
            bool whole = after.size() == 1000;
            for (const auto& state : after) whole = whole && state.n() == 3 && state.m() == 6;
            codes.push_back(whole ? 1u : 0u);
            forked->send(codes);
        }
        const auto child = forked->receive();
        ASSERT_EQ(codes.size(), 3u * count) << fork_at;
        ASSERT_EQ(child.size(), codes.size() + 1) << fork_at;
        EXPECT_EQ(child.back(), 1u) << fork_at;
        EXPECT_NE(std::vector<uint32_t>(child.begin(), child.end() - 1), codes) << fork_at;
        // Its first samples too: none of the parent's come back.
        EXPECT_NE(std::vector<uint32_t>(child.begin(), child.begin() + 300),
                  std::vector<uint32_t>(codes.begin(), codes.begin() + 300))
            << fork_at;
    }
}

// A child forked by the progress callback while the runners' tasks draw, that changes the back-end before it
// returns into the run (its input to 8 modes, its unitary to the identity, the configuration's precision and thread
// count), still draws the run's samples: every one asked for, in the law of the run's unitary and input. Its later
// calls follow the change: the 8-mode input is refused on the 6 x 6 unitary, the identity gives the input back, and
// the runners are rebuilt for the new configuration.
TEST_F(Clifford2017Test, AChildThatChangesTheBackEndFinishesTheRunWithTheRunsSettings) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's allocator does not fork whole";
    const Matrix u = clifford_test::random_unitary(6, 43);
    const FockState input(std::vector<int>{1, 1, 0, 1, 0, 0});
    const auto exact = clifford_test::exact_distribution(u, input);
    constexpr unsigned count = 40000;
    enum class Change { input, unitary, configuration };
    for (const Change change : {Change::input, Change::unitary, Change::configuration}) {
        use(false, 2);
        auto clifford = sampler(u, input);
        std::optional<fork_test::ForkedChild> forked;
        int reports = 0;
        const Clifford2017::Progress forking{[&](double, const std::string&) {
                                                 if (forked || ++reports < 3) return false;
                                                 forked.emplace();
                                                 if (!forked->in_child()) return false;
                                                 if (change == Change::input)
                                                     clifford->setInputState(FockState(std::vector<int>(8, 1)));
                                                 else if (change == Change::unitary)
                                                     clifford->setUnitary(Matrix::Identity(6, 6));
                                                 else
                                                     use(true, 1);
                                                 return false;
                                             },
                                             1ms};
        const auto samples = clifford->samples(count, forking, 0ns);
        ASSERT_TRUE(forked);
        // The run's samples: as many as asked, in the run's law; then whether the later calls follow the change.
        std::vector<uint32_t> outcome{
            static_cast<uint32_t>(samples.size()),
            clifford_test::chi_square_failure(clifford_test::histogram(samples, 6, 3), exact, count).empty() ? 1u : 0u};
        if (forked->in_child()) {
            bool later = false;
            if (change == Change::input) {
                later = failure_of([&] { clifford->samples(10); }) == "Matrix/input state sizes mismatch";
            } else if (change == Change::unitary) {
                const auto again = clifford->samples(500);
                later = std::all_of(again.begin(), again.end(), [&](const FockState& state) { return state == input; });
            } else {
                runtime_test::LogCapture log("General");
                later = clifford->samples(500).size() == 500 &&
                        log.text() == "Clifford2017: Using 1 threads to compute samples\n";
            }
            outcome.push_back(later ? 1u : 0u);
            forked->send(outcome);
        }
        EXPECT_EQ(outcome, (std::vector<uint32_t>{count, 1}));
        EXPECT_EQ(forked->receive(), (std::vector<uint32_t>{count, 1, 1})) << static_cast<int>(change);
    }
}

}  // namespace

// A progress callback that samples with the same back-end, even after changing the thread count or the input,
// draws with runners of its own: the run that called it goes on with its runners untouched.
TEST_F(Clifford2017Test, ACallFromTheProgressCallbackDrawsWithRunnersOfItsOwn) {
    use(false, 3);
    const FockState input(std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0});
    auto clifford = sampler(clifford_test::random_unitary(8, 31), input);
    int nested = 0;
    bool inside = false;
    const Clifford2017::Progress progress{[&](double, const std::string&) {
                                              if (inside || nested >= 20) return false;
                                              inside = true;
                                              ++nested;
                                              // The next call would rebuild the runners.
                                              config.compute_max_thread_count = 1 + unsigned(nested % 3);
                                              const auto drawn = clifford->samples(200);
                                              EXPECT_EQ(drawn.size(), 200u);
                                              for (const auto& state : drawn) EXPECT_EQ(state.n(), 4);
                                              EXPECT_EQ(clifford->sample().n(), 4);
                                              inside = false;
                                              return false;
                                          },
                                          1ms};
    const auto samples = clifford->samples(100000, progress);
    EXPECT_GT(nested, 1);
    ASSERT_EQ(samples.size(), 100000u);
    for (const auto& state : samples) ASSERT_EQ(state.n(), 4);
    EXPECT_EQ(clifford->samples(1000).size(), 1000u);  // the object's own runners again, rebuilt for the new count
}

namespace {

// The message of the refusal that `action` ends with, or what it did instead.
template <class Action>
std::string refusal_of(Action&& action) {
    try {
        action();
    } catch (const Memory::TooLarge& refusal) {
        return refusal.what();
    } catch (const std::exception& error) {
        return std::string("other failure: ") + error.what();
    }
    return "accepted";
}

}  // namespace

TEST_F(Clifford2017Test, RefusesSamplesThatMemoryCannotHoldBeforeDrawingAny) {
    // 4,294,967,295 samples of nine photons: about 2e11 bytes, more than any machine here; a callback asking for
    // a stop at its first chance bounds the same request, which then draws.
    use(false, 2);
    const FockState input(std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 0});
    auto clifford = sampler(clifford_test::random_unitary(10, 3), input);
    const std::string refusal = refusal_of([&] { clifford->samples(4294967295u); });
    EXPECT_TRUE(refusal.starts_with("4294967295 samples of 9 photons over 10 modes take about 2.06e+11 bytes, more "
                                    "than the "))
        << refusal;
    EXPECT_TRUE(refusal.ends_with(" bytes of memory can hold")) << refusal;
    const Clifford2017::Progress stop_at_once{[](double progress, const std::string&) { return progress > 0; }, 1ms};
    const auto drawn = clifford->samples(4294967295u, stop_at_once);
    EXPECT_LT(drawn.size(), 4294967295u);
    // Copies of an input without photons are refused alike.
    clifford->setInputState(FockState(10));
    EXPECT_TRUE(refusal_of([&] { clifford->samples(4294967295u, stop_at_once); })
                    .starts_with("4294967295 samples of 0 photons over 10 modes take about 6.87e+10 bytes"));
}
