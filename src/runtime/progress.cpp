#include "runtime/progress.hpp"

#include "runtime/interrupt.hpp"

ProgressCallback::SubTaskScopeGuard::SubTaskScopeGuard(ProgressCallback* owner, double start, double end)
    : owner_(owner) {
    owner_->starts_.push_back(start);
    owner_->ends_.push_back(end);
}

ProgressCallback::SubTaskScopeGuard::~SubTaskScopeGuard() {
    owner_->starts_.pop_back();
    owner_->ends_.pop_back();
}

ProgressCallback::ProgressCallback(const Function& function)
    : callback(function), last_report_(std::chrono::steady_clock::now()) {}

ProgressCallback::SubTaskScopeGuard ProgressCallback::sub_task(double start, double end) {
    return SubTaskScopeGuard(this, start, end);
}

void ProgressCallback::operator()(double progress, const std::string& message) {
    if (InterruptSignalHandler::Poll::on_this_thread().stopped()) throw KeyboardInterruptException("Cancel requested.");
    if (!callback) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - last_report_)
                             .count();
    // Whole milliseconds compared: the same test as elapsed < interval_ms * 1000 microseconds, without its
    // overflow for intervals beyond 2^63 microseconds.
    if (elapsed / 1000 < interval_ms) return;
    last_report_ = std::chrono::steady_clock::now();
    double mapped = progress;
    for (size_t level = starts_.size(); level-- > 0;)
        mapped = mapped * ends_[level] + (1 - mapped) * starts_[level];
    const bool stop = callback(mapped, message);
    // A child that the callback forked goes on with the computation: Ctrl-C is watched for there too.
    InterruptSignalHandler::resume_after_callback();
    if (stop) throw KeyboardInterruptException("Cancel requested.");
}
