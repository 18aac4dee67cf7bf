/*
 * Lists the input states an imperfect source can deliver for an expected input, one at a time,
 * each with its probability. A table is computed first: it groups the joint emitter outcomes into
 * classes that differ only in which emitter did what, and stores the probability of a single
 * arrangement per class. The iterator then walks the classes in table order and, inside each,
 * every distinct arrangement of outcomes over the emitters. Advancing and building the photon
 * groups are separate steps, so several arrangements can be skipped without building their states.
 */
#include "source/simple_source_iterator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "source/log_factorials.hpp"
#include "source/source.hpp"
#include "states/fock_state_codes.hpp"

namespace {

/// Outcome kinds of one emitter in the iterator's events.
enum Kind : int { Common = 0, Distinct = 1, PairCommon = 2, PairDistinct = 3, Nothing = 4 };

}  // namespace

// A class (a, b, c, d) counts the emitters that give a common-tag single, a fresh-tag single, a
// pair with a common signal and a pair with a fresh signal; the other z = n - a - b - c - d give
// nothing. `probs` holds the probability of one arrangement, while `physical_perf` sums whole
// classes, multinomial factor included. A negative n runs no loop and leaves the table without
// events.
IteratorProbTable Source::_compute_iterator_prob_table(int n, int min_photons_filter) const {
    const EmitterLaw law = emitter_law();
    const double P0 = law.nothing, pI = law.common_single, pD = law.fresh_single;
    const double p2I = law.pair_common_signal, p2D = law.pair_fresh_signal;

    std::vector<double> fact(static_cast<std::size_t>(std::max(n, 0)) + 1, 1.0);
    for (int k = 1; k <= n; ++k) fact[k] = fact[k - 1] * k;
    // Beyond 170 emitters n! is no longer a double: the class totals are then taken in log space.
    const bool log_space = !std::isfinite(fact.back());
    // The direct branch makes no look-up here, so a one-entry table is enough for it.
    const LogFactorials log_factorial(log_space ? n : 0);

    IteratorProbTable table;
    table.min_photons_filter = min_photons_filter;
    std::map<std::array<int, 4>, double> folded;
    double A = 1;
    for (int a = 0; a <= n; ++a) {
        if (a >= 1) {
            // An outcome of probability zero rules out every higher count too, so the loop can
            // end; count 0 is still visited, with a factor of 1.
            if (pI <= 0) break;
            A *= pI;
        }
        double B = 1;
        for (int b = 0; b <= n - a; ++b) {
            if (b >= 1) {
                if (pD <= 0) break;
                B *= pD;
            }
            double C = 1;
            for (int c = 0; c <= n - a - b; ++c) {
                if (c >= 1) {
                    if (p2I <= 0) break;
                    C *= p2I;
                }
                double Dd = 1;
                for (int d = 0; d <= n - a - b - c; ++d) {
                    if (d >= 1) {
                        if (p2D <= 0) break;
                        Dd *= p2D;
                    }
                    // Skips rather than ends the loop, since a larger d adds photons and may pass
                    // the filter. Filtered classes are left out of `physical_perf` as well.
                    if (a + b + 2 * c + 2 * d < min_photons_filter) continue;
                    const int z = n - a - b - c - d;
                    // When every emitter delivers something, only classes with z = 0 can occur,
                    // and a later d may still reach that.
                    if (P0 <= 0 && z > 0) continue;
                    double R = ((A * B) * C) * Dd * std::pow(P0, static_cast<double>(z));
                    if (log_space)
                        table.physical_perf +=
                            std::exp(log_factorial(n) - log_factorial(a) - log_factorial(b) - log_factorial(c) -
                                     log_factorial(d) - log_factorial(z) + power_log(pI, a) + power_log(pD, b) +
                                     power_log(p2I, c) + power_log(p2D, d) + power_log(P0, z));
                    else
                        table.physical_perf += fact[n] * R / ((fact[d] * (fact[c] * (fact[b] * fact[a]))) * fact[z]);

                    // A class with at most one common-tag photon is the all-distinguishable class with the
                    // same single photons and pairs: (b + 1) or (d + 1) of its arrangements fall on one
                    // arrangement of that class, so the class totals are unchanged.
                    if (g2_distinguishable_ && a + c < 2) {
                        // With n = 3, a = 1, b = 1 and z = 1, the class has 6 arrangements, and
                        // its target {0, 2, 0, 0} has 3. Each target arrangement therefore takes
                        // 2R, which is b + 1 = 2 times R.
                        R *= a == 1 ? b + 1 : (c == 1 ? d + 1 : 1);
                        folded[{0, a + b, 0, c + d}] += R;
                    } else if (!g2_distinguishable_ && c == 0 && a + d <= 1) {
                        // With d = 1 the only common-tag photon already sits in a fresh-signal
                        // pair, so the class maps to itself and the factor stays 1.
                        R *= a == 1 ? b + 1 : 1;
                        folded[{0, a + b, 0, d}] += R;
                    } else {
                        table.events.push_back({a, b, c, d});
                        table.probs.push_back(R);
                        table.max_p = std::max(table.max_p, R);
                    }
                }
            }
        }
    }
    // Several classes can add to one key, so these totals can enter `max_p` only once the
    // enumeration is done.
    for (const auto& [key, total] : folded) {
        table.events.push_back({key[0], key[1], key[2], key[3]});
        table.probs.push_back(total);
        table.max_p = std::max(table.max_p, total);
    }
    return table;
}

SimpleSourceIterator Source::create_simple_iterator(const FockState& expected_input, int min_photons_filter) const {
    return SimpleSourceIterator(_compute_iterator_prob_table(expected_input.n(), min_photons_filter), expected_input,
                                additional_distinguishable(), distinguishability_ > 0);
}

SimpleSourceIterator::SimpleSourceIterator(IteratorProbTable table, FockState expected_input,
                                           bool additional_distinguishable, bool signal_distinguishable)
    : events(std::move(table.events)),
      probs(std::move(table.probs)),
      max_p(table.max_p),
      physical_perf(table.physical_perf),
      min_photons_filter(table.min_photons_filter),
      expected_input(std::move(expected_input)),
      additional_distinguishable(additional_distinguishable),
      signal_distinguishable(signal_distinguishable) {}

// The iterator keeps a pointer to this object and reads its table at each step, so the object must
// outlive it.
SimpleSourceIterator::Iterator SimpleSourceIterator::begin() const { return Iterator(this); }

SimpleSourceIterator::Iterator::Iterator(const SimpleSourceIterator* owner) : owner_(owner) {
    const int n = owner->expected_input.n();
    kinds_.assign(static_cast<std::size_t>(n), Common);
    // The largest list: a one-photon state per distinguishable signal and additional photon, and the group.
    event_.first.reserve((owner->signal_distinguishable ? n + 1 : 1) + (owner->additional_distinguishable ? n : 0));
    next_event();
    if (!is_end()) _build_event();
}

bool SimpleSourceIterator::Iterator::is_end() const noexcept {
    return owner_ == nullptr || class_index_ >= owner_->events.size();
}

void SimpleSourceIterator::Iterator::next_event() {
    const auto& owner = *owner_;
    const std::size_t classes = owner.events.size();
    // The threshold is compared with the probability of one arrangement, not with the class total;
    // a class equal to it is kept.
    std::size_t index = class_index_ + 1;  // from "before the first class" (all bits set) to 0
    while (index < classes && owner.probs[index] < owner.prob_threshold) ++index;
    if (index >= classes) {
        class_index_ = classes;
        return;
    }
    class_index_ = index;
    event_.second = owner.probs[index];
    const IteratorEvent& event = owner.events[index];
    // Filling in ascending order of `Kind` gives the first permutation, from which
    // `next_permutation` reaches each distinct arrangement exactly once. Changing the enum values
    // without this order would skip arrangements.
    auto cursor = std::fill_n(kinds_.begin(), event.n_common, Common);
    cursor = std::fill_n(cursor, event.n_distinct, Distinct);
    cursor = std::fill_n(cursor, event.n_pair_common, PairCommon);
    cursor = std::fill_n(cursor, event.n_pair_distinct, PairDistinct);
    std::fill(cursor, kinds_.end(), Nothing);
    // This must equal the number of bytes `_build_event` writes to the common buffer. It depends
    // only on the class, so it holds for all its arrangements.
    n_common_photons_ = owner.additional_distinguishable
                            ? event.n_common + event.n_pair_common
                            : event.n_common + 2 * event.n_pair_common + event.n_pair_distinct;
}

// Moves to the next arrangement but leaves the photon groups of the old one in `event_`; callers
// run `_build_event` afterwards.
void SimpleSourceIterator::Iterator::increment() {
    if (is_end()) return;
    if (!std::next_permutation(kinds_.begin(), kinds_.end())) next_event();
}

SimpleSourceIterator::Iterator& SimpleSourceIterator::Iterator::operator++() {
    if (is_end()) return *this;
    increment();
    if (!is_end()) _build_event();
    return *this;
}

SimpleSourceIterator::Iterator SimpleSourceIterator::Iterator::operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
}

// Builds the groups once, after the last step, and stops early if the events run out.
SimpleSourceIterator::Iterator& SimpleSourceIterator::Iterator::operator+=(unsigned long k) {
    for (unsigned long step = 0; step < k && !is_end(); ++step) increment();
    if (!is_end()) _build_event();
    return *this;
}

void SimpleSourceIterator::Iterator::_build_event() {
    const FockState& input = owner_->expected_input;
    const int m = input.m();
    const bool additional_fresh = owner_->additional_distinguishable;
    auto& groups = event_.first;
    groups.clear();
    CodeBuffer::check_size(static_cast<std::size_t>(n_common_photons_));
    CodeBuffer common(static_cast<std::size_t>(n_common_photons_));
    unsigned char* out = common.data();
    // Emitter i feeds the mode of the input's i-th photon, so `kinds_` and this code are read in
    // parallel.
    const unsigned char* modes = input.code().data();
    for (std::size_t emitter = 0; emitter < kinds_.size(); ++emitter) {
        const unsigned char mode = modes[emitter];
        switch (kinds_[emitter]) {
            case Common:
                *out++ = mode;
                break;
            case Distinct:
                // A photon with a fresh tag shares it with no other, so it forms a one-photon
                // state of its own.
                groups.push_back(single_photon_state(m, mode));
                break;
            case PairCommon:
                *out++ = mode;
                if (additional_fresh)
                    groups.push_back(single_photon_state(m, mode));
                else
                    *out++ = mode;
                break;
            case PairDistinct:
                groups.push_back(single_photon_state(m, mode));
                if (additional_fresh)
                    groups.push_back(single_photon_state(m, mode));
                else
                    *out++ = mode;
                break;
            default:
                break;
        }
    }
    // The common-tag group is appended last even when it has no photon, so the list always holds
    // at least one state on m modes.
    groups.emplace_back(m, std::move(common));
}
