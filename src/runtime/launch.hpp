#pragma once

// Where parallel computations run the work they share out, and what starting a task costs them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

/// A body running on a thread of its own, started by `start_task`; joined when destroyed. A fork copies only
/// the forking thread: in a child forked while the task ran, its thread does not exist, and destroying the task
/// there leaves its handle and its state as they are, never joined nor freed (the thread may have stopped in
/// the middle of changing them, and nothing would end it).
class Task {
public:
    using Clock = std::chrono::steady_clock;

    /// No task.
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) = delete;  // never over a running thread
    ~Task();

    /// Whether a thread was started.
    bool valid() const noexcept { return state_ != nullptr; }
    /// Whether the task's thread was started in this process: false in a child forked since, which has no
    /// such thread (and must neither wait for it nor ask for its result).
    bool started_in_this_process() const noexcept;
    /// Waits until `deadline`; true once the task has ended.
    bool ended_by(Clock::time_point deadline) const;
    /// Waits for the task to end. True when it ran its body, whose exception, if any, is rethrown; false
    /// when its thread found no memory for its thread-local storage and ran nothing.
    bool get();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ended_signal;
        bool ended = false;
        bool ran = false;
        std::exception_ptr failure;
    };
    friend Task start_task(const std::function<void()>& body);

    std::unique_ptr<State> state_;
    std::unique_ptr<std::thread> thread_;  // held apart, so that a child can leave it without joining it
    unsigned fork_generation_ = 0;         // the process's fork generation when the thread started
};

/// Starts a copy of `body` on a thread of its own, or gives an invalid task when no thread can be created
/// (std::system_error or std::bad_alloc as the copy is made or the thread starts). Before the body touches any
/// thread-local storage, which the C library allocates at a thread's first use and ends the process when it
/// cannot, the thread makes sure that memory for it is there; when it is not, the task ends without running the
/// body (`get` gives false), so that the caller runs it itself.
Task start_task(const std::function<void()>& body);

/// A share of a parallel computation, started on a task of its own (`start_task`); when no thread could start
/// for it (nor the task's copy of it be made), or its thread ran nothing, `get` runs it on the thread that waits
/// for it, after the shares that thread ran before. The computations split and combine their shares the same
/// way wherever they run, so the result keeps its bits.
class Share {
public:
    using Clock = Task::Clock;

    explicit Share(std::function<void()> body) : body_(std::move(body)), task_(start_task(body_)) {}
    Share(Share&&) noexcept = default;

    /// True once the share can be collected without waiting for its thread: it has ended there, or it never
    /// started there (then `get` runs it).
    bool ended_by(Task::Clock::time_point deadline) const { return !task_.valid() || task_.ended_by(deadline); }
    /// Waits for the share, running it here when its thread did not; rethrows its exception.
    void get() {
        if (!task_.valid() || !task_.get()) body_();
    }

private:
    std::function<void()> body_;
    Task task_;
};

/// A thread of the library's own that runs no computation and ends by itself (the watcher of the SIGINT
/// disposition, the freeing of dropped containers): its body, the name it shows (/proc, debuggers) and its stack
/// size, 0 for the default.
struct BackgroundThread {
    void (*body)() noexcept;
    const char* name;
    std::size_t stack_size = 0;
};

/// Starts `thread.body` on a detached thread with every signal blocked, so that no signal sent to the process is
/// ever delivered to it: its threads that can act on one take it. False when no thread can start (memory or
/// thread limits). `thread` must outlive the thread (a constant).
bool start_background_thread(const BackgroundThread& thread) noexcept;
