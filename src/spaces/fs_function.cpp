/*
 * Holds signed weights per Fock state and gives them arithmetic, normalisation, powers and
 * conversion to a distribution. Weights may be negative and may sum to anything; the checking
 * constructor tests mode counts only. Compound operators edit the map in place, and the binary
 * ones apply them to an operand taken by value. Thresholds, refusals and division by the sum on
 * conversion are left to the distribution class.
 */
#include "spaces/fs_function.hpp"

#include <cmath>
#include <functional>
#include <utility>

#include "spaces/fs_products.hpp"
#include "spaces/tensor_power.hpp"

FockSpaceFunction::FockSpaceFunction(FockState state, double weight) { map_.emplace(std::move(state), weight); }

FockSpaceFunction::FockSpaceFunction(Map map, bool skip_check) : map_(std::move(map)) {
    if (!skip_check) FsWeights::check_consistent_modes(map_);
}

// Filters on magnitude, so at threshold 0.1 a value of -0.5 is kept and -0.05 is not; nothing is
// rescaled.
FockSpaceFunction::FockSpaceFunction(const FsArray& fsa, const std::vector<double>& values, double threshold)
    : map_(FsWeights::pair_with_array(
          fsa, values, [threshold](const FockState&, double value) { return std::abs(value) > threshold; })) {}

const FockSpaceFunction& FockSpaceFunction::check_m(const FockState& state) const {
    FsWeights::check_state_modes(map_, state);
    return *this;
}

FockSpaceFunction& FockSpaceFunction::check_m(const FockState& state) {
    FsWeights::check_state_modes(map_, state);
    return *this;
}

void FockSpaceFunction::set(const FockState& state, double weight) {
    // Zero removes the entry instead of storing it; -0.0 compares equal and does the same.
    if (weight == 0.0)
        map_.erase(state);
    else
        map_.insert_or_assign(state, weight);
}

double FockSpaceFunction::weight(InterruptSignalHandler::Poll poll) const {
    double sum = 0.0;
    std::size_t visited = 0;
    for (const auto& entry : map_) {
        poll.every(visited++);
        sum += entry.second;
    }
    return sum;
}

void FockSpaceFunction::normalize(InterruptSignalHandler::Poll poll) {
    const WeightSum::Scaled sum = FsWeights::weight_sum(map_, weight(poll), poll);
    // A sum at or below 1e-16, negative ones included, leaves the map as it is: 0.5 and -0.5 sum
    // to 0 and could not be divided by it.
    if (sum.value() > 1e-16) FsWeights::divide(map_, sum, poll);
}

void FockSpaceFunction::trim(double threshold) {
    std::erase_if(map_, [threshold](const auto& entry) { return std::abs(entry.second) <= threshold; });
}

FockSpaceDistribution FockSpaceFunction::toFSD(double threshold) const& { return {map_, false, threshold}; }

FockSpaceDistribution FockSpaceFunction::toFSD(double threshold, InterruptSignalHandler::Poll poll) && {
    // Only reads the map, so a refusal leaves this function whole; the entries move afterwards.
    FockSpaceDistribution::_validate(map_, threshold, poll);
    Map entries = std::move(map_);
    map_.clear();  // a moved-from map is valid but unspecified: make it empty
    // The tag avoids a second check. The same threshold was validated, so at least one entry
    // survives the erase.
    return {FockSpaceDistribution::Validated{}, std::move(entries), threshold, poll};
}

FockSpaceFunction& FockSpaceFunction::operator+=(const FockSpaceFunction& other) {
    // A state missing here starts at 0.0, and one that cancels to 0 stays in the map. Adding a
    // function to itself inserts nothing, so the iteration holds.
    for (const auto& [state, weight] : other.map_) map_[state] += weight;
    return *this;
}

FockSpaceFunction& FockSpaceFunction::operator-=(const FockSpaceFunction& other) {
    for (const auto& [state, weight] : other.map_) map_[state] -= weight;
    return *this;
}

FockSpaceFunction& FockSpaceFunction::operator*=(double factor) noexcept {
    for (auto& entry : map_) entry.second *= factor;
    return *this;
}

FockSpaceFunction& FockSpaceFunction::operator/=(double divisor) noexcept {
    divide(divisor);
    return *this;
}

void FockSpaceFunction::divide(double divisor, InterruptSignalHandler::Poll poll) {
    std::size_t visited = 0;
    for (auto& entry : map_) {
        poll.every(visited++);
        entry.second /= divisor;
    }
}

// Negates a copy through the rvalue overload, which edits in place.
FockSpaceFunction FockSpaceFunction::operator-() const& { return -FockSpaceFunction(*this); }

FockSpaceFunction FockSpaceFunction::operator-() && {
    for (auto& entry : map_) entry.second = -entry.second;
    return std::move(*this);
}

// The power check runs for every k, 0 and 1 included, before either path builds. A one-branch
// result is stored unchecked and keeps its weight, where the distribution's version renormalises.
FockSpaceFunction FockSpaceFunction::pow(std::size_t k) const {
    // With one entry taking part there is one branch: built at once, not through a walk k levels deep.
    if (TensorPower::check_weight_map_power(map_, k) <= 1 && k >= 2)
        return {TensorPower::one_branch_power(map_, k), true};
    std::vector<std::reference_wrapper<const FockSpaceFunction>> factors(k, std::cref(*this));
    return tensor_product(factors, 0.0);
}

// The by-value operand is the working copy. `+=` returns an lvalue reference, so without
// `std::move` the result would be copied once more.
FockSpaceFunction operator+(FockSpaceFunction a, const FockSpaceFunction& b) { return std::move(a += b); }
FockSpaceFunction operator-(FockSpaceFunction a, const FockSpaceFunction& b) { return std::move(a -= b); }
FockSpaceFunction operator*(FockSpaceFunction f, double x) { return std::move(f *= x); }
FockSpaceFunction operator*(double x, FockSpaceFunction f) { return std::move(f *= x); }
FockSpaceFunction operator/(FockSpaceFunction f, double x) { return std::move(f /= x); }
