#include "runtime/interrupt.hpp"

#include <signal.h>

#include <mutex>

namespace {

// Set by the handler alone, so that a stop asked by a progress callback (which sets only the stop flag)
// is never taken for a Ctrl-C; cleared when the SIGINT has been delivered or handed on.
std::atomic<bool> signal_received{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the SIGINT handler writes atomics");

}  // namespace

namespace {

// How many guards are alive on this thread: guards nest when an interruptible computation calls another.
thread_local unsigned guards_on_this_thread = 0;

}  // namespace

namespace InterruptSignalHandler {

std::atomic<bool> interrupted{false};

bool armed_on_this_thread() noexcept { return guards_on_this_thread > 0; }

void handle_signal(int signal_number) noexcept {
    if (signal_number != SIGINT) return;
    // Noted before the flag: a computation that stops on the flag finds the signal already noted, so
    // clearing the note when it raises cannot leave a stale one behind.
    signal_received.store(true);
    interrupted.exchange(true);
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
    ++guards_on_this_thread;
    const std::lock_guard lock(guard_mutex);
    // With no guard alive no SIGINT can be pending for a computation (one noted while the handler was
    // installed some other way is stale); with guards alive a pending one still belongs to them.
    if (active_guards == 0) signal_received.store(false);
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
    --guards_on_this_thread;
    const std::lock_guard lock(guard_mutex);
    if (interruption_raised_) signal_received.store(false);
    if (--active_guards > 0) return;  // a pending SIGINT waits for the last guard, or for a computation to raise
    if (disposition_saved) sigaction(SIGINT, &disposition_before, nullptr);
    // A SIGINT that arrived after this exchange meets the disposition just restored. Raised under the lock,
    // so that no new guard can install the module's handler in between.
    if (signal_received.exchange(false)) raise(SIGINT);
}
