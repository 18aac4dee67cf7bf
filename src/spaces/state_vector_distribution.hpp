#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

#include "spaces/pruned_products.hpp"
#include "spaces/state_vector.hpp"

/// A mixed state: a probability for each state vector (keys hashed by `StateVector::hash` and compared
/// by `StateVector::operator==`, so vectors equal up to scale share one entry), plus `n_max`, the
/// largest photon count among its vectors. Entries are kept in the map's own order.
class StateVectorDistribution {
public:
    using Entries = std::unordered_map<StateVector, double>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    /// No entry, `n_max` 0.
    StateVectorDistribution();
    /// One entry, the one-component vector of `state` with probability 1; `n_max` is its photon count.
    explicit StateVectorDistribution(const AnyFockState& state);

    /// The probability of `vector`, inserted at 0 when absent; `n_max` is not changed.
    double& operator[](const StateVector& vector) { return entries_[vector]; }
    /// The probability of the one-component vector of `state`, inserted at 0 when absent.
    double& operator[](const AnyFockState& state) { return entries_[StateVector(state)]; }
    /// The entry of `vector`, or `end()`; nothing is inserted.
    const_iterator find(const StateVector& vector) const { return entries_.find(vector); }
    /// The entry of the one-component vector of `state`, or `end()`.
    const_iterator find(const AnyFockState& state) const { return entries_.find(StateVector(state)); }
    /// Removes the entry at `position` and returns the next one; `n_max` is not changed.
    iterator erase(const_iterator position) { return entries_.erase(position); }
    void reserve(std::size_t count) { entries_.reserve(count); }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    /// The entries, read-only.
    const Entries& entries() const noexcept { return entries_; }

    /// Divides every probability by the sum of their magnitudes (signs kept). An empty distribution or
    /// a zero sum only logs "Unable to normalize an object with only null components" (User, warning). Finite
    /// probabilities whose plain sum overflows are scaled down by a power of two first (`WeightSum`).
    void normalize();

    /// Replaces this distribution by `tensor_product(*this, other, 0.0)`; unchanged when that throws.
    StateVectorDistribution& operator*=(const StateVectorDistribution& other);
    /// Replaces this distribution by `*this * vector`.
    StateVectorDistribution& operator*=(const StateVector& vector);
    /// The k-fold tensor power: k = 0 gives the empty distribution, k = 1 a copy. Refused before anything
    /// is built when the components' power breaks the rules of `FockState::pow` (its errors) or the
    /// vectors or components cannot fit in memory (`Memory::TooLarge`, a std::bad_alloc). The power
    /// of a single vector of at most one component keeps to the 32-bit range of `StateVector::pow`.
    StateVectorDistribution pow(unsigned long k) const;

    /// `count` independent draws (copies of the keys), each entry with weight its probability, from the
    /// calling thread's `RNG::rng`. std::runtime_error "Unable to sample from empty distribution" when
    /// there is no entry or every probability is 0; std::invalid_argument when a probability is NaN,
    /// negative or infinite (`sampling_distribution`). O(size + count log size).
    /// Before drawing, a list that cannot be held throws `Memory::TooLarge` (a std::bad_alloc);
    /// `caller_bytes_per_sample` is what the caller adds per sample once it has the list.
    std::vector<StateVector> sample(unsigned long count, double caller_bytes_per_sample = 0) const;
    /// The same, leaving out the entry of `excluded` when there is one; the distribution is not changed.
    std::vector<StateVector> sample(unsigned long count, const StateVector& excluded,
                                    double caller_bytes_per_sample = 0) const;

    /// The largest photon count among the vectors, kept up to date by the operations that build them.
    int n_max = 0;

private:
    friend struct SvdProducts;
    std::vector<StateVector> _sample(unsigned long count, const_iterator excluded, double caller_bytes) const;

    Entries entries_;
};

/// The largest photon count among the components of `vector`; 0 for a vector without components.
int max_photon_count(const StateVector& vector);

/// Every pair of entries whose probability product has magnitude at least `threshold` (a NaN product is
/// dropped) gives x ⊗ y with that product, added to any earlier entry of an equal vector. Not
/// renormalised; `n_max` is the sum of both (0, with no entry, when `a` is empty). O(|a| |b|) products.
StateVectorDistribution tensor_product(const StateVectorDistribution& a, const StateVectorDistribution& b,
                                       double threshold);
StateVectorDistribution operator*(const StateVectorDistribution& a, const StateVectorDistribution& b);
/// Every vector of `d` with `v` on its right (left), probabilities unchanged; `n_max` grows by the
/// largest photon count of `v`. An empty `d` gives the empty distribution with `n_max` 0.
StateVectorDistribution operator*(const StateVectorDistribution& d, const StateVector& v);
StateVectorDistribution operator*(const StateVector& v, const StateVectorDistribution& d);
StateVectorDistribution operator*(const StateVectorDistribution& d, const AnyFockState& s);
StateVectorDistribution operator*(const AnyFockState& s, const StateVectorDistribution& d);

/// The n-ary tensor product, depth first: a branch is cut as soon as the magnitude of its probability
/// falls below `threshold` divided by the largest probability magnitudes of the factors still to come
/// (`compute_pruning_bounds`). No factor, or an empty factor, gives the empty distribution with `n_max`
/// 0; one factor a copy. Probabilities of equal products add up; not renormalised; `n_max` is the sum.
StateVectorDistribution tensor_product(const std::vector<StateVectorDistribution>& factors, double threshold);
StateVectorDistribution tensor_product(
    const std::vector<std::reference_wrapper<const StateVectorDistribution>>& factors, double threshold);
