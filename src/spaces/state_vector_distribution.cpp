#include "spaces/state_vector_distribution.hpp"

#include <variant>

StateVectorDistribution::StateVectorDistribution() { entries_.max_load_factor(1.0f); }

StateVectorDistribution::StateVectorDistribution(const AnyFockState& state)
    : n_max(std::visit([](const auto& held) { return static_cast<int>(held.n()); }, state)) {
    entries_.max_load_factor(1.0f);
    entries_.emplace(StateVector(state), 1.0);
}
