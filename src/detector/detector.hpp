#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/interrupt.hpp"

/// Photon-detector models: for n photons reaching a detector, a probability vector over the counts
/// k = 0..n it reports, computed once per n and kept, and a random draw from it.
namespace Detector {

class PPNRDetector;
class BSLayeredDetector;

/// Visitor over the concrete detector classes (one operation per class).
class IDetectorVisitor {
public:
    virtual ~IDetectorVisitor() = default;
    virtual void visit(const PPNRDetector& detector) = 0;
    virtual void visit(const BSLayeredDetector& detector) = 0;
};

/// Behaviour codes, decided at construction: the detected count for n photons is always n (0),
/// always min(n, 1) (1), always min(n, max_detections) (2), or drawn from `detect(n)` (3).
enum Behaviour : int { PerfectPNR = 0, Threshold = 1, CappedPNR = 2, General = 3 };

/// A detection model. Immutable after construction except for its cache of detection vectors, which
/// only grows: a vector, once computed, is never recomputed, moved or dropped. `detect` and `sample`
/// write that cache, so one object must not be used by two threads at once (give each thread a clone).
class ADetector {
public:
    virtual ~ADetector() = default;

    /// Whether the detected count for `n` photons is certain.
    virtual bool is_deterministic(int n) const = 0;
    /// One detected count for `n` photons: a draw from `detect(n)` with the calling thread's
    /// `RNG::rng` (two 32-bit outputs: one uniform double, then the first index whose normalised
    /// cumulative weight exceeds it). A negative `n` throws std::invalid_argument.
    virtual int sample(int n) const;
    /// Calls the visitor's operation for this detector's class.
    virtual void accept(IDetectorVisitor& visitor) const = 0;
    /// The probability that one photon is detected (1.0 for models without losses).
    virtual double get_efficiency() const = 0;
    /// A new, separately owned detector of the same class, its cache included.
    virtual std::unique_ptr<ADetector> clone() const = 0;
    /// The detection distribution for `n` photons, computed afresh (no cache): n + 1 entries.
    virtual std::vector<double> _inner_detect(int n) const = 0;
    /// Whether computing a distribution may take more memory than the process has, so that a caller that knows
    /// the largest photon count it will ask for checks it first (`require_law_fits`). False for the models
    /// that compute theirs in place.
    virtual bool laws_can_be_large() const noexcept { return false; }
    /// Refuses at once (Memory::TooLarge) the distribution for `n` photons when its computation cannot be held.
    /// Nothing for the models whose laws are never large.
    virtual void require_law_fits(int n) const { static_cast<void>(n); }
    /// Whether reporting `k` of `n` photons may have a probability other than 0: false for `k` outside [0, n],
    /// else whether `detect(n)[k]` is not 0. A model whose laws can be large answers without computing its law,
    /// so that a caller decides from it which laws it will ask for before any is computed; it may then say true
    /// where the computed entry underflows to 0, never false where it is positive.
    virtual bool may_report(int n, int k) const;

    /// The behaviour code (`Behaviour`).
    int behaviour() const noexcept { return behaviour_; }
    /// True for codes 0 to 2: the detected count is a function of the photon count.
    bool is_always_deterministic() const noexcept { return behaviour_ < General; }
    const std::string& get_name() const noexcept { return name_; }

    /// The detection distribution for `n` photons: entry k is the probability of reporting k. Computed on
    /// first request and served from the cache afterwards; the reference stays valid for the life of the
    /// detector, whatever is asked later. A negative `n` throws std::invalid_argument
    /// "Photon count must be at least 0 (got {})".
    const std::vector<double>& detect(int n) const;

protected:
    ADetector(int behaviour, std::string name) : behaviour_(behaviour), name_(std::move(name)) {}
    ADetector(const ADetector&) = default;
    ADetector& operator=(const ADetector&) = default;

    /// Throws std::invalid_argument "Photon count must be at least 0 (got {})" for a negative `n`.
    static void _check_photon_count(int n);

private:
    /// One cached photon count: its distribution and the normalised running sums that `sample` searches.
    struct CacheEntry {
        std::vector<double> probabilities;
        std::vector<double> cumulative;
    };
    const CacheEntry& _entry(int n) const;

    int behaviour_;
    std::string name_;
    // A deque only appends at its end, which never moves an existing element: references handed out
    // by `detect` survive later requests for larger photon counts.
    mutable std::deque<CacheEntry> cache_;
};

/// Makes `poll` what the long detector computations that the calling thread runs while it lives (the
/// enumerations of `BSLayeredDetector`) poll, for a thread that serves a computation's run without it being
/// the thread's current run (a sampling task). Outside any, they poll the thread's current run
/// (`InterruptSignalHandler::Poll::on_this_thread`): Ctrl-C stops them on an interruptible computation's thread.
class PollScope {
public:
    explicit PollScope(InterruptSignalHandler::Poll poll) noexcept;
    ~PollScope();
    PollScope(const PollScope&) = delete;
    PollScope& operator=(const PollScope&) = delete;

    /// The poll of the innermost scope on the calling thread, or the thread's current run's.
    static InterruptSignalHandler::Poll current() noexcept;

private:
    std::optional<InterruptSignalHandler::Poll> previous_;
};

/// C(n, k) p^k (1 - p)^(n - k), evaluated as (1 - p)^(n - k) · (p^k · C(n, k)) with the exact 64-bit
/// C(n, k) when it fits, and in log space otherwise (no overflow or NaN for any n). k <= n.
double binomial_term(unsigned n, unsigned k, double p);

}  // namespace Detector
