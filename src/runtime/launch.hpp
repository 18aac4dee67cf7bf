#pragma once

// Where parallel computations run the work they share out, and what starting a task costs them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <future>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

/// Where a parallel computation runs the shares of its work. Its results never depend on the choice: the
/// shares, their seeds and the order in which their results are combined follow from the work and the thread
/// count alone (the samplers, whose runners share a countdown, keep their statistics).
enum class Launch {
    automatic,    ///< the computation's cost estimate decides: work too small to gain from tasks runs inline
    inline_only,  ///< every share on the calling thread, one after the other
    tasks,        ///< every share on a task of its own (std::async with the launch policy async)
};

/// What one task costs the thread that launches it: a thread created, scheduled and joined. About 20 us on
/// an idle machine (and much more on a busy one, where a new thread waits for a core).
inline constexpr std::chrono::nanoseconds task_start_cost = std::chrono::microseconds(20);

/// How many tasks, at most `most`, finish `work` (its wall time on one thread) soonest when the calling
/// thread takes one share itself: t of them take about work / t + (t - 1) task starts, least at
/// t = sqrt(work / task start). 1, the calling thread alone, for work below four task starts.
inline unsigned worthwhile_tasks(std::chrono::nanoseconds work, unsigned most) noexcept {
    const double ratio = static_cast<double>(work.count()) / static_cast<double>(task_start_cost.count());
    const double tasks = std::floor(std::sqrt(std::max(ratio, 1.0)));
    return static_cast<unsigned>(std::clamp(tasks, 1.0, static_cast<double>(std::max(most, 1u))));
}

/// How long a sampler's calling thread draws samples itself, with its first runner, before one task per
/// runner takes the rest: every sample (nanoseconds::max()) with one runner and no progress to report, as the
/// calling thread would only wait for that task; none (0) when `work`, the samples' estimated wall time on
/// one thread in nanoseconds, exceeds what starting the runners' tasks costs; otherwise twice that cost, room
/// for an estimate that fell short (selections that reject many shots, a busy machine).
inline std::chrono::nanoseconds sampler_inline_time(double work, std::size_t runners, bool reporting) noexcept {
    if (runners <= 1 && !reporting) return std::chrono::nanoseconds::max();
    const auto budget = task_start_cost * static_cast<long>(runners);
    if (work > static_cast<double>(budget.count())) return std::chrono::nanoseconds(0);
    return 2 * budget;
}

/// Until when a sampler's calling thread draws samples itself, for an inline time as `sampler_inline_time`
/// gives it: none when the tasks start at once (0 or less), no end for nanoseconds::max() (or a year and more).
inline std::optional<std::chrono::steady_clock::time_point> inline_deadline(std::chrono::nanoseconds inline_time) {
    if (inline_time <= std::chrono::nanoseconds(0)) return std::nullopt;
    if (inline_time >= std::chrono::hours(24 * 365)) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + inline_time;
}

/// Whether the address space has room for one more thread: its stack and, beside it, room for what the thread
/// allocates as it starts (the C library allocates a thread's storage for thread_local variables at its first use,
/// and ends the process when that fails). A mapping of that size, made and undone: two system calls.
bool room_for_a_thread() noexcept;

/// A share of a parallel computation started on a task of its own (std::async with the launch policy async); when
/// no thread can be started for it (std::system_error, or no room for one as room_for_a_thread says), the share is
/// kept instead and runs on the thread that waits for the future (a deferred future), after the shares that thread
/// ran before. The computations split and combine their shares the same way wherever they run, so the result keeps
/// its bits. std::bad_alloc, where not even that can be set up, reaches the caller.
template <class Work>
std::future<std::invoke_result_t<std::decay_t<Work>>> start_share(Work&& work) {
    if (room_for_a_thread()) {
        try {
            return std::async(std::launch::async, std::as_const(work));
        } catch (const std::system_error&) {
        }
    }
    return std::async(std::launch::deferred, std::forward<Work>(work));
}
