#include "detector/ppnr_detector.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace Detector {

namespace {

int behaviour_of(int n_wires, int max_detections, double wire_efficiency) {
    if (!(wire_efficiency == 1.0)) return General;
    if (n_wires == 0 && max_detections == 0) return PerfectPNR;
    if (max_detections == 1) return Threshold;
    if (n_wires == 0) return CappedPNR;
    return General;
}

/// Probabilities at or below this bound count as zero.
constexpr double negligible = 1e-16;

}  // namespace

PPNRDetector::PPNRDetector(int n_wires, int max_detections, double wire_efficiency, std::string name)
    : ADetector(behaviour_of(n_wires, max_detections, wire_efficiency), std::move(name)),
      n_wires_(n_wires),
      max_detections_(max_detections),
      wire_efficiency_(wire_efficiency) {
    if (n_wires < 0) throw std::invalid_argument(fmt::format("n_wires must be at least 0 (got {})", n_wires));
    if (max_detections < 0)
        throw std::invalid_argument(fmt::format("max_detections must be at least 0 (got {})", max_detections));
    // Written so that NaN fails too: a NaN efficiency would turn every detection vector into zeros.
    if (!(wire_efficiency >= 0.0 && wire_efficiency <= 1.0))
        throw std::invalid_argument(fmt::format("wire_efficiency must be in [0,1] (got {})", wire_efficiency));
}

bool PPNRDetector::is_deterministic(int n) const {
    return is_always_deterministic() || n == 0 || (n == 1 && wire_efficiency_ == 1.0);
}

int PPNRDetector::sample(int n) const {
    _check_photon_count(n);
    if (is_deterministic(n)) return _capped(n);
    return ADetector::sample(n);
}

void PPNRDetector::accept(IDetectorVisitor& visitor) const { visitor.visit(*this); }

std::unique_ptr<ADetector> PPNRDetector::clone() const { return std::make_unique<PPNRDetector>(*this); }

std::vector<double> PPNRDetector::_wire_law(int k_max, int n) const {
    const double e = wire_efficiency_;
    std::vector<double> row(k_max + 1, 0.0);
    if (n_wires_ == 0) {
        row[0] = std::pow(1.0 - e, static_cast<double>(n));
        for (int k = 1; k <= k_max && k <= n; ++k) row[k] = binomial_term(n, k, e);
        return row;
    }
    // Row n' holds P(k, n') for every k; row n' is built from row n' - 1 with the very expression of the
    // recursion P(k, n') = (k e / w + 1 - e) P(k, n' - 1) + (w - k + 1) P(k - 1, n' - 1) e / w, so the
    // values are those of the recursion, bit for bit, at O(n k) instead of exponential cost.
    const double w = static_cast<double>(n_wires_);
    std::vector<double> previous(k_max + 1, 0.0);
    for (int photons = 0; photons <= n; ++photons) {
        std::swap(previous, row);
        row[0] = std::pow(1.0 - e, static_cast<double>(photons));
        for (int k = 1; k <= k_max; ++k) {
            if (photons < k) {
                row[k] = 0.0;
                continue;
            }
            const double a = previous[k - 1];
            const double b = previous[k];
            const double kd = static_cast<double>(k);
            row[k] = ((kd * e) / w + (1.0 - e)) * b + (((w - kd + 1.0) * a) * e) / w;
        }
    }
    return row;
}

double PPNRDetector::conditional_probability(int k, int n) const {
    _check_photon_count(n);
    if (k == 0) return std::pow(1.0 - wire_efficiency_, static_cast<double>(n));
    if (n < k || k < 0) return 0.0;
    return _wire_law(k, n)[k];
}

std::vector<double> PPNRDetector::_inner_detect(int n) const {
    _check_photon_count(n);
    std::vector<double> result(n + 1, 0.0);
    const int cap = _capped(n);
    if (is_deterministic(n) || cap <= 0) {
        result[cap] = 1.0;
        return result;
    }
    const std::vector<double> law = _wire_law(cap - 1, n);
    double remaining = 1.0;
    for (int k = 0; k < cap; ++k) {
        const double p = law[k];
        if (p > negligible) result[k] = p;
        remaining -= p;
    }
    if (remaining > negligible) result[cap] = remaining;
    return result;
}

}  // namespace Detector
