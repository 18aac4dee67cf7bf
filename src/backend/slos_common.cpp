#include "backend/slos_common.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "backend/large_buffers.hpp"
#include "spaces/state_vector.hpp"

namespace Backend {

OutputPredicate get_predicate(std::optional<FsMask> mask) {
    if (!mask) return {};
    return [mask = std::move(*mask)](const FockState& state) { return mask.match(state, true); };
}

void check_output_modes(int m) { static_cast<void>(FockState(m)); }

std::vector<double> squared_magnitudes(const std::vector<std::complex<double>>& amplitudes) {
    std::vector<double> probabilities;
    resizeForOverwrite(probabilities, amplitudes.size());
    for (std::size_t i = 0; i < amplitudes.size(); ++i) probabilities[i] = squared_magnitude(amplitudes[i]);
    return probabilities;
}

std::vector<unsigned char> layer_photon_modes(const FockState& input) {
    std::vector<int> left = input.to_vect();
    std::vector<unsigned char> modes;
    modes.reserve(static_cast<std::size_t>(input.n()));
    for (int k = 0; k < input.n(); ++k) {
        const auto most = std::max_element(left.begin(), left.end());  // the first of the largest counts
        --*most;
        modes.push_back(static_cast<unsigned char>(most - left.begin()));
    }
    return modes;
}

bool stepDenseLayers(const SLOSLayerStepper& stepper, const Matrix& unitary, const FockState& input, bool backward,
                     std::vector<std::complex<double>>& amplitudes, InterruptSignalHandler::Poll poll) {
    const int m = stepper.m(), n = stepper.n();
    const std::vector<unsigned char> photon_modes = layer_photon_modes(input);
    std::vector<std::complex<double>> columns(static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        for (int mode = 0; mode < m; ++mode)
            columns[static_cast<std::size_t>(k) * m + static_cast<std::size_t>(mode)] = unitary(mode, photon_modes[k]);
    const bool scale = n <= SLOSLayerStepper::kMaxScaledPhotons;
    stepper.propagate(columns.data(), 1.0 / std::sqrt(input.prodnfact()), amplitudes, !backward, scale, poll);
    return scale;
}

}  // namespace Backend
