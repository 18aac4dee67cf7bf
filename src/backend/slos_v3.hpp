#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <vector>

#include "backend/prob_backend.hpp"
#include "backend/slos_v3_kernels.hpp"

namespace Backend {

/// Exact back-end that compiles the Fock space of `m` output modes and 0 to `n` photons into transition
/// tables (the narrowest index width that fits), then computes every output amplitude by running through
/// them: one complex multiply-add per transition, about min(m, n) x C(m + n - 1, n) for the last layer.
/// One compilation serves every unitary and input state of the same photon count; a predicate (or mask)
/// restricts the outputs and every intermediate layer to the states that can reach an accepted output. A
/// space without predicate of at least 2^15 outputs keeps no transition lists: its dense layers are stepped
/// through the count table (SLOSLayerStepper), with the same sums.
class SLOS_V3 : public IProbBackend {
public:
    SLOS_V3() = default;

    /// Takes the matrix over (any shape; rows are output modes) and drops the amplitudes; tables are kept.
    void setUnitary(Matrix unitary) override;
    /// Nothing for a state equal to the current one; otherwise stores it and drops the amplitudes.
    void setInputState(const FockState& input_state) override;
    /// Turns the mask into a predicate (`FsMask::match(state, true)` on its own copy) and installs it.
    void setMask(std::optional<FsMask> mask) override;
    /// Compiles, then the output states in natural order.
    std::vector<FockState> getFockSpace() override;
    /// The amplitudes, computed when missing. std::runtime_error "Matrix/input state sizes mismatch" when
    /// the input holds more modes than the matrix has columns.
    const std::vector<std::complex<double>>& getAmplitudes() override;
    std::vector<double> computeProbabilities() override;
    FockSpaceFunction computeProbabilityDistribution() override;
    /// The matrix's row count.
    int outputModeCount() const noexcept override { return m; }
    /// Compiles (for any result but the states, after the size check of a computation), then refuses a request
    /// that memory cannot hold: "SLOS_V3 layers of ..." when the layers of the computation cannot be held,
    /// "SLOS_V3 {result} of ..." when the result and what the caller adds per output cannot be held beside them.
    void requireFits(Result result, double caller_bytes_per_output) override;
    /// The matrix, the input state and the output predicate (a mask's or another).
    std::unique_ptr<Settings> saveSettings() const override;
    /// Puts them back and discards the tables and the amplitudes, as `set_predicate` does.
    void restoreSettings(const Settings& settings) override;

    /// Replaces the output predicate; discards the tables and the amplitudes.
    void set_predicate(OutputPredicate predicate);
    /// Sets `n`; rebuilds the tables when their (m, n) differ from the back-end's.
    void compile(int n);
    /// Compiles and recomputes the amplitudes unconditionally. Under an interruptible computation
    /// (`InterruptSignalHandler::armed_on_this_thread`) this and every other operation that builds tables or
    /// walks the outputs poll its run as they go: KeyboardInterruptException "Process interrupted by
    /// user.", the amplitudes left stale and the tables as they were.
    void compute();
    /// The position of `state` among the outputs of the current tables; empty when its mode count is not
    /// `m`, its photon count not `n`, or it is not an output. Builds nothing.
    std::optional<std::size_t> get_index(const FockState& state) const;

    /// The compile driver: the tables of `m` modes and `n` photons, in the narrowest index type that holds
    /// T = C(m + n, n) - 1 (the vacuum table when T is 0). The build polls `poll` as it goes. More than 256
    /// modes: std::runtime_error "Fock state size is capped from 0 to 256 modes" (every query compiles first).
    static SLOSTables buildLayers(int m, int n, OutputPredicate predicate, bool backward,
                                  InterruptSignalHandler::Poll poll = {});

    /// Transition order of tables built from now on: grouped by target state when true.
    bool backward = false;

    /// Runs one table over the current unitary and input state into `amplitudes`, polling `poll` once per
    /// block of transitions (or of dense entries).
    template <typename Index>
    void propagate(const SLOSLayerTable<Index>& table, InterruptSignalHandler::Poll poll = {});
    void propagate(const SLOSVacuumTable& table, InterruptSignalHandler::Poll poll = {});

private:
    using Poll = InterruptSignalHandler::Poll;

    void _compile(int n, Poll poll);
    void _prepare(Result result, double caller_bytes_per_output, Poll poll);
    /// The checks of `requireFits` on the compiled tables: the layers of a computation when the amplitudes are
    /// stale (the new storage of the work vectors, or of the dense buffer, and the output codes that the scaling
    /// of more than 18 photons reads), then those and the result with the caller's bytes.
    void _require_fits(Result result, double caller_bytes_per_output) const;
    void _compute(Poll poll);
    void _propagateDense(const SLOSLayerStepper& stepper, bool backward, const SLOSOutputStates& outputs, Poll poll);
    void _ensure_amplitudes(Poll poll);
    void _check_sizes() const;
    const SLOSOutputStates& _outputs();

    Matrix unitary;
    FockState input_state;
    OutputPredicate predicate;
    int m = 0;
    int n = 0;
    std::vector<std::complex<double>> amplitudes;
    bool computed = false;  // `amplitudes` are those of the current unitary, input and predicate (else stale)
    SLOSTables tables;
    std::vector<std::complex<double>> current_layer;
    std::vector<std::complex<double>> next_layer;
};

}  // namespace Backend
