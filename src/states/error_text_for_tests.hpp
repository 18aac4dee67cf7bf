#pragma once

#include <string>

/// Test helper: the message of the `Exception` that `action` throws, or "<no error>" when it throws
/// nothing. Any other exception propagates and fails the test.
template <typename Exception, typename Action>
std::string error_text(Action&& action) {
    try {
        action();
    } catch (const Exception& error) {
        return error.what();
    }
    return "<no error>";
}
