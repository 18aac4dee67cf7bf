#pragma once

// Helpers shared by the C++ tests of the state types (test code only).

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "states/fock_state.hpp"

namespace state_tests {

/// The plain state with the given per-mode counts.
inline FockState fock(const std::vector<int>& counts) { return FockState(counts); }

/// Runs `action` and returns "<exception class>: <message>", or "no exception", so that a table of
/// cases can check exception class and message in one comparison.
inline std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::length_error& e) {
        return std::string("length_error: ") + e.what();
    } catch (const std::overflow_error& e) {
        return std::string("overflow_error: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "no exception";
}

}  // namespace state_tests
