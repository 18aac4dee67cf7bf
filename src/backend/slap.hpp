#pragma once

#include <complex>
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
    /// The matrix, the input state, the mask and the feed-forward list.
    std::unique_ptr<Settings> saveSettings() const override;
    /// Puts them back and drops the amplitudes.
    void restoreSettings(const Settings& settings) override;

    /// Walks in Steiner-table order when no mask and no feed-forward entry is set and the input holds 2 to
    /// 14 photons; the amplitudes are the same, so computed ones stay.
    void setSteiner(bool steiner);
    /// Appends a copy of a configurator; drops the amplitudes. std::runtime_error "The main unitary must be
    /// set before setting feed-forward" before any unitary, "Matrix is too big for the given circuit" when
    /// a block runs past the last mode, and the other errors of `checkFeedForwardEntry`.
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
};

/// The u.cols() x n matrix whose column b is column i_b of u (rows 0 .. u.cols() - 1), input photon b sitting
/// in mode i_b, photons in ascending mode order. std::out_of_range "invalid mode" when `input` has fewer than
/// u.cols() modes.
Matrix repeatColumns(const Matrix& u, const FockState& input);

}  // namespace Backend
