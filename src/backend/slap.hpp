#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "backend/configurator_map.hpp"
#include "backend/prob_backend.hpp"
#include "backend/slos_layer_stepper.hpp"

namespace Backend {

/// Exact back-end that computes every output amplitude by a depth-first walk over the tree of partial output
/// states, keeping one coefficient per subset of the input photons (2^n complex entries, n <= 30) and
/// recomputing one level of them per node: C(n, K) (n - K) multiply-adds at a node of K unplaced photons. A
/// mask prunes whole subtrees during the walk; feed-forward entries applied after the main unitary choose
/// their matrices from the photons counted on earlier modes. Without mask, feed-forward or Steiner walk, when
/// the walk would cost well over the layer steps of SLOS_V3 and their parent layer is at most half the
/// outputs, the amplitudes come from those layer steps instead (same values up to rounding).
class SLAP : public IProbBackend {
public:
    SLAP() = default;

    /// std::runtime_error "Matrix is not unitary" for a matrix that is not square or fails the unitarity test
    /// at `config.unitary_check_precision`, leaving everything unchanged; otherwise stores the matrix, takes m
    /// from its column count and drops the amplitudes.
    void setUnitary(Matrix unitary) override;
    /// Nothing for a state equal to the current one; otherwise stores it and drops the amplitudes.
    void setInputState(const FockState& input_state) override;
    /// Nothing for a mask equal to the stored one (or none twice); otherwise stores it and drops the
    /// amplitudes.
    void setMask(std::optional<FsMask> mask) override;
    /// The output states, those of `FsArray(m, n, mask)` in natural order; computes no amplitude. With a mask
    /// they are listed by the filtered walk, which never tests the states of a pruned subtree.
    std::vector<FockState> getFockSpace() override;
    /// The amplitudes, computed when none are held.
    const std::vector<std::complex<double>>& getAmplitudes() override;
    std::vector<double> computeProbabilities() override;
    /// Every output state with its probability, zero probabilities included, not normalised.
    FockSpaceFunction computeProbabilityDistribution() override;
    /// The square matrix's size.
    int outputModeCount() const noexcept override { return m; }
    /// Refuses a request that memory cannot hold, after the checks of a computation (for any result but the
    /// states): "SLAP amplitudes of ..." when the computation (its coefficients and the amplitudes' new storage)
    /// cannot be held, "SLAP {result} of ..." when the result and what the caller adds per output cannot be held
    /// beside it. Under a mask, when the bound of the whole space does not fit, the accepted outputs are counted
    /// first by the filtered walk (no amplitude), up to the count that no longer fits.
    void requireFits(Result result, double caller_bytes_per_output) override;
    /// The matrix, the input state, the mask and the feed-forward list.
    std::unique_ptr<Settings> saveSettings() const override;
    /// Puts them back and drops the amplitudes.
    void restoreSettings(const Settings& settings) override;

    /// Walks in Steiner-table order when no mask and no feed-forward entry is set and the input holds 2 to
    /// 14 photons; the amplitudes are the same, so computed ones stay.
    void setSteiner(bool steiner);
    /// Appends a copy of a configurator; drops the amplitudes. Its configured block must start after its
    /// last measured mode. std::runtime_error "The main unitary must be set before setting feed-forward"
    /// before any unitary, "Matrix is too big for the given circuit" when a block runs past the last mode,
    /// and the other errors of `checkFeedForwardEntry`; a refused configurator leaves the list unchanged.
    void addFfMap(const ConfiguratorMap& configurator);
    /// Appends a fixed component (unitary, first mode); drops the amplitudes. Errors in this order: no
    /// unitary set, "Matrix is not unitary", then those of `checkFeedForwardEntry`.
    void addFfUnitary(const std::pair<Matrix, int>& component);
    /// Empties the feed-forward list; drops the amplitudes.
    void resetFfMap();

    /// Recomputes the amplitudes, whatever is held. std::runtime_error "Matrix/input state sizes mismatch"
    /// for an input of more modes than the matrix; std::out_of_range "invalid mode" for fewer; the
    /// feed-forward list is checked against the current modes again. A failure leaves no amplitudes.
    void compute();

private:
    struct SavedSettings;

    template <typename Walker, typename Update>
    std::vector<std::complex<double>> computeWithWalker(std::vector<std::complex<double>> storage) const;
    std::vector<std::complex<double>> _computeAmplitudes(std::vector<std::complex<double>> storage) const;
    std::vector<std::complex<double>> _computeLayers(std::vector<std::complex<double>> storage) const;
    /// The checks of a computation that come before any: the input's modes and the feed-forward entries.
    void _check_settings() const;
    /// What a request takes beyond the memory held: the computation's peak (its coefficients, the amplitudes'
    /// new storage, and for the layer steps of more than 18 photons the output codes), the amplitudes' new
    /// storage that it leaves, and the result's and the caller's bytes beside them.
    struct RequestBytes {
        double computation = 0;
        double kept = 0;
        double result = 0;
        double peak() const noexcept { return std::max(computation, kept + result); }
    };
    /// The bytes of a request for `result` of `outputs` output states, with a computation when `computation`.
    RequestBytes _request_bytes(Result result, double caller_bytes_per_output, double outputs, bool computation) const;
    /// The outputs the mask accepts, counted by the filtered walk; stops once past `stop`. A complete count is
    /// kept until the settings change.
    double _count_accepted(double stop) const;
    /// Whether the amplitudes come from the layer steps rather than from a walk.
    bool _steps_layers() const;
    /// The amplitudes of the current settings, computed without a memory check.
    void _compute();
    /// The output states, listed without a memory check.
    std::vector<FockState> _states() const;

    std::vector<std::complex<double>> amplitudes;
    bool computed = false;  // `amplitudes` are those of the current settings (else stale, or storage to reuse)
    int m = 0;
    int n = 0;
    Matrix unitary;
    FockState input_state;
    bool steiner = false;
    std::optional<FsMask> mask;
    std::vector<FeedForwardEntry> feed_forward;
    mutable std::unique_ptr<SLOSLayerStepper> stepper;  // the layer step of (m, n), kept with them
    mutable std::optional<std::pair<std::uint64_t, double>> accepted_count;  // settings version, outputs
};

/// The u.cols() x n matrix whose column b is column i_b of u (rows 0 .. u.cols() - 1), input photon b sitting
/// in mode i_b, photons in ascending mode order. std::out_of_range "invalid mode" when `input` has fewer than
/// u.cols() modes.
Matrix repeatColumns(const Matrix& u, const FockState& input);

}  // namespace Backend
