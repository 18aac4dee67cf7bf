#pragma once

#include <memory>
#include <string>
#include <vector>

#include "detector/detector.hpp"

namespace Detector {

/// A pseudo photon-number-resolving detector: the photons spread uniformly over `n_wires` wires (0: no
/// wire model, every detected photon counts), each photon is detected with probability
/// `wire_efficiency`, and the reported count is capped at `max_detections` (0: no cap).
class PPNRDetector final : public ADetector {
public:
    /// Stores the fields and derives the behaviour code: 3 when `wire_efficiency` is below 1.0, else 0
    /// without wires and cap, 1 for a cap of 1, 2 for a cap without wires, 3 otherwise. A negative
    /// `n_wires` or `max_detections`, or an efficiency outside [0, 1] (NaN included), throws
    /// std::invalid_argument naming the field and the value.
    PPNRDetector(int n_wires, int max_detections, double wire_efficiency, std::string name);

    /// True for codes 0 to 2, for n = 0, and for n = 1 with a perfect efficiency.
    bool is_deterministic(int n) const override;
    /// min(n, `max_detections`) (n without a cap) when deterministic, without touching the generator;
    /// otherwise a draw from `detect(n)`.
    int sample(int n) const override;
    void accept(IDetectorVisitor& visitor) const override;
    double get_efficiency() const override { return wire_efficiency_; }
    std::unique_ptr<ADetector> clone() const override;
    /// Entries below the cap c hold the probability of detecting exactly k photons (0 when at most
    /// 1e-16); entry c holds the rest of the mass (0 when at most 1e-16); entries above c are 0.
    /// O(n c) with wires, O(c min(c, n - c)) without.
    std::vector<double> _inner_detect(int n) const override;

    /// The probability of detecting k of n photons before the cap: each photon is lost with probability
    /// 1 - e or lands on one of the w wires uniformly, and k counts the distinct wires hit (a binomial
    /// law without wires). The recursion over n is run as one pass of memoised rows: O(n k).
    double conditional_probability(int k, int n) const;

    int n_wires() const noexcept { return n_wires_; }
    int max_detections() const noexcept { return max_detections_; }
    double wire_efficiency() const noexcept { return wire_efficiency_; }

private:
    /// P(k, n) for k = 0..`k_max` (k_max >= 0), the law of `conditional_probability`.
    std::vector<double> _wire_law(int k_max, int n) const;
    /// The count reported for n photons when it is certain.
    int _capped(int n) const noexcept { return max_detections_ != 0 && max_detections_ < n ? max_detections_ : n; }

    int n_wires_;
    int max_detections_;
    double wire_efficiency_;
};

}  // namespace Detector
