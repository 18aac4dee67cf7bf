#include "backend/slos_common.hpp"

#include <utility>

#include "spaces/state_vector.hpp"

namespace Backend {

OutputPredicate get_predicate(std::optional<FsMask> mask) {
    if (!mask) return {};
    return [mask = std::move(*mask)](const FockState& state) { return mask.match(state, true); };
}

std::vector<double> squared_magnitudes(const std::vector<std::complex<double>>& amplitudes) {
    std::vector<double> probabilities(amplitudes.size());
    for (std::size_t i = 0; i < amplitudes.size(); ++i) probabilities[i] = squared_magnitude(amplitudes[i]);
    return probabilities;
}

}  // namespace Backend
