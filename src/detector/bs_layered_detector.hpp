#pragma once

#include <memory>
#include <string>
#include <vector>

#include "detector/detector.hpp"
#include "spaces/fs_function.hpp"
#include "states/fock_state.hpp"

namespace Detector {

/// A tree of `bs_layers` beam-splitter layers of reflectivity `reflectivity` whose 2^`bs_layers` outputs
/// are threshold detectors; it reports how many outputs fired. Behaviour code 3. Its distributions
/// enumerate every arrangement of the photons over the outputs: meant for few layers and photons.
class BSLayeredDetector final : public ADetector {
public:
    /// The largest layer count: the 2^`bs_layers` outputs are modes of one state, which holds at most
    /// `FockState::max_modes` (256) of them.
    static constexpr int max_bs_layers = 8;
    static_assert((1 << max_bs_layers) == FockState::max_modes);

    /// `bs_layers` outside [0, `max_bs_layers`] or a reflectivity outside [0, 1] (NaN included) throws
    /// std::invalid_argument naming the field and the value.
    BSLayeredDetector(int bs_layers, double reflectivity, std::string name);

    /// True for fewer than 2 photons.
    bool is_deterministic(int n) const override;
    /// n when deterministic, without touching the generator; otherwise a draw from `detect(n)`.
    int sample(int n) const override;
    void accept(IDetectorVisitor& visitor) const override;
    double get_efficiency() const override { return 1.0; }
    std::unique_ptr<ADetector> clone() const override;
    /// Entry k is the probability that exactly k outputs receive a photon.
    std::vector<double> _inner_detect(int n) const override;

    /// One layer: every mode j of each weighted arrangement splits into modes 2j (p photons, probability
    /// r^p) and 2j + 1 (the rest), with the binomial weights; arrangements of m modes become
    /// arrangements of 2m modes.
    FockSpaceFunction _get_next_layer(const FockSpaceFunction& f) const;

    int bs_layers() const noexcept { return bs_layers_; }
    double reflectivity() const noexcept { return reflectivity_; }

private:
    int bs_layers_;
    double reflectivity_;
};

}  // namespace Detector
