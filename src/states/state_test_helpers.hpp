#pragma once

// Helpers shared by the C++ tests of the state types (test code only).

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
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
    } catch (const std::bad_alloc& e) {
        return std::string("bad_alloc: ") + e.what();
    }
    return "no exception";
}

/// A state or annotation text as a test-parameter name: characters other than letters, digits and
/// "|{}:,<>()+-." become "_", so the names that test discovery builds stay plain.
inline std::string parameter_name(const std::string& text) {
    std::string name = "\"";
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("|{}:,<>()+-.").find(c) != std::string_view::npos;
        name.push_back(plain ? c : '_');
    }
    return name + "\"";
}

}  // namespace state_tests
