#include "spaces/state_vector_distribution.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>
#include <variant>

#include "runtime/logging.hpp"
#include "runtime/rng.hpp"
#include "spaces/sampling_weights.hpp"
#include "spaces/tensor_power.hpp"

StateVectorDistribution::StateVectorDistribution() { entries_.max_load_factor(1.0f); }

StateVectorDistribution::StateVectorDistribution(const AnyFockState& state)
    : n_max(std::visit([](const auto& held) { return static_cast<int>(held.n()); }, state)) {
    entries_.max_load_factor(1.0f);
    entries_.emplace(StateVector(state), 1.0);
}

int max_photon_count(const StateVector& vector) {
    int largest = 0;
    for (const int photons : vector.n()) largest = std::max(largest, photons);
    return largest;
}

void StateVectorDistribution::normalize() {
    double sum = 0.0;
    for (const auto& entry : entries_) sum += std::abs(entry.second);
    if (entries_.empty() || sum == 0.0) {
        log_on_channel(Logging::Channel::User, spdlog::level::warn,
                       "Unable to normalize an object with only null components");
        return;
    }
    for (auto& entry : entries_) entry.second /= sum;
}

/// Builds the results of the products: fresh maps filled by moving keys in, weights of equal keys added.
struct SvdProducts {
    static StateVectorDistribution empty_with(int n_max, std::size_t reservation) {
        StateVectorDistribution result;
        result.n_max = n_max;
        result.entries_.reserve(reservation);
        return result;
    }
    static void add(StateVectorDistribution& result, StateVector&& key, double probability) {
        result.entries_[std::move(key)] += probability;
    }
    /// v ⊗ v ⊗ ... ⊗ v (k factors, k >= 1) of a vector of at most one component, as the depth-first
    /// products form it: the empty vector takes a copy of v, then each product multiplies the amplitude
    /// so far by v's on its right and adds v's mode count. Without the walk's k levels.
    static StateVector one_component_power(const StateVector& v, unsigned long k) {
        v._check_power_range(k);
        if (v.components_.empty()) return v;
        const auto& [state, amplitude] = *v.components_.begin();
        StateVector power;
        power.components_.emplace(
            std::visit([k](const auto& held) -> AnyFockState { return held.pow(static_cast<unsigned int>(k)); }, state),
            TensorPower::repeated_amplitude(amplitude, k));
        power.m_ = static_cast<int>(v.m_ * static_cast<long long>(k));  // fits: the checks have passed
        power.normalized_ = v.normalized_;
        return power;
    }
};

StateVectorDistribution tensor_product(const StateVectorDistribution& a, const StateVectorDistribution& b,
                                       double threshold) {
    if (a.empty()) return {};
    auto result = SvdProducts::empty_with(a.n_max + b.n_max, Pruning::capped_multiply(a.size(), b.size()));
    for (const auto& [left, left_probability] : a) {
        for (const auto& [right, right_probability] : b) {
            const double product = left_probability * right_probability;
            if (!(std::abs(product) >= threshold)) continue;  // NaN is dropped
            SvdProducts::add(result, left * right, product);
        }
    }
    return result;
}

StateVectorDistribution operator*(const StateVectorDistribution& a, const StateVectorDistribution& b) {
    return tensor_product(a, b, 0.0);
}

namespace {

/// Every vector u of `d` replaced by `combine(u)`, probabilities unchanged; `n_max` grown by `photons`.
template <typename Combine>
StateVectorDistribution with_vector(const StateVectorDistribution& d, int photons, Combine combine) {
    if (d.empty()) return {};
    auto result = SvdProducts::empty_with(d.n_max + photons, d.size());
    for (const auto& [vector, probability] : d) SvdProducts::add(result, combine(vector), probability);
    return result;
}

template <typename Factors>
StateVectorDistribution list_tensor_product(const Factors& factors, double threshold) {
    if (factors.size() == 1) return Pruning::unwrap(factors[0]);
    int n_max = 0;
    for (const auto& factor : factors) {
        if (Pruning::unwrap(factor).empty()) return {};
        n_max += Pruning::unwrap(factor).n_max;
    }
    if (factors.empty()) return {};
    auto result = SvdProducts::empty_with(n_max, Pruning::reservation_for(factors));
    const auto extend = [](const StateVector& partial, const StateVector& vector) { return partial * vector; };
    Pruning::IncrementalPath<StateVector, decltype(extend)> path(factors.size(), StateVector(), extend);
    Pruning::pruned_product(factors, threshold, path, [&result](auto& branch, double probability) {
        SvdProducts::add(result, std::move(branch.product()), probability);
    });
    return result;
}

}  // namespace

StateVectorDistribution operator*(const StateVectorDistribution& d, const StateVector& v) {
    return with_vector(d, max_photon_count(v), [&v](const StateVector& u) { return u * v; });
}

StateVectorDistribution operator*(const StateVector& v, const StateVectorDistribution& d) {
    return with_vector(d, max_photon_count(v), [&v](const StateVector& u) { return v * u; });
}

StateVectorDistribution operator*(const StateVectorDistribution& d, const AnyFockState& s) {
    return d * StateVector(s);
}

StateVectorDistribution operator*(const AnyFockState& s, const StateVectorDistribution& d) {
    return StateVector(s) * d;
}

StateVectorDistribution tensor_product(const std::vector<StateVectorDistribution>& factors, double threshold) {
    return list_tensor_product(factors, threshold);
}

StateVectorDistribution tensor_product(
    const std::vector<std::reference_wrapper<const StateVectorDistribution>>& factors, double threshold) {
    return list_tensor_product(factors, threshold);
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVectorDistribution& other) {
    *this = tensor_product(*this, other, 0.0);
    return *this;
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVector& vector) {
    *this = *this * vector;
    return *this;
}

StateVectorDistribution StateVectorDistribution::pow(unsigned long k) const {
    // Entries of NaN probability take no part: the products drop every branch through them.
    const Entries::value_type* taking_part = nullptr;
    std::size_t vectors = 0, components = 0;
    TensorPower::Extent extent;
    for (const auto& entry : entries_) {
        if (std::isnan(entry.second)) continue;
        taking_part = &entry;
        ++vectors;
        components += entry.first.size();
        extent.include_modes(entry.first.modeCount());
        for (auto component = entry.first.begin_unnormalized(); component != entry.first.end(); ++component)
            extent.include(component->first);
    }
    extent.check(k);
    // Lower bounds of the footprints: key and value, and the node's link.
    TensorPower::check_terms(vectors, k, sizeof(Entries::value_type) + sizeof(void*), "state vectors");
    TensorPower::check_terms(components, k, sizeof(StateVector::Components::value_type) + sizeof(void*), "components");
    if (k >= 2 && entries_.empty()) return {};  // as every product with an empty factor
    if (k < 2 || vectors > 1 || components > 1) {
        const std::vector<std::reference_wrapper<const StateVectorDistribution>> factors(k, std::cref(*this));
        return tensor_product(factors, 0.0);
    }
    // One branch through a vector of at most one component: built at once rather than through a walk
    // k levels deep.
    const double n_max_sum = std::clamp(static_cast<double>(n_max) * static_cast<double>(k),
                                        static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
    auto power = SvdProducts::empty_with(static_cast<int>(n_max_sum), 1);
    if (taking_part)
        SvdProducts::add(power, SvdProducts::one_component_power(taking_part->first, k),
                         TensorPower::repeated_weight(taking_part->second, k));
    return power;
}

std::vector<StateVector> StateVectorDistribution::sample(unsigned long count) const {
    return _sample(count, entries_.end());
}

std::vector<StateVector> StateVectorDistribution::sample(unsigned long count, const StateVector& excluded) const {
    return _sample(count, entries_.find(excluded));
}

std::vector<StateVector> StateVectorDistribution::_sample(unsigned long count, const_iterator excluded) const {
    std::vector<const StateVector*> vectors;
    std::vector<double> probabilities;
    vectors.reserve(entries_.size());
    probabilities.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it == excluded) continue;
        vectors.push_back(&it->first);
        probabilities.push_back(it->second);
    }
    if (vectors.empty()) throw std::runtime_error("Unable to sample from empty distribution");

    std::discrete_distribution<int> choose = sampling_distribution(vectors, probabilities);
    std::vector<StateVector> samples;
    samples.reserve(count);
    for (unsigned long i = 0; i < count; ++i) samples.push_back(*vectors[choose(RNG::rng)]);
    return samples;
}
