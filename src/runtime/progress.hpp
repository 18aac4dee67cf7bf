#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// Throttled, nestable progress reports to a caller's function, which returns true to ask for a stop.
/// A report reaches the function only when `interval_ms` has passed since the last delivered one.
class ProgressCallback {
public:
    using Function = std::function<bool(double, const std::string&)>;

    /// Maps the progress of a nested task onto [start, end] of the enclosing range while it lives.
    class SubTaskScopeGuard {
    public:
        SubTaskScopeGuard(ProgressCallback* owner, double start, double end);
        ~SubTaskScopeGuard();
        SubTaskScopeGuard(const SubTaskScopeGuard&) = delete;
        SubTaskScopeGuard& operator=(const SubTaskScopeGuard&) = delete;

    private:
        ProgressCallback* owner_;
    };

    explicit ProgressCallback(const Function& function);

    /// One report. Throws KeyboardInterruptException "Cancel requested." when the calling thread's run is
    /// stopped (even without a function) and when the function returns true.
    void operator()(double progress, const std::string& message);

    /// Opens a sub-task: progress 0..1 reported while the guard lives maps onto [start, end].
    [[nodiscard]] SubTaskScopeGuard sub_task(double start, double end);

    Function callback;
    int64_t interval_ms = 1000;

private:
    std::vector<double> starts_;
    std::vector<double> ends_;
    // The throttle measures elapsed time on the steady clock, so wall-clock jumps cannot stall it.
    std::chrono::steady_clock::time_point last_report_;
};
