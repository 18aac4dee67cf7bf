#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "backend/prob_backend.hpp"
#include "backend/slos_layer_stepper.hpp"
#include "backend/slos_v3_kernels.hpp"
#include "runtime/interrupt.hpp"
#include "spaces/fock_space.hpp"

namespace Backend {

/// Exact back-end that walks the Fock space of `m` output modes layer by layer, adding the input photons
/// one at a time: forward (each state pushes to its successors) or backward (each state pulls from its
/// predecessors). O(m x states of all layers) complex multiply-adds; two work vectors of the full size of
/// the last layer. A predicate (or mask) restricts every layer to the states that can reach an accepted
/// output; the space and its filling are kept for every unitary and input of the same photon count. Without
/// predicate, from 2^15 outputs on, the walks become the block steps of SLOSLayerStepper (the same sums).
class SLOS_V2 : public IProbBackend {
public:
    SLOS_V2();

    /// Takes the matrix over (any shape; rows are output modes) and drops the amplitudes.
    void setUnitary(Matrix unitary) override;
    /// Nothing for a state equal to the current one; otherwise stores it and drops the amplitudes.
    void setInputState(const FockState& input_state) override;
    /// Turns the mask into a predicate (`FsMask::match(state, true)` on its own copy) and installs it.
    void setMask(std::optional<FsMask> mask) override;
    /// Compiles for the input's photon count, then the accepted output states in natural order.
    std::vector<FockState> getFockSpace() override;
    /// The amplitudes, computed when missing. std::runtime_error "Matrix/input state sizes mismatch" when
    /// the input's mode count differs from the matrix's column count.
    const std::vector<std::complex<double>>& getAmplitudes() override;
    std::vector<double> computeProbabilities() override;
    FockSpaceFunction computeProbabilityDistribution() override;
    /// The matrix's row count.
    int outputModeCount() const noexcept override { return m; }
    /// Compiles (for any result but the states, after the size check of a computation), then refuses a request
    /// that memory cannot hold: "SLOS_V2 layers of ..." when the layers of the computation cannot be held,
    /// "SLOS_V2 {result} of ..." when the result and what the caller adds per output cannot be held beside the
    /// amplitudes.
    void requireFits(Result result, double caller_bytes_per_output) override;
    /// The matrix, the input state and the output predicate (a mask's or another).
    std::unique_ptr<Settings> saveSettings() const override;
    /// Puts them back and discards the compiled space and the amplitudes, as `set_predicate` does.
    void restoreSettings(const Settings& settings) override;

    /// Replaces the output predicate; discards the compiled space and the amplitudes.
    void set_predicate(OutputPredicate predicate);
    /// Sets `n`; rebuilds the space when its mode count or largest photon count differs. More than 256 output
    /// modes: std::runtime_error "Fock state size is capped from 0 to 256 modes" (every query compiles first).
    void compile(int n);
    /// Checks sizes, compiles and recomputes the amplitudes unconditionally; layers that memory cannot hold
    /// are refused before they are allocated (Memory::TooLarge, MemoryError in Python). Under an interruptible
    /// computation (`InterruptSignalHandler::armed_on_this_thread`) this and every other operation that walks
    /// the space poll its run as they go: KeyboardInterruptException "Process interrupted by user.",
    /// the amplitudes left stale.
    void compute();
    /// The position of `state` among the accepted outputs of the last compiled space; empty when its mode
    /// or photon count differs from that space's or it is not accepted. Compiles nothing.
    std::optional<std::size_t> get_index(const FockState& state) const;

    /// Chooses `computeBackward` over `computeForward` for the next computation.
    bool backward = false;

private:
    using Poll = InterruptSignalHandler::Poll;

    void _compute(Poll poll);
    void computeForward(Poll poll);
    void computeBackward(Poll poll);
    template <bool Backward>
    void _compute_layers(Poll poll);
    void _compute_unfiltered(bool backward, Poll poll);
    void _check_sizes() const;
    /// Refuses, before a computation allocates anything, layers of `layer_states` states that memory cannot
    /// hold (Memory::TooLarge, MemoryError in Python): the full-size layer buffers (one, in the amplitudes' own
    /// storage, when `unfiltered`; else two and the `accepted_outputs`, none counted when unknown), beside the
    /// amplitudes still held.
    void _check_layers_fit(bool unfiltered, unsigned long layer_states,
                           std::optional<unsigned long> accepted_outputs) const;
    /// `_check_layers_fit` for the compiled space.
    void _check_compiled_layers_fit() const;
    /// Whether the space is compiled for `photons` over the matrix's output modes.
    bool _compiled_for(int photons) const noexcept;
    /// Compiles for the input's photon count, for a computation: under a filter, layers that cannot be held
    /// whatever it accepts are refused before its filling is built (which tries every output state).
    void _compile_for_layers();
    /// Whether the compiled space is stepped as dense layers (no filter, enough outputs).
    bool _unfiltered() const noexcept;
    void _prepare(Result result, double caller_bytes_per_output);
    void _ensure_amplitudes(Poll poll);

    Matrix unitary;
    FockState input_state;
    OutputPredicate predicate;
    int m = 0;
    int n = 0;
    FockSpace fock_space;
    std::unique_ptr<SLOSLayerStepper> stepper;  // the step of an unfiltered space of (m, n); kept with it
    std::vector<std::complex<double>> amplitudes;
    bool computed = false;  // `amplitudes` are those of the current unitary, input and predicate (else stale)
};

}  // namespace Backend
