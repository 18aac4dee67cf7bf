#include "runtime/launch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <thread>
#include <tuple>

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// t tasks finish work w in about w / t + (t - 1) task starts: the best t is the integer part of
// sqrt(w / task start), within 1 and the most allowed.
TEST(Launch, WorthwhileTasksBalanceWorkAgainstStarts) {
    static_assert(task_start_cost == microseconds(20));
    const std::tuple<nanoseconds, unsigned, unsigned> cases[] = {
        // work, most, tasks
        {nanoseconds(0), 8, 1},          {microseconds(79), 8, 1},        {microseconds(80), 8, 2},
        {microseconds(180), 8, 3},       {microseconds(1000), 8, 7},      {std::chrono::seconds(1), 8, 8},
        {std::chrono::seconds(1), 3, 3}, {std::chrono::seconds(1), 0, 1},
    };
    for (const auto& [work, most, tasks] : cases)
        EXPECT_EQ(worthwhile_tasks(work, most), tasks) << work.count() << " ns, at most " << most;
}

// A sampler draws alone while its samples cost less than starting its runners' tasks.
TEST(Launch, SamplersDrawInlineWhileTheirSamplesCostLessThanTheTasks) {
    const auto all = nanoseconds::max(), none = nanoseconds(0);
    const std::tuple<double, std::size_t, bool, nanoseconds> cases[] = {
        // work (ns), runners, reporting, inline time
        {1e12, 1, false, all},
        {0, 1, true, microseconds(40)},
        {2e4, 1, true, microseconds(40)},
        {2.1e4, 1, true, none},
        {1.6e5, 8, false, microseconds(320)},
        {1.61e5, 8, false, none},
        {1.6e5, 8, true, microseconds(320)},
    };
    for (const auto& [work, runners, reporting, expected] : cases)
        EXPECT_EQ(sampler_inline_time(work, runners, reporting), expected)
            << work << " ns on " << runners << " runners, reporting " << reporting;
}

// A share's body whose copy finds no memory: the task's copy fails as it starts, and the share runs on the thread
// that collects it, as when no thread can start.
TEST(Launch, AShareWhoseTaskCannotCopyItsBodyRunsOnTheCollectingThread) {
    struct CopyFindsNoMemory {
        std::thread::id* ran_on;
        explicit CopyFindsNoMemory(std::thread::id* where) : ran_on(where) {}
        CopyFindsNoMemory(CopyFindsNoMemory&&) = default;
        CopyFindsNoMemory(const CopyFindsNoMemory&) { throw std::bad_alloc(); }
        void operator()() const { *ran_on = std::this_thread::get_id(); }
    };
    std::thread::id ran_on;
    Share share{std::function<void()>(CopyFindsNoMemory(&ran_on))};
    EXPECT_TRUE(share.ended_by(Task::Clock::now())) << "no task to wait for";
    share.get();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
