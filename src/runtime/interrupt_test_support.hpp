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

}  // namespace interrupt_test
