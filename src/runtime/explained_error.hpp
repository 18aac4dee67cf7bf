#pragma once

// A failure that keeps the system's own message text to the letter and carries, beside it, why it came about.

#include <stdexcept>
#include <string>
#include <utility>

/// A std::runtime_error whose message is the documented text, unchanged, with the reason it came about kept
/// apart: callers that match the message keep matching it, and Python adds the reason to the RuntimeError as a
/// note (`__notes__`, shown under the message in a traceback).
class ExplainedRuntimeError : public std::runtime_error {
public:
    ExplainedRuntimeError(const std::string& message, std::string reason)
        : std::runtime_error(message), reason_(std::move(reason)) {}

    /// Why the failure came about, in words a user can act on.
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};
