#pragma once

#include <memory>
#include <string>
#include <vector>

#include "detector/detector.hpp"
#include "runtime/interrupt.hpp"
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
    /// Entry k is the probability that exactly k outputs receive a photon. A law whose enumeration cannot be
    /// held (`enumeration_bytes`) is refused before it starts: Memory::TooLarge (MemoryError in Python) naming
    /// the layers and the photon count. The detectors of the same layer count and reflectivity (clones included)
    /// share the laws they enumerated: each is enumerated once. One enumeration runs at a time in the process,
    /// so that its check sees the memory that the others left; the others wait. The enumeration, and the wait,
    /// poll `PollScope::current()` (KeyboardInterruptException when its run is stopped).
    std::vector<double> _inner_detect(int n) const override;

    /// Refuses at once, with the message of `_inner_detect`, the law for `n` photons when memory cannot hold its
    /// enumeration and no detector of these settings has enumerated it yet: for a caller that knows the largest
    /// photon count it will ask for before it asks for smaller ones. Nothing for fewer than 2 photons.
    void require_law_fits(int n) const override;
    /// True: the enumeration grows with the photons and the layers.
    bool laws_can_be_large() const noexcept override { return true; }
    /// Whether `k` outputs may fire for `n` photons, decided without enumerating: one output for every photon
    /// count from 1 when the photons all take the same way (no layer, or a reflectivity of 0 or 1), else any count
    /// from 1 to min(n, 2^`bs_layers`); none for no photon. Exact unless binomial weights underflow to 0
    /// (`arrangements`), where the computed law may hold 0 for a count said possible.
    bool may_report(int n, int k) const override;

    /// One layer: every mode j of each weighted arrangement splits into modes 2j (p photons, probability
    /// r^p) and 2j + 1 (the rest), with the binomial weights; arrangements of m modes become
    /// arrangements of 2m modes. Polls `poll` as it goes over the arrangements.
    FockSpaceFunction _get_next_layer(const FockSpaceFunction& f, InterruptSignalHandler::Poll poll = {}) const;

    /// The arrangements of `photons` photons that the enumeration holds after `layer` layers: every way to place
    /// them over the 2^layer outputs (C(photons + 2^layer - 1, photons)), or one when the reflectivity is 0 or 1
    /// and every photon takes the same way. Exact unless binomial weights underflow to 0 (a reflectivity within
    /// about 1e-300^(1/photons) of 0 or 1), where it counts from above.
    double arrangements(int photons, int layer) const noexcept;
    /// The peak bytes of the enumeration for `photons` photons: at the layer where it is largest, the
    /// arrangements of that layer and of the one before, as nodes and buckets of their hash maps, the buckets
    /// of the one being filled counted through a rehash (old and new arrays).
    double enumeration_bytes(int photons) const noexcept;

    int bs_layers() const noexcept { return bs_layers_; }
    double reflectivity() const noexcept { return reflectivity_; }

private:
    struct SharedLaws;
    /// The laws shared by every detector of these settings alive, made empty for the first.
    static std::shared_ptr<SharedLaws> _laws_for(int bs_layers, double reflectivity);
    /// The check of `require_law_fits`, with the enumeration lock held and the law not enumerated.
    void _require_enumeration_fits(int n) const;

    int bs_layers_;
    double reflectivity_;
    std::shared_ptr<SharedLaws> laws_;  // shared with the clones
};

}  // namespace Detector
