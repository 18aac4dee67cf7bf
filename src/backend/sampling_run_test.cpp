#include "backend/sampling_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/clifford_test_support.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/fork_test_support.hpp"
#include "runtime/interrupt_test_support.hpp"
#include "runtime/memory_budget.hpp"

namespace {

using namespace Backend;
using namespace std::chrono_literals;

// Shares that draw `total` samples from one countdown, each sample carrying its share's index and its number in
// the share; a share in the middle of a "sample" polls the run as the runners do inside their permanents, so
// that a stop always reaches one under way. `fail` makes one share throw instead.
class CountingShares final : public SamplingShares {
public:
    CountingShares(std::size_t shares, std::size_t total, InterruptSignalHandler::Poll poll)
        : drawn_by_share(shares), remaining_(total), total_(total), poll_(poll) {}

    std::size_t share_count() const noexcept override { return drawn_by_share.size(); }
    bool draw(std::size_t index, std::vector<FockState>& out, const std::function<bool()>* pause) override {
        if (fail && *fail == index) throw std::runtime_error("share " + std::to_string(index) + " failed");
        std::size_t& drawn = drawn_by_share[index];
        for (bool first = true;; first = false) {
            if (!first && pause != nullptr && (*pause)()) return false;
            if (out_of_memory && out_of_memory->first == index && drawn == out_of_memory->second)
                throw std::bad_alloc();
            if (remaining_.fetch_sub(1) <= 0) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
            poll_();  // inside the sample
            // The share's index as the mode count, the sample's number in the share as the photon count.
            std::vector<int> counts(index + 1, 0);
            counts[0] = static_cast<int>(drawn % photon_cycle);
            out.emplace_back(counts);
            if (out.capacity() >= total_) result_storage = out.data();
            ++drawn;
        }
    }
    double done() const noexcept override {
        return 1.0 - static_cast<double>(std::max<long>(remaining_.load(), 0)) / static_cast<double>(total_);
    }
    bool work_left() const noexcept override { return remaining_.load() > 0; }
    void drain() noexcept override { remaining_.store(0); }
    void start_over() override {
        ++started_over;
        drawn_by_share.assign(drawn_by_share.size(), 0);
        remaining_.store(static_cast<long>(total_));
    }

    std::vector<std::size_t> drawn_by_share;
    int started_over = 0;
    std::optional<std::size_t> fail;
    std::optional<std::pair<std::size_t, std::size_t>> out_of_memory;  // (share, samples it draws first)
    int sleep_us = 20;
    std::size_t photon_cycle = 200;  // 8 or less: states without a heap array, as most samples are
    // The storage of the last sample drawn straight into storage reserved for every sample: the result's.
    std::atomic<const FockState*> result_storage = nullptr;

private:
    std::atomic<long> remaining_;
    std::size_t total_;
    InterruptSignalHandler::Poll poll_;
};

using clifford_test::failure_of;

// Whether every sample that each share drew is in `samples` once, in the order the share drew it.
bool in_share_order(const std::vector<FockState>& samples, const CountingShares& shares) {
    std::vector<std::size_t> seen(shares.drawn_by_share.size(), 0);
    for (const auto& state : samples) {
        const auto share = static_cast<std::size_t>(state.m() - 1);
        if (share >= seen.size() || static_cast<std::size_t>(state.n()) != seen[share]++ % shares.photon_cycle)
            return false;
    }
    return seen == shares.drawn_by_share;
}

// Every sample a share draws reaches the result once, in the order the share drew it, however the run's blocks
// of samples interleave.
void expect_each_share_in_order(const std::vector<FockState>& samples, const CountingShares& shares) {
    std::vector<std::size_t> seen(shares.drawn_by_share.size(), 0);
    for (const auto& state : samples) {
        const auto share = static_cast<std::size_t>(state.m() - 1);
        ASSERT_LT(share, seen.size());
        ASSERT_EQ(static_cast<std::size_t>(state.n()), seen[share]++ % 200);
    }
    EXPECT_EQ(seen, shares.drawn_by_share);
}

// Blocks of samples handed in by the tasks, and the calling thread's own, all come back, in the storage that the run
// reserved for them and that the calling thread drew its own into: moved out of the run, not copied (a copy would
// hold every sample twice at the end of the call).
TEST(SamplingRun, EverySampleDrawnComesBackOnceInTheStorageReservedForThem) {
    for (const std::chrono::nanoseconds inline_time : {0ns, 50000ns, std::chrono::nanoseconds::max()}) {
        SamplingRun run(nullptr, 1ms);
        const std::size_t total = 13 * SampleBlocks::kBlock + 17;
        CountingShares shares(4, total, run.poll());
        shares.sleep_us = 0;
        const auto samples = run.run(shares, inline_time, total);
        EXPECT_EQ(samples.size(), total);
        expect_each_share_in_order(samples, shares);
        ASSERT_NE(shares.result_storage.load(), nullptr);
        EXPECT_EQ(samples.data(), shares.result_storage.load());
    }
}

// A stop, which always comes inside a sample here, drops that sample and keeps every one drawn before, on tasks
// and on the calling thread alike; the run ends without an exception.
TEST(SamplingRun, AStopInsideASampleKeepsTheSamplesDrawnBefore) {
    for (const auto inline_time : {0ns, std::chrono::nanoseconds::max()}) {
        int reports = 0;
        SamplingRun run([&](double, const std::string&) { return ++reports == 3; }, 2ms);
        CountingShares shares(3, 3000000, run.poll());
        const auto samples = run.run(shares, inline_time, 3000000);
        run.report_end();
        EXPECT_EQ(reports, 4);  // 0.0, two while drawing (the second asks the stop), 1.0
        EXPECT_GT(samples.size(), 0u);
        EXPECT_LT(samples.size(), 3000000u);
        expect_each_share_in_order(samples, shares);
    }
}

// Without reports the calling thread draws share 0 itself beside the other shares' tasks: a Ctrl-C during the run
// stops it there as on the tasks, and every sample drawn before comes back.
TEST(SamplingRun, ACtrlCStopsTheShareThatTheCallingThreadDraws) {
    for (const auto inline_time : {0ns, 50000ns}) {
        const auto samples = run_interruptible([&] {
            SamplingRun run(nullptr, 1ms);
            CountingShares shares(3, 3000000, run.poll());
            std::thread ctrl_c([] {
                std::this_thread::sleep_for(20ms);
                InterruptSignalHandler::count_sigint();
            });
            auto drawn = run.run(shares, inline_time, 3000000);
            ctrl_c.join();
            EXPECT_GT(shares.drawn_by_share[0], 0u);
            EXPECT_GT(shares.drawn_by_share[1], 0u);
            expect_each_share_in_order(drawn, shares);
            return drawn;
        });
        EXPECT_GT(samples.size(), 0u);
        EXPECT_LT(samples.size(), 3000000u);
    }
}

TEST(SamplingRun, ACtrlCBeforeAnySampleGivesNoneAndNoException) {
    interrupt_test::run_after_ctrl_c([] {
        SamplingRun run(nullptr, 1ms);
        CountingShares shares(2, 20, run.poll());
        std::vector<FockState> samples(1);
        EXPECT_EQ(interrupt_test::message_of([&] { samples = run.run(shares, 0ns, 20); }), "no interruption");
        EXPECT_TRUE(samples.empty());
    });
}

// Anything but the run's own stop ends the run with the exception: a failing share's, the first in share order
// (the others are drained), or an interruption that does not come from this run's stop.
TEST(SamplingRun, OtherFailuresEndTheRun) {
    for (const std::size_t failing : {0u, 2u}) {
        SamplingRun run(nullptr, 1ms);
        CountingShares shares(3, 3000000, run.poll());
        shares.fail = failing;
        EXPECT_EQ(failure_of([&] { run.run(shares, 0ns, 0); }), "share " + std::to_string(failing) + " failed");
    }
    const InterruptSignalHandler::Run other(nullptr);
    other.request_stop();
    SamplingRun run(nullptr, 1ms);
    CountingShares shares(2, 2000000, InterruptSignalHandler::Poll(&other));
    EXPECT_EQ(interrupt_test::message_of([&] { run.run(shares, 0ns, 0); }), "Process interrupted by user.");
}

// A sample holding whose checks judge against a room of its own instead of the process's.
class StandInRoom final : public SampleHolding {
public:
    StandInRoom(std::size_t shares, double room) : SampleHolding(1, shares, "test samples"), room_(room) {}
    double room() const noexcept override { return room_; }

private:
    double room_;
};

// What a run that never stops by itself ended with: every sample, each share's in order; or the refusal of a
// growth of its storage, with the samples drawn and the storage refused as it says them.
struct RunOutcome {
    bool all_kept = false;
    std::size_t drawn = 0;
    std::size_t refused = 0;
};

RunOutcome run_until_held(std::size_t total, std::chrono::nanoseconds inline_time, const SampleHolding& holding) {
    SamplingRun run([](double, const std::string&) { return false; }, 3600s);
    CountingShares shares(2, total, run.poll());
    shares.sleep_us = 0;
    shares.photon_cycle = 8;
    RunOutcome outcome;
    try {
        // Expecting as many samples as the largest reservation: far more than the rooms below hold.
        const auto samples = run.run(shares, inline_time, SamplingRun::kReserveCap, &holding);
        outcome.all_kept = samples.size() == total && in_share_order(samples, shares);
    } catch (const Memory::TooLarge& refusal) {
        if (std::sscanf(refusal.what(), "%zu samples drawn could not be held: %zu samples of test samples take about ",
                        &outcome.drawn, &outcome.refused) != 2)
            ADD_FAILURE() << refusal.what();
    }
    return outcome;
}

// A run that reports holds its samples as they come, in storage reserved for no more than the room holds twice over,
// and grown by doubling from there. Each growth is checked first, at every size (these rooms are below the size
// that a request made once is granted unasked), on the calling thread's own draws (all of them with no end to its
// inline time) and on the blocks that the tasks hand in alike: the run keeps every sample while the room lets the
// storage grow, and a growth that it refuses ends the run with the check's message, after how many samples were
// drawn.
TEST(SamplingRun, EachGrowthOfTheSamplesHeldIsCheckedFirst) {
    constexpr std::size_t allowed = std::size_t(1) << 18;  // the largest storage that the room holds
    const StandInRoom unlimited(2, 1e18);
    const StandInRoom limited(2, unlimited.bytes(allowed));
    ASSERT_LT(limited.room(), Memory::kUncheckedBytes);
    for (const auto inline_time : {std::chrono::nanoseconds::max(), 0ns}) {
        EXPECT_TRUE(run_until_held(2 * allowed, inline_time, unlimited).all_kept);
        EXPECT_TRUE(run_until_held(allowed, inline_time, limited).all_kept);

        // Reserved for half the room's samples, and refused a growth beyond all of them.
        const RunOutcome refused = run_until_held(4 * allowed, inline_time, limited);
        EXPECT_FALSE(refused.all_kept);
        EXPECT_GT(refused.refused, allowed);
        EXPECT_GT(refused.drawn, allowed / 2);
        EXPECT_LE(refused.drawn, refused.refused);
        if (inline_time == std::chrono::nanoseconds::max()) {
            // Drawn here alone: the storage doubles each time it is full and a block more has been drawn, once to
            // all the room's samples.
            EXPECT_EQ(refused.refused, 2 * allowed);
            EXPECT_EQ(refused.drawn, allowed + SampleBlocks::kBlock);
        }
    }
    // A room that holds a block's worth but not twice that: a block's worth is reserved, and its first growth is
    // refused. One that cannot hold even a block's worth beside what the run holds besides: refused before any is
    // drawn.
    const StandInRoom one_block(2, unlimited.bytes(SampleBlocks::kBlock));
    const RunOutcome at_first_growth = run_until_held(allowed, std::chrono::nanoseconds::max(), one_block);
    EXPECT_EQ(at_first_growth.refused, 2 * SampleBlocks::kBlock);
    EXPECT_EQ(at_first_growth.drawn, 2 * SampleBlocks::kBlock);
    const StandInRoom none(2, unlimited.bytes(SampleBlocks::kBlock) - 1);
    const RunOutcome at_once = run_until_held(allowed, std::chrono::nanoseconds::max(), none);
    EXPECT_FALSE(at_once.all_kept);
    EXPECT_EQ(at_once.refused, SampleBlocks::kBlock);
    EXPECT_EQ(at_once.drawn, 0u);
}

// Memory that runs out while the shares draw (an allocation of a sampler's, failing before the checks refused the
// samples), on the calling thread or on a task: the run ends as when a growth is refused, with the samples it held,
// and the refusal of a block more in the room read at the failure, or, where that room would hold them (the process
// ran out of memory in another way), what was left of it. A run that holds nothing checked keeps the bare failure.
TEST(SamplingRun, MemoryThatRunsOutWhileTheSharesDrawEndsTheRunWithItsMessage) {
    const StandInRoom plenty(2, 1e18);
    // Reserved for a block's worth, which the failing share does not fill: no growth is checked before it fails.
    const StandInRoom little(2, plenty.bytes(SampleBlocks::kBlock * 3 / 2));
    const std::pair<std::size_t, const StandInRoom*> cases[] = {{0, &plenty}, {1, &plenty}, {0, &little}};
    for (const auto& [failing, room] : cases) {
        {
            SamplingRun run([](double, const std::string&) { return false; }, 1ms);
            CountingShares shares(2, 1000000, run.poll());
            shares.sleep_us = 0;
            shares.out_of_memory = {failing, 3000};
            std::string message;
            try {
                // Inline until the failure when share 0 fails: it is drawn on the calling thread.
                run.run(shares, failing == 0 ? std::chrono::nanoseconds::max() : 0ns, 1000000, room);
            } catch (const Memory::TooLarge& refusal) {
                message = refusal.what();
            }
            std::size_t held = 0;
            int read = 0;
            ASSERT_EQ(std::sscanf(message.c_str(), "%zu samples drawn could not be held: %n", &held, &read), 1)
                << message;
            EXPECT_LE(held, shares.drawn_by_share[0] + shares.drawn_by_share[1]) << message;
            const std::string why = message.substr(static_cast<std::size_t>(read));
            if (room == &plenty) {
                EXPECT_EQ(why, "memory ran out while they were drawn, 1e+18 bytes of it left");
            } else {
                EXPECT_EQ(why, little.refusal(held + SampleBlocks::kBlock, little.room()));
            }
        }
    }
    SamplingRun run([](double, const std::string&) { return false; }, 1ms);
    CountingShares shares(2, 1000000, run.poll());
    shares.out_of_memory = {1, 100};
    EXPECT_THROW(run.run(shares, 0ns, 1000000), std::bad_alloc);
}

// Bytes of this process resident in memory.
double resident_bytes() {
    unsigned long pages[2] = {};
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu %lu", &pages[0], &pages[1]) != 2) pages[1] = 0;
        std::fclose(statm);
    }
    return static_cast<double>(pages[1]) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// What the shares of a run drew while a progress callback held the calling thread, and what the run returned.
struct HeldReport {
    double drawn_before = -1;      // samples claimed when the callback began
    double drawn_while_held = -1;  // samples claimed while it held the calling thread
    bool mark_reached = false;     // the shares drew the mark while held; otherwise they stopped drawing
    double resident_before = 0;    // bytes resident when the callback began
    double drawn_next = -1;        // samples claimed, and bytes resident, at the next report: the samples drawn
    double resident_next = 0;      // while held have been moved into the result
    std::size_t kept = 0;          // samples returned
    bool in_order = false;         // each share's, in the order drawn
};

// Runs `share_count` shares of `total` samples, whose progress callback, at its first report while they draw, holds
// the calling thread until the shares have drawn `mark` samples more, or have drawn none for 200 ms (they wait for
// their blocks to be moved), or 20 s have passed. The callback's answer lets the run go on to the end.
HeldReport run_with_a_held_report(std::size_t share_count, std::size_t total, double mark,
                                  const SampleHolding& holding) {
    HeldReport held;
    CountingShares* counting = nullptr;
    const auto claimed = [&] { return counting->done() * static_cast<double>(total); };
    const auto hold = [&] {
        held.resident_before = resident_bytes();
        held.drawn_before = claimed();
        double last = held.drawn_before;
        auto last_change = std::chrono::steady_clock::now();
        const auto give_up = last_change + 20s;
        for (auto now = last_change; now < give_up && !held.mark_reached; now = std::chrono::steady_clock::now()) {
            std::this_thread::sleep_for(1ms);
            const double drawn = claimed();
            held.mark_reached = drawn - held.drawn_before >= mark;
            if (drawn != last) {
                last = drawn;
                last_change = now;
            } else if (now - last_change >= 200ms) {
                break;
            }
        }
        held.drawn_while_held = claimed() - held.drawn_before;
    };
    int reports = 0;
    SamplingRun run(
        [&](double, const std::string&) {
            if (++reports == 2) hold();
            if (reports == 3) {
                held.drawn_next = claimed();
                held.resident_next = resident_bytes();
            }
            return false;
        },
        1ms);
    CountingShares shares(share_count, total, run.poll());
    shares.sleep_us = 0;
    shares.photon_cycle = 8;
    counting = &shares;
    const auto samples = run.run(shares, 0ns, total, &holding);
    held.kept = samples.size();
    held.in_order = in_share_order(samples, shares);
    return held;
}

// While a slow progress callback holds the calling thread, which moves the tasks' blocks into the result, the tasks
// draw on into blocks as far as the result's storage, reserved ahead, holds their samples: far beyond a block each.
// Once the callback returns, every sample comes back, each share's in order.
TEST(SamplingRun, TheTasksDrawOnWhileASlowCallbackHoldsTheCallingThread) {
    constexpr std::size_t share_count = 3;
    constexpr std::size_t total = 3000000;
    const StandInRoom unlimited(share_count, 1e18);
    const double mark = 16.0 * share_count * SampleBlocks::kBlock;
    const HeldReport held = run_with_a_held_report(share_count, total, mark, unlimited);
    EXPECT_TRUE(held.mark_reached) << held.drawn_while_held << " samples drawn while the callback held";
    EXPECT_EQ(held.kept, total);
    EXPECT_TRUE(held.in_order);
}

// The blocks that the tasks filled during a long callback are freed as they are moved into the result, all but a few
// kept for reuse, and, where the room bounds the run's samples (its storage reserved for half of them), their pages
// given back to the system: the memory that the run holds grows with the samples in the result's storage, not with
// them twice over, and the growths that the room is read for find it. (The pages that a block shares with its
// neighbours in the heap stay: one in sixteen or so.)
TEST(SamplingRun, WhereTheRoomBoundsTheSamplesTheBlocksFilledDuringALongCallbackAreGivenBackOnceMoved) {
    if (fork_test::kAllocatorLocksStayHeldInChild)
        GTEST_SKIP() << "the sanitizer's allocator holds freed memory back, and its shadow grows with the samples";
    constexpr std::size_t share_count = 3;
    constexpr std::size_t total = std::size_t(1) << 21;
    const StandInRoom unlimited(share_count, 1e18);
    const StandInRoom bounding(share_count, unlimited.bytes(3 * total / 2));
    ASSERT_EQ(bounding.reservable(total, SampleBlocks::kBlock), total / 2);
    const double burst = static_cast<double>(total / 4);  // 8 MB of samples, within the storage
    const HeldReport held = run_with_a_held_report(share_count, total, burst, bounding);
    ASSERT_TRUE(held.mark_reached);
    ASSERT_GE(held.drawn_next, 0);
    const double samples_bytes = (held.drawn_next - held.drawn_before) * sizeof(FockState);
    const double kept_blocks_bytes = 2.0 * share_count * SampleBlocks::kBlock * sizeof(FockState);
    EXPECT_LE(held.resident_next - held.resident_before,
              samples_bytes + kept_blocks_bytes + burst * sizeof(FockState) / 4);
    EXPECT_EQ(held.kept, total);
}

// A room that reads what the process holds resident, as a memory cgroup's limit does: `limit` bytes less that.
class ResidentRoom final : public SampleHolding {
public:
    ResidentRoom(std::size_t shares, double limit) : SampleHolding(1, shares, "test samples"), limit_(limit) {}
    double room() const noexcept override { return limit_ - resident_bytes(); }

private:
    double limit_;
};

// Memory written and freed, which the allocator keeps, stays resident below one block still held: `count` blocks
// of 64 kB, and the one held.
std::vector<std::vector<char>> freed_below_a_held_block(std::size_t count) {
    std::vector<std::vector<char>> blocks;
    for (std::size_t index = 0; index <= count; ++index) blocks.emplace_back(std::size_t(64) << 10, char(1));
    for (std::size_t index = 0; index < count; ++index) std::vector<char>().swap(blocks[index]);
    return blocks;
}

// Memory that the allocator keeps freed (blocks of samples moved, storage outgrown) stays resident, and counts
// against a room read from what the process holds: a check that such a room would refuse reads it again once the
// free memory's pages are given back, and grants the samples they made room for. Where nothing is left to give
// back, the refusal stands.
TEST(SampleHolding, ACheckReadsTheRoomAgainOnceTheFreeMemoryIsGivenBack) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
    constexpr std::size_t count = std::size_t(1) << 19;  // 8 MB of samples, beside the 16 MB freed
    constexpr double slack = 4 << 20;
    const StandInRoom unlimited(2, 1e18);
    // require: the samples' bytes as a growth to them; reservable: what the room holds twice over, for `count`.
    const std::function<bool(const SampleHolding&)> grants[] = {
        [&](const SampleHolding& holding) {
            try {
                holding.require(count, Memory::Request::Growth);
                return true;
            } catch (const Memory::TooLarge&) {
                return false;
            }
        },
        [&](const SampleHolding& holding) { return holding.reservable(count, SampleBlocks::kBlock) == count; },
    };
    const double needed[] = {unlimited.bytes(count), unlimited.bytes(2 * count)};
    for (std::size_t check = 0; check < 2; ++check) {
        const auto blocks = freed_below_a_held_block(256);
        const ResidentRoom room(2, resident_bytes() + needed[check] - slack);
        ASSERT_FALSE(Memory::fits(needed[check], room.room(), Memory::Request::Growth));
        EXPECT_TRUE(grants[check](room)) << "check " << check;
        const ResidentRoom nothing_to_give(2, resident_bytes() + needed[check] - slack);
        EXPECT_FALSE(grants[check](nothing_to_give)) << "check " << check;
    }
}

// In a room that holds the result's storage twice over and no more, the tasks draw during a long callback as far as
// the storage holds their samples, with a block each waiting beyond it and one each in hand, and wait there: the
// blocks beside the result stay within what the room was checked for. Once the calling thread moves them, the
// storage grows within the room and the run goes on to the end.
TEST(SamplingRun, WhileACallbackHoldsTheCallingThreadTheTasksDrawNoFurtherThanTheRoomAllows) {
    constexpr std::size_t share_count = 3;
    constexpr std::size_t storage = std::size_t(1) << 18;
    const StandInRoom unlimited(share_count, 1e18);
    const StandInRoom room(share_count, unlimited.bytes(2 * storage));
    const HeldReport held = run_with_a_held_report(share_count, 2 * storage, 2.0 * storage, room);
    EXPECT_FALSE(held.mark_reached);
    const double drawn = held.drawn_before + held.drawn_while_held;
    EXPECT_GE(drawn, static_cast<double>(storage));
    EXPECT_LE(drawn, static_cast<double>(storage + 2 * share_count * SampleBlocks::kBlock));
    EXPECT_EQ(held.kept, 2 * storage);
    EXPECT_TRUE(held.in_order);
}

// Where the room read lets the storage grow but its allocation fails all the same (a room that shrank since it was
// read), the run still ends with the message that says how many samples were drawn; a reservation that the address
// space refuses is made smaller instead.
TEST(SamplingRun, AGrowthWhoseAllocationFailsEndsTheRunWithItsMessage) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's shadow memory needs no limit";
    fork_test::ForkedChild child;
    if (child.in_child()) {
        if (!fork_test::limit_address_space(std::size_t(48) << 20)) child.send({});
        const StandInRoom unlimited(2, 1e18);
        const RunOutcome outcome = run_until_held(std::size_t(1) << 24, std::chrono::nanoseconds::max(), unlimited);
        child.send({outcome.all_kept, static_cast<uint32_t>(outcome.drawn), static_cast<uint32_t>(outcome.refused)});
    }
    const std::vector<uint32_t> figures = child.receive();
    ASSERT_EQ(figures.size(), 3u);
    EXPECT_EQ(figures[0], 0u);
    EXPECT_GT(figures[1], SampleBlocks::kBlock);
    EXPECT_LE(figures[1], figures[2]);
    EXPECT_LT(figures[2], std::size_t(1) << 24);
}

// Where not even a block's worth of storage can be allocated, though the room read holds it (a room that shrank since
// it was read), a run that reports ends before it draws, with the message of a growth refused.
TEST(SamplingRun, AReservationWhoseAllocationFailsEndsTheRunWithItsMessage) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's shadow memory needs no limit";
    fork_test::ForkedChild child;
    if (child.in_child()) {
        // Takes the room of the address space in pieces, from a block's storage down to a page, then gives back a
        // page taken before: the run's small allocations find room there, a block's storage finds none.
        std::vector<void*> taken;
        taken.reserve(std::size_t(1) << 16);
        void* const spare = std::malloc(4096);
        if (!spare || !fork_test::limit_address_space(std::size_t(8) << 20)) child.send({});
        for (std::size_t piece = SampleBlocks::kBlock * sizeof(FockState); piece >= 4096; piece /= 2) {
            for (void* memory; taken.size() < taken.capacity() && (memory = std::malloc(piece));)
                taken.push_back(memory);
        }
        if (taken.size() == taken.capacity()) child.send({});
        std::free(spare);
        const StandInRoom unlimited(2, 1e18);
        try {
            const RunOutcome outcome = run_until_held(std::size_t(1) << 20, std::chrono::nanoseconds::max(), unlimited);
            child.send(
                {outcome.all_kept, static_cast<uint32_t>(outcome.drawn), static_cast<uint32_t>(outcome.refused)});
        } catch (const std::bad_alloc&) {
            child.send({7});  // a bare allocation failure
        }
    }
    EXPECT_EQ(child.receive(), (std::vector<uint32_t>{0, 0, SampleBlocks::kBlock}));
}

// A child forked by the progress callback while the tasks draw, and going on with the run, has none of its parent's
// tasks: it starts the work over on its shares and ends with every sample, each share's in the order drawn, and
// none of the parent's. A callback that asks the child's run to stop, or throws there, ends it as it ends any run.
// The parent's run is whole.
TEST(SamplingRun, AChildForkedWhileTheTasksDrawStartsTheWorkOver) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's allocator does not fork whole";
    enum class InChild { goes_on, stops, throws };
    constexpr std::size_t total = 9000;
    for (const InChild in_child : {InChild::goes_on, InChild::stops, InChild::throws}) {
        std::optional<fork_test::ForkedChild> forked;
        int reports = 0;
        SamplingRun run(
            [&](double, const std::string&) {
                if (forked || ++reports < 3) return false;
                forked.emplace();
                if (!forked->in_child()) return false;
                if (in_child == InChild::throws) throw std::runtime_error("raised in the child");
                return in_child == InChild::stops;
            },
            1ms);
        CountingShares shares(3, total, run.poll());
        std::vector<uint32_t> outcome;  // samples, start-overs, whether each share's came back in order
        try {
            const auto samples = run.run(shares, 0ns, total);
            outcome = {static_cast<uint32_t>(samples.size()), static_cast<uint32_t>(shares.started_over),
                       in_share_order(samples, shares) ? 1u : 0u};
        } catch (const std::runtime_error& failure) {
            outcome = {failure.what() == std::string("raised in the child") ? 7u : 8u};
        }
        ASSERT_TRUE(forked);
        if (forked->in_child()) forked->send(outcome);
        EXPECT_EQ(outcome, (std::vector<uint32_t>{total, 0, 1}));
        const std::vector<uint32_t> expected[] = {{total, 1, 1}, {0, 1, 1}, {7}};
        EXPECT_EQ(forked->receive(), expected[static_cast<int>(in_child)]) << static_cast<int>(in_child);
    }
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

// A child forked while a task runs has no thread for it: destroyed there, the task is left be instead of waited
// for. The parent's task runs on and ends as usual.
TEST(Task, AChildForkedWhileATaskRunsLeavesItBe) {
    std::atomic<bool> release{false};
    Task task = start_task([&] {
        while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(task.started_in_this_process());
    fork_test::ForkedChild forked;
    if (forked.in_child()) {
        const uint32_t started_here = task.started_in_this_process() ? 1u : 0u;
        { const Task moved(std::move(task)); }
        forked.send({started_here});
    }
    EXPECT_EQ(forked.receive(), std::vector<uint32_t>{0u});
    release = true;
    EXPECT_TRUE(task.get());
}

}  // namespace
