/*
 * Helpers shared by the back-ends that add photons layer by layer: estimates of the memory a
 * request takes, refusals based on them, and the numeric steps around the layer walk. Sizes are
 * handled as doubles, so state counts beyond the integer range can still be compared with the
 * memory available. The two refusal functions pass their byte figure to Memory::require with a
 * callback that words the message from the room it receives. For amplitudes, layer_photon_modes
 * fixes the photon order and stepDenseLayers lays out the matching matrix columns for the stepper.
 */
#include "backend/slos_common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "backend/large_buffers.hpp"
#include "runtime/memory_budget.hpp"
#include "spaces/footprint.hpp"
#include "spaces/fs_weight_map.hpp"
#include "spaces/state_vector.hpp"

namespace Backend {

OutputPredicate get_predicate(std::optional<FsMask> mask) {
    if (!mask) return {};
    return [mask = std::move(*mask)](const FockState& state) { return mask.match(state, true); };
}

// Builds a state only for its constructor's mode check, then discards it.
void check_output_modes(int m) { static_cast<void>(FockState(m)); }

double result_bytes_per_output(IProbBackend::Result result, int n) noexcept {
    // A negative n is raised to 0 first, since the cast would turn it into a huge size.
    const double code = CodeBuffer::heap_bytes(static_cast<std::size_t>(std::max(n, 0)));
    switch (result) {
        case IProbBackend::Result::Probabilities: return sizeof(double);
        case IProbBackend::Result::Distribution:
            // A map reserved for every entry holds a bucket each, rounded up to the next prime count of its
            // table (at most 9% more, measured from 10^5 to 2 x 10^8 entries).
            return Footprint::node_bytes<FsWeightMap>() + 1.1 * sizeof(void*) + code;
        case IProbBackend::Result::States: return sizeof(FockState) + code;
        case IProbBackend::Result::Amplitudes: break;
    }
    return 0.0;
}

// With capacity 4 and count 10, growth to 8 counts 8 entries and growth to 16 counts 8 + 16 = 24,
// so the peak is 24 entries and the final capacity 16.
double appended_bytes(double capacity, double count, double entry, double* final_capacity) noexcept {
    double peak = 0.0;
    double held = capacity;
    while (held < count) {
        // The floor of 1 lets an empty vector grow; doubling 0 would loop forever.
        const double grown = held + std::max(held, 1.0);
        // The first growth frees the array held before the request, whose bytes were taken already.
        peak = std::max(peak, (held > capacity ? held : 0.0) + grown);
        held = grown;
    }
    if (final_capacity) *final_capacity = held;
    return peak * entry;
}

void require_computation_fits(std::string_view backend, std::string_view what, int n, int m, double states,
                              double bytes, Memory::Figure figure) {
    Memory::require(bytes, [&](double room) {
        return fmt::format("{} {} of {} photons over {} modes hold up to {:.0f} states, {}", backend, what, n, m,
                           states, Memory::beyond_room(bytes, room, figure));
    });
}

void require_result_fits(std::string_view backend, IProbBackend::Result result, int n, int m, double outputs,
                         double bytes, Memory::Figure figure) {
    Memory::require(bytes, [&](double room) {
        const bool one = result == IProbBackend::Result::Distribution;
        const char* what = result == IProbBackend::Result::Amplitudes      ? "amplitudes"
                           : result == IProbBackend::Result::Probabilities ? "probabilities"
                           : one                                            ? "distribution"
                                                                            : "output states";
        return fmt::format("{} {} of {} photons over {} modes {} up to {:.0f} states, {}", backend, what, n, m,
                           one ? "holds" : "hold", outputs, Memory::beyond_room(bytes, room, figure));
    });
}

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
    // The counts sum to n, so each pass finds a mode with at least one photon and no count goes
    // below zero.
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
    // One block of m values per photon, in adding order: with m = 3, photon 2 and mode 1 land at
    // index 7. A mode holding several photons has its column repeated. The input must hold at
    // least n photons, as photon_modes is read up to n - 1.
    std::vector<std::complex<double>> columns(static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k)
        for (int mode = 0; mode < m; ++mode)
            columns[static_cast<std::size_t>(k) * m + static_cast<std::size_t>(mode)] = unitary(mode, photon_modes[k]);
    const bool scale = n <= SLOSLayerStepper::kMaxScaledPhotons;
    // The input's factor is applied whatever scale says: for |3,1,2> it is 1 / sqrt(3! x 1! x 2!)
    // = 1 / sqrt(12).
    stepper.propagate(columns.data(), 1.0 / std::sqrt(input.prodnfact()), amplitudes, !backward, scale, poll);
    return scale;
}

}  // namespace Backend
