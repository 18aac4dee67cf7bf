#include "runtime/interrupt.hpp"

#include <signal.h>

#include <mutex>

namespace InterruptSignalHandler {

std::atomic<bool> interrupted{false};

void handle_signal(int signal_number) noexcept {
    if (signal_number == SIGINT) interrupted.exchange(true);
}

}  // namespace InterruptSignalHandler

void (*arm_interrupt_handler())(int) {
    InterruptSignalHandler::interrupted.exchange(false);
    return std::signal(SIGINT, InterruptSignalHandler::handle_signal);
}

namespace {

// The guards of every thread share one count: the first guard saves the disposition it replaces,
// the last one to end restores it. Saving per guard would let two guards that end in the order they
// began leave the module's handler installed for good.
std::mutex guard_mutex;
int active_guards = 0;                // guarded by guard_mutex
bool disposition_saved = false;       // guarded by guard_mutex
struct sigaction disposition_before;  // guarded by guard_mutex; the SIGINT disposition before the first guard

}  // namespace

InterruptGuard::InterruptGuard() {
    const std::lock_guard lock(guard_mutex);
    InterruptSignalHandler::interrupted.exchange(false);
    struct sigaction armed{};
    armed.sa_handler = InterruptSignalHandler::handle_signal;
    sigemptyset(&armed.sa_mask);
    armed.sa_flags = SA_RESTART;  // what std::signal installs: interrupted system calls resume
    struct sigaction replaced{};
    const bool installed = sigaction(SIGINT, &armed, &replaced) == 0;
    if (active_guards++ == 0) {
        // sigaction keeps the flags and mask of the saved disposition (Python installs its handler
        // without SA_RESTART, so that Ctrl-C interrupts a blocking read); std::signal would not.
        disposition_saved = installed;
        if (installed) disposition_before = replaced;
    }
}

InterruptGuard::~InterruptGuard() {
    const std::lock_guard lock(guard_mutex);
    if (--active_guards == 0 && disposition_saved) sigaction(SIGINT, &disposition_before, nullptr);
}
