/*
 * Checks how progress reports are scaled, throttled and turned into cancellations, using a
 * recorder as the caller's function. Each report passes the stop check, then the throttle, then
 * the open sub-task ranges from innermost to outermost, so the recorder sees only delivered,
 * already mapped values. Tests about mapping or stopping set the interval to 0 so that the
 * throttle drops nothing. A last test covers reseeding of the thread's random generator.
 */
#include "runtime/progress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "runtime/interrupt.hpp"
#include "runtime/interrupt_test_support.hpp"
#include "runtime/rng.hpp"

namespace {

// The returned function captures `this`, so a recorder must outlive the ProgressCallback and stay
// at its address; each test declares it first.
struct Recorder {
    std::vector<double> values;
    bool stop = false;
    ProgressCallback::Function function() {
        return [this](double progress, const std::string&) {
            values.push_back(progress);
            return stop;
        };
    }
};

}  // namespace

TEST(ProgressCallback, NestedSubTasksMapOntoTheirRanges) {
    Recorder recorder;
    ProgressCallback progress(recorder.function());
    progress.interval_ms = 0;
    {
        // Inner range first: 1.0 maps to 0.5 in [0, 0.5], then to 0.5 * 0.6 + 0.5 * 0.2 = 0.4.
        auto outer = progress.sub_task(0.2, 0.6);
        auto inner = progress.sub_task(0, 0.5);
        progress(1.0, "x");
    }
    {
        // The earlier guards have popped their ranges, so only these two apply: 0.5 becomes 0.75,
        // then 0.75 * 0.9 = 0.675.
        auto outer = progress.sub_task(0, 0.9);
        auto inner = progress.sub_task(0.5, 1);
        progress(0.5, "x");
    }
    progress(0.25, "x");
    ASSERT_EQ(recorder.values.size(), 3u);
    EXPECT_DOUBLE_EQ(recorder.values[0], 0.4);
    EXPECT_DOUBLE_EQ(recorder.values[1], 0.675);
    EXPECT_DOUBLE_EQ(recorder.values[2], 0.25);
}

TEST(ProgressCallback, ThrottlesWithinTheInterval) {
    Recorder recorder;
    ProgressCallback progress(recorder.function());
    // The clock starts at construction, so even a first report waits out the default 1000 ms.
    progress(0.1, "too early");
    EXPECT_TRUE(recorder.values.empty());
    progress.interval_ms = 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    progress(0.2, "delivered");
    progress(0.3, "dropped");
    EXPECT_EQ(recorder.values, std::vector<double>{0.2});
}

// Intervals up to the largest millisecond count hold every report back (no overflow turns them negative);
// a negative interval delivers every report.
TEST(ProgressCallback, HugeIntervalsHoldBackAndNegativeOnesDeliver) {
    Recorder recorder;
    ProgressCallback progress(recorder.function());
    // The first value times 1000 is 9.3e18, just above the int64_t limit of about 9.22e18.
    for (const int64_t interval : {int64_t(9'300'000'000'000'000), std::numeric_limits<int64_t>::max()}) {
        progress.interval_ms = interval;
        progress(0.5, "held back");
    }
    EXPECT_TRUE(recorder.values.empty());
    progress.interval_ms = -1;
    progress(0.6, "delivered");
    progress(0.7, "delivered");
    EXPECT_EQ(recorder.values, (std::vector<double>{0.6, 0.7}));
}

TEST(ProgressCallback, StopRequestsThrowCancelRequested) {
    Recorder recorder;
    recorder.stop = true;
    ProgressCallback progress(recorder.function());
    progress.interval_ms = 0;
    try {
        progress(0.5, "x");
        FAIL() << "expected a stop";
    } catch (const KeyboardInterruptException& stop) {
        EXPECT_STREQ(stop.what(), "Cancel requested.");
    }

    // A stopped run cancels at the next report, without a function too; outside any run nothing stops it.
    ProgressCallback silent(ProgressCallback::Function{});
    // The stop check precedes both the function check and the throttle, so this throws despite the
    // default interval.
    EXPECT_EQ(interrupt_test::message_of([&] { interrupt_test::run_after_ctrl_c([&] { silent(0.5, "x"); }); }),
              "Cancel requested.");
    EXPECT_NO_THROW(silent(0.5, "x"));
}

TEST(Rng, ReseedingRepeatsTheSequence) {
    RNG::rng.seed(42);
    const auto first = RNG::rng();
    RNG::rng.seed(42);
    EXPECT_EQ(RNG::rng(), first);
}
