// The strong simulator's road for input mixtures that hold superpositions: back-end amplitudes instead of
// probabilities, so that the components of a superposition interfere.

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <variant>
#include <vector>

#include "backend/slos.hpp"
#include "simulators/strong_simulator.hpp"
#include "simulators/strong_simulator_caches.hpp"

namespace {

/// One input: per component of its state vector, its groups (noise tag -> plain state) and its amplitude.
struct SuperposedInput {
    double probability;
    std::vector<std::map<unsigned char, FockState>> groups;
    std::vector<std::complex<double>> amplitudes;
    int n;
};

/// The back-end results of one selection count: output lists by photon count, amplitudes by group state.
struct AmplitudeEntry {
    std::map<int, simulators::details::StateList> output_states;
    std::unordered_map<FockState, std::vector<std::complex<double>>> amplitudes;
};

/// The groups of mutually indistinguishable photons of one component, by noise tag. A state without photons
/// is one group (its output is the vacuum), as on the road without superpositions.
std::map<unsigned char, FockState> groups_of(const AnyFockState& state) {
    if (const auto* plain = std::get_if<FockState>(&state)) return {{0, *plain}};
    if (const auto* noisy = std::get_if<NoisyFockState>(&state)) {
        if (noisy->n() == 0) return {{0, noisy->state()}};
        return noisy->split_state();
    }
    throw std::invalid_argument("Got an annotated fock state, which can't be simulated");
}

/// `state` with every photon carrying `tag`.
AnyFockState tagged(const FockState& state, unsigned char tag) {
    if (state.n() == 0) return NoisyFockState(state);
    auto noise = std::make_unique<unsigned char[]>(static_cast<std::size_t>(state.n()));
    std::fill(noise.get(), noise.get() + state.n(), tag);
    return NoisyFockState(state, std::move(noise));
}

const FockState& plain_state(const AnyFockState& state) {
    if (const auto* noisy = std::get_if<NoisyFockState>(&state)) return noisy->state();
    if (const auto* plain = std::get_if<FockState>(&state)) return *plain;
    throw std::invalid_argument("Got an annotated fock state, which can't be simulated");
}

/// total += amplitude x product, component by component as the operators do it (a scalar of exactly 1 leaves
/// the amplitudes as they are; products with |x|^2 at or below the vector threshold are not added), polling.
void add_scaled(StateVector& total, std::complex<double> amplitude, const StateVector& product,
                InterruptSignalHandler::Poll poll) {
    const bool unit = amplitude.real() == 1.0 && amplitude.imag() == 0.0;
    std::size_t visited = 0;
    for (auto it = product.begin_unnormalized(); it != product.end(); ++it) {
        poll.every(visited++);
        const std::complex<double> value = unit ? it->second : it->second * amplitude;
        if (squared_magnitude(value) > StateVector::threshold) total[it->first] += value;
    }
}

std::vector<SuperposedInput> decompose_superposed(const StateVectorDistribution& input) {
    std::vector<SuperposedInput> inputs;
    inputs.reserve(input.size());
    for (const auto& [vector, probability] : input) {
        SuperposedInput record{probability, {}, {}, max_photon_count(vector)};
        for (auto it = vector.begin_unnormalized(); it != vector.end(); ++it) {
            record.groups.push_back(groups_of(it->first));
            record.amplitudes.push_back(it->second);
        }
        inputs.push_back(std::move(record));
    }
    return inputs;
}

/// `Backend::SLOS` hands out path sums c_s; the amplitude of output s for input g is
/// c_s sqrt(prodnfact(s) / prodnfact(g)). The other back-ends hand out amplitudes already.
void path_sums_to_amplitudes(std::vector<std::complex<double>>& values, const std::vector<FockState>& outputs,
                             const FockState& group, InterruptSignalHandler::Poll poll) {
    const double input_factorials = group.prodnfact();
    for (std::size_t position = 0; position < values.size(); ++position) {
        poll.every(position);
        values[position] *= std::sqrt(outputs[position].prodnfact() / input_factorials);
    }
}

}  // namespace

FockSpaceFunction StrongSimulator::computeGeneric(const StateVectorDistribution& input) {
    logical_perf = 0;
    const std::vector<SuperposedInput> inputs = decompose_superposed(input);

    std::set<std::pair<int, FockState>> keys;
    for (const auto& record : inputs)
        for (const auto& groups : record.groups)
            for (const auto& [tag, group] : groups) keys.emplace(compute_selection_n(record.n, group.n()), group);

    const bool path_sums = dynamic_cast<const Backend::SLOS*>(backend.get()) != nullptr;
    std::map<int, AmplitudeEntry> cache;
    {
        const auto range = progress.sub_task(0.0, 0.5);
        const double key_count = static_cast<double>(keys.size());
        std::size_t index = 0;
        std::optional<int> mask_selection;
        for (const auto& [selection, group] : keys) {
            if (mask_selection != selection) {
                backend->setMask(make_mask(selection, group));
                mask_selection = selection;
            }
            backend->setInputState(group);
            std::vector<std::complex<double>> amplitudes = backend->getAmplitudes();
            AmplitudeEntry& entry = cache[selection];
            simulators::details::StateList& outputs = entry.output_states[group.n()];
            if (outputs.empty()) outputs = backend->getFockSpace();
            if (amplitudes.size() != outputs.size())
                throw std::runtime_error(fmt::format(
                    "Back-end results are not aligned with their output states ({} amplitudes for {} states)",
                    amplitudes.size(), outputs.size()));
            if (path_sums) path_sums_to_amplitudes(amplitudes, outputs, group, poll);
            entry.amplitudes[group] = std::move(amplitudes);
            // After a callback that changed the back-end, the run's settings are back but not its mask; the
            // cached outputs stay valid (they depend on the mask and the matrix's size only).
            if (_report(static_cast<double>(++index) / key_count, "Computing probs...")) mask_selection.reset();
        }
    }

    FockSpaceFunction result;
    {
        const auto range = progress.sub_task(0.5, 1.0);
        const double input_count = static_cast<double>(inputs.size());
        for (std::size_t index = 0; index < inputs.size(); ++index) {
            const SuperposedInput& record = inputs[index];
            StateVector total;
            for (std::size_t component = 0; component < record.groups.size(); ++component) {
                const std::complex<double> amplitude = record.amplitudes[component];
                const double weight = squared_magnitude(amplitude);
                const double cut =
                    weight > 0 && record.probability > 0 ? 0.1 * threshold / (record.probability * weight) : 0.0;
                StateVector product;
                for (const auto& [tag, group] : record.groups[component]) {
                    AmplitudeEntry& entry = cache[compute_selection_n(record.n, group.n())];
                    const std::vector<std::complex<double>>& amplitudes = entry.amplitudes[group];
                    const simulators::details::StateList& outputs = entry.output_states[group.n()];
                    StateVector part;
                    for (std::size_t position = 0; position < amplitudes.size(); ++position) {
                        poll.every(position);
                        if (squared_magnitude(amplitudes[position]) > StateVector::threshold)
                            part += amplitudes[position] * tagged(outputs[position], tag);
                    }
                    product = product.empty() ? std::move(part) : merge(product, part, cut, poll);
                    if (product.empty()) break;
                }
                add_scaled(total, amplitude, product, poll);
            }
            std::size_t visited = 0;
            for (auto it = total.begin_unnormalized(); it != total.end(); ++it) {
                poll.every(visited++);
                const double probability = squared_magnitude(it->second) * record.probability;
                if (probability < threshold) continue;
                result[plain_state(it->first)] += probability;
                logical_perf += probability;
            }
            _report(static_cast<double>(index + 1) / input_count, "Recombining distributions...");
        }
    }
    result.normalize(poll);
    return result;
}
