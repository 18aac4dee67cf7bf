#pragma once

#include <complex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/matrix.hpp"
#include "backend/prob_backend.hpp"
#include "backend/slos_layer_stepper.hpp"
#include "backend/slos_v3_kernels.hpp"
#include "runtime/memory_budget.hpp"
#include "spaces/fs_mask.hpp"

namespace Backend {

/// The output predicate of a mask: none for an empty optional, otherwise a test on the predicate's own
/// copy of the mask, `FsMask::match(state, true)`.
OutputPredicate get_predicate(std::optional<FsMask> mask);

/// What decides the results of SLOS_V2 and SLOS_V3, as their `saveSettings` copies it: the matrix, the input
/// state, the output predicate, and the mode and photon counts that the last setter or compile left.
struct PredicateBackendSettings final : IProbBackend::Settings {
    PredicateBackendSettings(Matrix unitary, FockState input_state, OutputPredicate predicate, int m, int n)
        : unitary(std::move(unitary)), input_state(std::move(input_state)), predicate(std::move(predicate)), m(m),
          n(n) {}

    Matrix unitary;
    FockState input_state;
    OutputPredicate predicate;
    int m;
    int n;
};

/// Refuses a space of output states over more modes than a FockState holds, with the state's own
/// std::runtime_error "Fock state size is capped from 0 to 256 modes": the outputs could not be named. Every road
/// of SLOS_V2 and SLOS_V3 checks it before building a space, whether or not that road builds states.
void check_output_modes(int m);

/// Bytes per output state that `result` builds beside the amplitudes, the caller's aside: a double per
/// probability, a map entry per state of a distribution (its node, its bucket in a map reserved for all of them,
/// and the heap code of a state of more photons than a state keeps inline), a `FockState` and its heap
/// code per listed state; nothing for the amplitudes themselves.
double result_bytes_per_output(IProbBackend::Result result, int n) noexcept;

/// The peak bytes, beyond the `capacity` entries already held, of appending `count` entries of `entry` bytes one
/// by one to a cleared vector of that capacity: each growth doubles it (from 1 when empty), the old array alive
/// beside the new one until its entries are moved. `final_capacity`, when given, receives the capacity it ends
/// with. 0 when `count` fits the capacity.
double appended_bytes(double capacity, double count, double entry, double* final_capacity = nullptr) noexcept;

/// Refuses, with Memory::TooLarge, a computation that takes `bytes` at its peak: "{backend} {what} of {n} photons
/// over {m} modes hold up to {states} states, about {B} bytes, more than the {R} bytes of memory can hold"
/// ("more than {B} bytes" when `bytes` is a lower bound).
void require_computation_fits(std::string_view backend, std::string_view what, int n, int m, double states,
                              double bytes, Memory::Figure figure = Memory::Figure::Estimate);

/// Refuses, with Memory::TooLarge, a request for `result` of `outputs` output states whose peak is `bytes`:
/// "{backend} {amplitudes|probabilities|output states} of {n} photons over {m} modes hold up to {outputs} states,
/// about {B} bytes, more than the {R} bytes of memory can hold" ("{backend} distribution ... holds" for a
/// distribution; "more than {B} bytes" when `bytes` is a lower bound).
void require_result_fits(std::string_view backend, IProbBackend::Result result, int n, int m, double outputs,
                         double bytes, Memory::Figure figure = Memory::Figure::Estimate);

/// out += a x u, the complex product formed in full before the addition (no library call on NaN results).
inline void multiply_add(std::complex<double>& out, std::complex<double> a, std::complex<double> u) noexcept {
    out = {out.real() + (a.real() * u.real() - a.imag() * u.imag()),
           out.imag() + (a.real() * u.imag() + a.imag() * u.real())};
}

/// The squared magnitude of every amplitude, in order (`squared_magnitude`: re^2 + im^2, +infinity when a
/// part is infinite even if the other is NaN): the one rule of every back-end's probabilities.
std::vector<double> squared_magnitudes(const std::vector<std::complex<double>>& amplitudes);

/// The modes of the input's photons in the order in which the layer walks add them: each time a photon of the
/// mode with the most photons left, the lowest such mode on ties (|3,1,2> gives 0, 0, 2, 0, 1, 2). The amplitudes
/// do not depend on the order, their rounding does: adding every photon of one mode before the next one's
/// builds layer sums that the later photons cancel by many orders of magnitude (through a balanced beam
/// splitter, |40,40> then lost 6 digits and |60,60> every one), where photons taken by turns stay near the
/// balanced states and keep the full precision. O(n m).
std::vector<unsigned char> layer_photon_modes(const FockState& input);

/// The amplitudes of every output of the stepper's unfiltered space, photon k adding matrix column
/// layer_photon_modes(input)[k], computed in the storage of `amplitudes` (SLOSLayerStepper::propagate) in the
/// order of the backward walk or the forward one. True when they are scaled by the roots of the outputs' products of
/// factorials already (n <= SLOSLayerStepper::kMaxScaledPhotons); otherwise the caller scales them.
/// The steps poll `poll` block by block.
bool stepDenseLayers(const SLOSLayerStepper& stepper, const Matrix& unitary, const FockState& input, bool backward,
                     std::vector<std::complex<double>>& amplitudes, InterruptSignalHandler::Poll poll = {});

}  // namespace Backend
