#include "detector/detector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>

#include "runtime/rng.hpp"
#include "states/math_utils.hpp"

namespace Detector {

void ADetector::_check_photon_count(int n) {
    if (n < 0) throw std::invalid_argument(fmt::format("Photon count must be at least 0 (got {})", n));
}

const ADetector::CacheEntry& ADetector::_entry(int n) const {
    _check_photon_count(n);
    while (static_cast<int>(cache_.size()) <= n) cache_.emplace_back();
    CacheEntry& entry = cache_[n];
    if (entry.probabilities.empty()) {
        std::vector<double> probabilities = _inner_detect(n);
        // Normalised running sums, as a discrete distribution over the weights stores them.
        std::vector<double> cumulative(probabilities.size());
        double total = 0.0;
        for (double weight : probabilities) total += weight;
        double running = 0.0;
        for (std::size_t k = 0; k < probabilities.size(); ++k) {
            running += probabilities[k] / total;
            cumulative[k] = running;
        }
        entry.cumulative = std::move(cumulative);
        entry.probabilities = std::move(probabilities);
    }
    return entry;
}

const std::vector<double>& ADetector::detect(int n) const { return _entry(n).probabilities; }

bool ADetector::may_report(int n, int k) const {
    if (k < 0 || k > n) return false;
    const std::vector<double>& law = detect(n);
    return static_cast<std::size_t>(k) < law.size() && law[k] != 0;
}

int ADetector::sample(int n) const {
    const CacheEntry& entry = _entry(n);
    const double u = std::generate_canonical<double, 53>(RNG::rng);
    const auto& sums = entry.cumulative;
    const auto last = sums.end() - 1;  // the last running sum is never searched: it ends the range
    return static_cast<int>(std::upper_bound(sums.begin(), last, u) - sums.begin());
}

namespace {

thread_local std::optional<InterruptSignalHandler::Poll> scoped_poll;

}  // namespace

PollScope::PollScope(InterruptSignalHandler::Poll poll) noexcept : previous_(scoped_poll) { scoped_poll = poll; }

PollScope::~PollScope() { scoped_poll = previous_; }

InterruptSignalHandler::Poll PollScope::current() noexcept {
    return scoped_poll ? *scoped_poll : InterruptSignalHandler::Poll::on_this_thread();
}

namespace {

/// log C(n, k), summed term by term (relative error about k ulp). O(min(k, n - k)).
double log_binomial(unsigned n, unsigned k) {
    const unsigned smaller = std::min(k, n - k);
    double log_coefficient = 0.0;
    for (unsigned i = 1; i <= smaller; ++i) log_coefficient += std::log(static_cast<double>(n - smaller + i) / i);
    return log_coefficient;
}

/// C(n, k) when it fits 64 bits, else nothing: decided from its logarithm away from 2^64, by the exact
/// computation itself in the sliver around it.
std::optional<std::uint64_t> exact_binomial(unsigned n, unsigned k, double log_coefficient) {
    constexpr double log_two_to_64 = 44.3614195558365;
    constexpr double margin = 1e-9;
    if (n <= 67 || log_coefficient < log_two_to_64 - margin) return MathUtils::comb(n, k);
    if (log_coefficient > log_two_to_64 + margin) return std::nullopt;
    try {
        return MathUtils::comb(n, k);
    } catch (const std::overflow_error&) {
        return std::nullopt;
    }
}

}  // namespace

double binomial_term(unsigned n, unsigned k, double p) {
    const double log_coefficient = n <= 67 ? 0.0 : log_binomial(n, k);
    if (const auto coefficient = exact_binomial(n, k, log_coefficient))
        return std::pow(1.0 - p, static_cast<double>(n - k)) *
               (std::pow(p, static_cast<double>(k)) * static_cast<double>(*coefficient));
    // C(n, k) beyond 64 bits: the whole term in log space, so that a huge coefficient times a tiny power
    // neither overflows nor turns into NaN. Zero exponents are left out (0 log 0 is NaN).
    double log_term = log_coefficient;
    if (k != 0) log_term += k * std::log(p);
    if (n != k) log_term += (n - k) * std::log1p(-p);
    return std::exp(log_term);
}

}  // namespace Detector
