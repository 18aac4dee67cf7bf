#pragma once

// The error of a circuit template, target or setting that the circuit optimizer cannot work with.

#include <exception>
#include <string>
#include <utility>

namespace Circuit {

/// Thrown when a template or target cannot be fitted (size mismatch, composite or variable fixed
/// component, variables not one per variable component) or when no descent of an optimization converged.
/// Python sees it as RuntimeError.
class CircuitOptimizerIncompatibility : public std::exception {
public:
    explicit CircuitOptimizerIncompatibility(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace Circuit
