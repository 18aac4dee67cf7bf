#pragma once

#include <cstddef>
#include <unordered_map>

#include "spaces/state_vector.hpp"

/// A mixed state: a probability for each state vector (keys hashed by `StateVector::hash` and compared
/// by `StateVector::operator==`, so vectors equal up to scale share one entry), plus `n_max`, the
/// largest photon count among its vectors. Entries are kept in the map's own order.
class StateVectorDistribution {
public:
    using Entries = std::unordered_map<StateVector, double>;
    using const_iterator = Entries::const_iterator;

    /// No entry, `n_max` 0.
    StateVectorDistribution();
    /// One entry, the one-component vector of `state` with probability 1; `n_max` is its photon count.
    explicit StateVectorDistribution(const AnyFockState& state);

    /// The probability of `vector`, inserted at 0 when absent.
    double& operator[](const StateVector& vector) { return entries_[vector]; }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

    /// The largest photon count among the vectors, kept up to date by the operations that build them.
    int n_max = 0;

private:
    Entries entries_;
};
