#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "states/fock_state.hpp"

/// One event class of the iterator: the numbers of emitters delivering one common-tag photon, one
/// distinguishable photon, a pair with a common-tag signal, and a pair with a distinguishable signal;
/// the other emitters deliver nothing.
struct IteratorEvent {
    int n_common = 0;
    int n_distinct = 0;
    int n_pair_common = 0;
    int n_pair_distinct = 0;
    bool operator==(const IteratorEvent&) const = default;
};

/// The result of `Source::_compute_iterator_prob_table`.
struct IteratorProbTable {
    /// Event classes in table order: the classes kept as they are, then the folded ones in key order.
    std::vector<IteratorEvent> events;
    /// The probability of one arrangement of each class over the emitters.
    std::vector<double> probs;
    /// The largest value in `probs`, 0 when there is none.
    double max_p = 0;
    /// The total probability of the classes that pass the filter: that of at least `min_photons_filter` photons.
    double physical_perf = 0;
    int min_photons_filter = 0;
};

/// Walks the inputs that a `Source` delivers for one expected input, one event at a time, without
/// building the input distribution: each event is the list of plain states of its groups of mutually
/// indistinguishable photons (one one-photon state per distinguishable photon, then the state of the
/// common-tag photons, the vacuum included) with its probability. Every arrangement of a class's
/// outcomes over the emitters is one event; classes below `prob_threshold` are skipped. Made by
/// `Source::create_simple_iterator`. Several walks may run at once while nobody writes `prob_threshold`.
class SimpleSourceIterator {
public:
    /// The end marker of a walk.
    struct Sentinel {};

    /// A walk: the current class, the arrangement of its outcome kinds over the emitters (one int per
    /// emitter, 0..4 as in the kind table: common, distinct, pair with common signal, pair with
    /// distinguishable signal, nothing) and the event built for it. Valid while its iterator object lives.
    class Iterator {
    public:
        using value_type = std::pair<std::vector<FockState>, double>;
        using difference_type = std::ptrdiff_t;

        Iterator() = default;
        explicit Iterator(const SimpleSourceIterator* owner);

        const value_type& operator*() const noexcept { return event_; }
        const value_type* operator->() const noexcept { return &event_; }
        /// The next arrangement of the class (lexicographic order of the kind vector), or the first one of
        /// the next class at or above the owner's current `prob_threshold`; builds its event.
        Iterator& operator++();
        Iterator operator++(int);
        /// `k` steps of `operator++`, building only the event reached at the end.
        Iterator& operator+=(unsigned long k);

        /// True once every class has been walked.
        bool is_end() const noexcept;
        bool operator==(const Sentinel&) const noexcept { return is_end(); }
        bool operator!=(const Sentinel&) const noexcept { return !is_end(); }
        /// Same class and same arrangement (the built events are not compared).
        bool operator==(const Iterator& other) const noexcept {
            return class_index_ == other.class_index_ && kinds_ == other.kinds_;
        }

        /// Moves to the next class at or above the floor and loads its first arrangement (no event built).
        void next_event();
        /// Advances as `operator++` does, without building the event.
        void increment();

    private:
        void _build_event();

        const SimpleSourceIterator* owner_ = nullptr;
        std::size_t class_index_ = static_cast<std::size_t>(-1);
        int n_common_photons_ = 0;
        std::vector<int> kinds_;
        value_type event_;
    };

    SimpleSourceIterator(IteratorProbTable table, FockState expected_input, bool additional_distinguishable,
                         bool signal_distinguishable);

    /// A walk on the first event of the first class at or above `prob_threshold` (the end when none).
    Iterator begin() const;
    Sentinel end() const noexcept { return {}; }

    std::vector<IteratorEvent> events;
    std::vector<double> probs;
    double max_p = 0;
    double physical_perf = 0;
    int min_photons_filter = 0;
    FockState expected_input;
    /// Whether an additional photon carries a fresh tag; chooses the layout of the events.
    bool additional_distinguishable = false;
    /// Whether some signal photons are distinguishable.
    bool signal_distinguishable = false;
    /// Probability floor of a walk, read at every change of class; 0 at creation.
    double prob_threshold = 0;
};
