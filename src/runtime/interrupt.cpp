#include "runtime/interrupt.hpp"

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

InterruptGuard::InterruptGuard() : previous_handler_(arm_interrupt_handler()) {}

InterruptGuard::~InterruptGuard() {
    if (previous_handler_ != SIG_ERR) std::signal(SIGINT, previous_handler_);
}
