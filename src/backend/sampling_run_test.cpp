#include "backend/sampling_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/clifford_test_support.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/interrupt_test_support.hpp"

namespace {

using namespace Backend;
using namespace std::chrono_literals;

// Shares whose samples carry their share's index, drawn until `per_share` each; a share in the middle of a "sample"
// polls the run as the runners do inside their permanents, so that a stop always reaches one under way.
// `fail` makes one share throw instead.
class CountingShares final : public SamplingShares {
public:
    CountingShares(std::size_t shares, unsigned per_share, InterruptSignalHandler::Poll poll)
        : outputs(share_outputs(shares, shares * per_share)), per_share_(per_share), poll_(poll) {}

    std::size_t share_count() const noexcept override { return outputs.size(); }
    bool draw(std::size_t index, const std::function<bool()>* pause) override {
        if (fail && *fail == index) throw std::runtime_error("share " + std::to_string(index) + " failed");
        auto& samples = outputs[index].samples;
        for (bool first = true; samples.size() < per_share_ && !drained_; first = false) {
            if (!first && pause != nullptr && (*pause)()) return false;
            std::this_thread::sleep_for(20us);
            poll_();  // inside the sample
            samples.emplace_back(std::vector<int>(index + 1, 0));  // the share's index as its mode count
            drawn_.fetch_add(1);
        }
        return true;
    }
    double done() const noexcept override {
        return static_cast<double>(drawn_.load()) / static_cast<double>(outputs.size() * per_share_);
    }
    bool work_left() const noexcept override { return !drained_ && drawn_.load() < outputs.size() * per_share_; }
    void drain() noexcept override { drained_ = true; }

    std::vector<ShareSamples> outputs;
    std::optional<std::size_t> fail;

private:
    unsigned per_share_;
    InterruptSignalHandler::Poll poll_;
    std::atomic<std::size_t> drawn_{0};
    std::atomic<bool> drained_{false};
};

using clifford_test::failure_of;

// A stop, which always comes inside a sample here, drops that sample and keeps every one drawn before, in share
// order, on tasks and on the calling thread alike; the run ends without an exception.
TEST(SamplingRun, AStopInsideASampleKeepsTheSamplesDrawnBefore) {
    for (const auto inline_time : {0ns, std::chrono::nanoseconds::max()}) {
        int reports = 0;
        SamplingRun run([&](double, const std::string&) { return ++reports == 3; }, 2ms);
        CountingShares shares(3, 1000000, run.poll());
        run.run(shares, inline_time);
        const auto samples = run.gather(shares.outputs);
        run.report_end();
        EXPECT_EQ(reports, 4);  // 0.0, two while drawing (the second asks the stop), 1.0
        ASSERT_GT(samples.size(), 0u);
        EXPECT_LT(samples.size(), 3000000u);
        EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end(),
                                   [](const FockState& a, const FockState& b) { return a.m() < b.m(); }));
    }
}

TEST(SamplingRun, ACtrlCBeforeAnySampleGivesNoneAndNoException) {
    interrupt_test::run_after_ctrl_c([] {
        SamplingRun run(nullptr, 1ms);
        CountingShares shares(2, 10, run.poll());
        EXPECT_EQ(interrupt_test::message_of([&] { run.run(shares, 0ns); }), "no interruption");
        EXPECT_TRUE(run.gather(shares.outputs).empty());
    });
}

// Anything but the run's own stop ends the run with the exception: a failing share's, the first in share order
// (the others are drained), or an interruption that does not come from this run's stop.
TEST(SamplingRun, OtherFailuresEndTheRun) {
    for (const std::size_t failing : {0u, 2u}) {
        SamplingRun run(nullptr, 1ms);
        CountingShares shares(3, 1000000, run.poll());
        shares.fail = failing;
        EXPECT_EQ(failure_of([&] { run.run(shares, 0ns); }), "share " + std::to_string(failing) + " failed");
    }
    const InterruptSignalHandler::Run other(nullptr);
    other.request_stop();
    SamplingRun run(nullptr, 1ms);
    CountingShares shares(2, 1000000, InterruptSignalHandler::Poll(&other));
    EXPECT_EQ(interrupt_test::message_of([&] { run.run(shares, 0ns); }), "Process interrupted by user.");
}

TEST(Task, RunsItsBodyOnAThreadOfItsOwnAndHandsBackItsException) {
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> release{false};
    std::thread::id body_thread;
    Task task = start_task([&] {
        body_thread = std::this_thread::get_id();
        while (!release.load()) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("from the task");
    });
    ASSERT_TRUE(task.valid());
    EXPECT_FALSE(task.ended_by(Task::Clock::now() + 5ms));
    release = true;
    EXPECT_TRUE(task.ended_by(Task::Clock::now() + 30s));
    EXPECT_EQ(failure_of([&] { task.get(); }), "from the task");
    EXPECT_NE(body_thread, caller);

    Task quiet = start_task([] {});
    EXPECT_TRUE(quiet.get());
    EXPECT_FALSE(Task().valid());
}

}  // namespace
