#pragma once

// A failure that keeps the system's own message text to the letter and carries, beside it, why it came about.

#include <stdexcept>
#include <string>
#include <utility>

/// A failure of the standard class `StandardError` whose message is the documented text, unchanged, with the
/// reason it came about kept apart: callers that catch the class or match the message keep doing so, and Python
/// adds the reason to the exception as a note (`__notes__`, shown under the message in a traceback).
template <typename StandardError>
class ExplainedError : public StandardError {
public:
    ExplainedError(const std::string& message, std::string reason)
        : StandardError(message), reason_(std::move(reason)) {}

    /// Why the failure came about, in words a user can act on.
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

/// A std::runtime_error with its reason: RuntimeError in Python.
using ExplainedRuntimeError = ExplainedError<std::runtime_error>;
/// A std::invalid_argument with its reason: ValueError in Python.
using ExplainedInvalidArgument = ExplainedError<std::invalid_argument>;
