#pragma once

#include <functional>
#include <string>

#include "runtime/interrupt.hpp"

namespace interrupt_test {

/// The message of the KeyboardInterruptException that `call` ends with, or "no interruption" when it returns.
inline std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const KeyboardInterruptException& interrupt) {
        return interrupt.what();
    }
    return "no interruption";
}

/// A run asked to stop before anything polls it: stands for a Ctrl-C in tests of code that takes a poll.
struct StoppedRun {
    StoppedRun() { run.request_stop(); }
    InterruptSignalHandler::Poll poll() const { return InterruptSignalHandler::Poll(&run); }
    InterruptSignalHandler::Run run{nullptr};
};

/// Runs `call` as an interruptible computation after a Ctrl-C was counted in it: every poll of its run (and of
/// the runs nested in it) sees it stopped.
inline void run_after_ctrl_c(const std::function<void()>& call) {
    run_interruptible([&] {
        InterruptSignalHandler::count_sigint();
        call();
    });
}

}  // namespace interrupt_test
