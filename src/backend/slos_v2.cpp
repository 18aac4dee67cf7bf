#include "backend/slos_v2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "backend/slos_common.hpp"
#include "runtime/memory_budget.hpp"
#include "spaces/state_vector.hpp"

namespace Backend {

SLOS_V2::SLOS_V2() : fock_space(0, 0, {}) {}

void SLOS_V2::setUnitary(Matrix matrix) {
    unitary = std::move(matrix);
    m = static_cast<int>(unitary.rows());
    computed = false;
    _settingsChanged();
}

void SLOS_V2::setInputState(const FockState& state) {
    if (state != input_state) {
        input_state = state;
        n = state.n();
        computed = false;
    }
    _settingsChanged();
}

void SLOS_V2::setMask(std::optional<FsMask> mask) { set_predicate(get_predicate(std::move(mask))); }

void SLOS_V2::set_predicate(OutputPredicate new_predicate) {
    predicate = std::move(new_predicate);
    fock_space = FockSpace(0, 0, {});
    computed = false;  // the amplitudes' storage stays, to be overwritten by the next computation
    _settingsChanged();
}

std::unique_ptr<IProbBackend::Settings> SLOS_V2::saveSettings() const {
    return std::make_unique<PredicateBackendSettings>(unitary, input_state, predicate, m, n);
}

void SLOS_V2::restoreSettings(const Settings& settings) {
    // Copied first: a failed copy changes nothing.
    PredicateBackendSettings copy = dynamic_cast<const PredicateBackendSettings&>(settings);
    unitary = std::move(copy.unitary);
    input_state = std::move(copy.input_state);
    m = copy.m;
    n = copy.n;
    set_predicate(std::move(copy.predicate));  // drops what was computed and counts the change
}

bool SLOS_V2::_compiled_for(int photons) const noexcept { return fock_space.m() == m && fock_space.max_n() == photons; }

void SLOS_V2::compile(int photons) {
    n = photons;
    if (_compiled_for(n)) return;
    check_output_modes(m);  // here: the block steps of a large space build no state that would refuse it
    fock_space = FockSpace(m, n, predicate);
}

void SLOS_V2::_compile_for_layers() {
    const int photons = input_state.n();
    if (predicate && !_compiled_for(photons)) {
        // The filter's filling tries every state of the top layer, yet the two full-size layers that the
        // computation takes follow from the count table alone: layers that cannot be held are refused first.
        check_output_modes(m);
        const FockSpace unfiltered(m, photons);  // its own errors come first, as in `compile`
        n = photons;
        _check_layers_fit(false, unfiltered.get_full_count(n), std::nullopt);
    }
    compile(photons);
}

void SLOS_V2::_check_sizes() const {
    if (input_state.m() != unitary.cols()) throw std::runtime_error("Matrix/input state sizes mismatch");
}

void SLOS_V2::compute() { _compute(Poll::on_this_thread()); }

void SLOS_V2::_compute(Poll poll) {
    _check_sizes();
    computed = false;
    if (backward)
        computeBackward(poll);
    else
        computeForward(poll);
    computed = true;
}

void SLOS_V2::computeForward(Poll poll) { _compute_layers<false>(poll); }

void SLOS_V2::computeBackward(Poll poll) { _compute_layers<true>(poll); }

// Layer k is indexed by full layer position (states that cannot reach an accepted output stay 0); only the
// last layer is compacted to the accepted states. The result reaches `amplitudes` only once complete.
// Without a predicate every state of every layer is live: the layers are dense in natural order and each step
// reads its parents through the count table in contiguous blocks (SLOSLayerStepper), adding the same products
// in the same order as the walks below. All layers then share the amplitudes' own storage.
void SLOS_V2::_compute_unfiltered(bool backward, Poll poll) {
    if (!stepper || stepper->m() != m || stepper->n() != n) stepper = std::make_unique<SLOSLayerStepper>(m, n);
    const bool scaled = stepDenseLayers(*stepper, unitary, input_state, backward, amplitudes, poll);
    if (!scaled)
        for (NPhotonStates::Iterator it(fock_space.FockStates(n)); it.valid; ++it) {
            poll.every(it.state.index);
            amplitudes[it.state.index] *= std::sqrt(it.state.prodnfact());
        }
}

// The walks poll once per kStride states visited (a counter, since a filled layer skips positions).
void SLOS_V2::_check_layers_fit(bool unfiltered, unsigned long layer_states,
                                std::optional<unsigned long> accepted_outputs) const {
    constexpr double amplitude = sizeof(std::complex<double>);
    const double full = static_cast<double>(layer_states);
    const double kept = static_cast<double>(amplitudes.capacity());
    double bytes = 0;
    if (unfiltered) {
        // The layers in the amplitudes' own storage, taken anew when too small (its old array released first:
        // resizeForOverwrite), reused otherwise.
        bytes = kept < full ? full * amplitude : 0.0;
    } else {
        // Two layers of full size, the accepted outputs copied out of the last one when a filter leaves some
        // out (none counted while unknown), and the amplitudes of the last computation until the new ones
        // replace them.
        const double accepted = static_cast<double>(accepted_outputs.value_or(layer_states));
        bytes = (2 * full + (accepted < full ? accepted : 0.0) + kept) * amplitude;
    }
    Memory::require(bytes, [&](double room) {
        return fmt::format("SLOS_V2 layers of {} photons over {} modes hold up to {} states, {}", n, m, layer_states,
                           Memory::beyond_room(bytes, room));
    });
}

void SLOS_V2::_check_compiled_layers_fit() const {
    _check_layers_fit(_unfiltered(), fock_space.get_full_count(n), fock_space.get_count(n));
}

bool SLOS_V2::_unfiltered() const noexcept {
    return !fock_space.filling() && n > 0 && fock_space.get_full_count(n) >= SLOSLayerStepper::kMinOutputs;
}

void SLOS_V2::requireFits(Result result, double caller_bytes_per_output) {
    _prepare(result, caller_bytes_per_output);
}

void SLOS_V2::_prepare(Result result, double caller_bytes_per_output) {
    if (result != Result::States) _check_sizes();
    const bool computes = !computed && result != Result::States;
    if (computes)
        _compile_for_layers();
    else
        compile(input_state.n());
    const double outputs = static_cast<double>(fock_space.get_count(n));
    double kept = 0;  // the amplitudes that a computation leaves in new storage
    if (computes) {
        _check_compiled_layers_fit();
        const bool reused = _unfiltered() && static_cast<double>(amplitudes.capacity()) >= outputs;
        kept = reused ? 0.0 : outputs * sizeof(std::complex<double>);
    }
    const double added = (result_bytes_per_output(result, n) + caller_bytes_per_output) * outputs;
    if (added > 0) require_result_fits("SLOS_V2", result, n, m, outputs, kept + added);
}

template <bool Backward>
void SLOS_V2::_compute_layers(Poll poll) {
    _compile_for_layers();
    poll();
    _check_compiled_layers_fit();
    if (_unfiltered()) {
        _compute_unfiltered(Backward, poll);
        return;
    }
    const FockSpace& space = fock_space;
    std::vector<std::complex<double>> current;
    std::vector<std::complex<double>> next;
    current.reserve(space.get_full_count(n));
    next.reserve(space.get_full_count(n));
    current.assign(1, 1.0 / std::sqrt(input_state.prodnfact()));

    std::vector<std::complex<double>> column(static_cast<std::size_t>(m));
    const std::vector<unsigned char> photon_modes = layer_photon_modes(input_state);
    for (int k = 1; k <= n; ++k) {
        const int input_mode = photon_modes[k - 1];
        for (int mode = 0; mode < m; ++mode) column[mode] = unitary(mode, input_mode);
        next.assign(space.get_full_count(k), std::complex<double>(0.0, 0.0));
        std::size_t visited = 0;
        if constexpr (!Backward) {
            for (NPhotonStates::Iterator it(space.FockStates(k - 1)); it.valid; ++it) {
                poll.every(visited++);
                const std::complex<double> amplitude = current[it.state.index];
                const auto successors = space.AddOnePhoton(it.state);
                for (auto successor = successors.begin(); successor != successors.end(); ++successor)
                    multiply_add(next[successor.index], amplitude, column[successor.mode]);
            }
        } else {
            for (NPhotonStates::Iterator it(space.FockStates(k)); it.valid; ++it) {
                poll.every(visited++);
                std::complex<double> sum(0.0, 0.0);
                const auto predecessors = space.RemoveOnePhoton(it.state);
                for (auto predecessor = predecessors.begin(); predecessor != predecessors.end(); ++predecessor)
                    multiply_add(sum, current[predecessor.index], column[predecessor.mode]);
                next[it.state.index] = sum;
            }
        }
        current.swap(next);
    }

    std::size_t visited = 0;
    if (space.get_count(n) == space.get_full_count(n)) {
        for (NPhotonStates::Iterator it(space.FockStates(n)); it.valid; ++it) {
            poll.every(visited++);
            current[it.state.index] *= std::sqrt(it.state.prodnfact());
        }
        amplitudes = std::move(current);
    } else {
        std::vector<std::complex<double>> accepted;
        accepted.reserve(space.get_count(n));
        for (NPhotonStates::Iterator it(space.FockStates(n)); it.valid; ++it) {
            poll.every(visited++);
            accepted.push_back(std::sqrt(it.state.prodnfact()) * current[it.state.index]);
        }
        amplitudes = std::move(accepted);
    }
}

void SLOS_V2::_ensure_amplitudes(Poll poll) {
    if (!computed) _compute(poll);
}

const std::vector<std::complex<double>>& SLOS_V2::getAmplitudes() {
    _prepare(Result::Amplitudes, 0.0);
    _ensure_amplitudes(Poll::on_this_thread());
    return amplitudes;
}

std::vector<double> SLOS_V2::computeProbabilities() {
    _prepare(Result::Probabilities, 0.0);
    _ensure_amplitudes(Poll::on_this_thread());
    return squared_magnitudes(amplitudes);
}

FockSpaceFunction SLOS_V2::computeProbabilityDistribution() {
    const Poll poll = Poll::on_this_thread();
    _prepare(Result::Distribution, 0.0);
    _ensure_amplitudes(poll);
    FockSpaceFunction distribution;
    distribution.reserve(amplitudes.size());
    std::size_t i = 0;
    for (NPhotonStates::Iterator it(fock_space.FockStates(n)); it.valid; ++it) {
        poll.every(i);
        distribution[it.state.getFS()] = squared_magnitude(amplitudes[i++]);
    }
    return distribution;
}

std::vector<FockState> SLOS_V2::getFockSpace() {
    const Poll poll = Poll::on_this_thread();
    _prepare(Result::States, 0.0);
    std::vector<FockState> states;
    states.reserve(fock_space.get_count(n));
    for (NPhotonStates::Iterator it(fock_space.FockStates(n)); it.valid; ++it) {
        poll.every(states.size());
        states.push_back(it.state.getFS());
    }
    return states;
}

std::optional<std::size_t> SLOS_V2::get_index(const FockState& state) const {
    if (state.m() != fock_space.m() || state.n() != fock_space.max_n()) return std::nullopt;
    return fock_space.get_index(state);
}

}  // namespace Backend
