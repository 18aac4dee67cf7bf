#pragma once

#include <functional>
#include <string>

#include "runtime/explained_error.hpp"

/// The message and the reason of the ExplainedError of class `StandardError` that `call` throws, as
/// "message [reason]", or "no explained error" when it returns; any other exception passes through.
template <typename StandardError>
std::string explained_failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ExplainedError<StandardError>& error) {
        return std::string(error.what()) + " [" + error.reason() + "]";
    }
    return "no explained error";
}
