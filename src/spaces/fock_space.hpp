#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "spaces/fock_space_filling.hpp"
#include "states/fock_state.hpp"

/// The binomial count table of a Fock space of `m` modes and 0 to `max_n` photons: counts(i, k) =
/// C(k + m - i, k), the number of states of at most k photons over the modes i..m-1, for i < m and k <
/// max_n, and `total` = C(m + max_n, m) - 1. Every count and neighbour position of the space is a look-up
/// in it. Construction throws std::overflow_error "Type {} (m={} max_n={}): cannot compute {} + {}" at
/// the first sum that wraps around in `T`.
template <typename T>
class FSILookups_t {
public:
    FSILookups_t(int m, int max_n);

    int m() const noexcept { return m_; }
    int max_n() const noexcept { return max_n_; }
    /// The number of states with 1 to max_n photons; 0 when m or max_n is 0.
    T total() const noexcept { return total_; }
    /// counts(i, k), for 0 <= i < m and 0 <= k < max_n.
    T count(int i, int k) const noexcept { return counts_[static_cast<std::size_t>(i) * max_n_ + k]; }
    /// The neighbour-step look-up L(i, k): 0 for k = -1, 1 for i = m (no modes left), counts(i, k) otherwise.
    T lookup(int i, int k) const noexcept { return k < 0 ? T(0) : i == m_ ? T(1) : count(i, k); }
    /// C(n + m - 1, n), the number of states of exactly n photons, for 0 <= n <= max_n; 0 outside.
    T full_count(int n) const noexcept {
        if (n < 0 || n > max_n_) return 0;
        if (n == 0) return 1;
        if (n == max_n_) return total_ - count(0, max_n_ - 1) + 1;
        return m_ == 1 ? T(1) : count(1, n);
    }

protected:
    int m_;
    int max_n_;
    std::vector<T> counts_;  // m rows of max_n entries
    T total_;

private:
    T _add(T a, T b) const {
        const T sum = a + b;
        if (sum < a)
            throw std::overflow_error(fmt::format("Type {} (m={} max_n={}): cannot compute {} + {}", typeid(T).name(),
                                                  m_, max_n_, a, b));
        return sum;
    }
};

template <typename T>
FSILookups_t<T>::FSILookups_t(int m, int max_n) : m_(m), max_n_(max_n), total_(0) {
    if (m <= 0 || max_n <= 0) return;
    const auto columns = static_cast<std::size_t>(max_n);
    counts_.assign(static_cast<std::size_t>(m) * columns, T(0));
    for (int i = 0; i < m; ++i) counts_[i * columns] = 1;
    if (max_n >= 2) {
        for (int k = 1; k < max_n; ++k) counts_[(m - 1) * columns + k] = T(k + 1);
        for (int i = m - 2; i >= 0; --i)
            for (int k = 1; k < max_n; ++k)
                counts_[i * columns + k] = _add(counts_[(i + 1) * columns + k], counts_[i * columns + k - 1]);
    }
    for (int i = 0; i < m; ++i) total_ = _add(total_, counts_[i * columns + columns - 1]);
}

/// One state of a layer in working form: v[i] = the number of photons in modes i..m-1, for i = 0..m. So
/// v[0] = n, v[m] = 0, the values never increase and mode i holds v[i] - v[i+1] photons.
class DecreasingValues {
public:
    /// The first state of the layer of `n` photons: n, 0, ..., 0.
    DecreasingValues(int m, int n) : v_(static_cast<std::size_t>(m) + 1, 0) { v_[0] = static_cast<std::uint32_t>(n); }

    std::uint32_t operator[](int i) const noexcept { return v_[static_cast<std::size_t>(i)]; }
    int m() const noexcept { return static_cast<int>(v_.size()) - 1; }

    /// Steps to the next state in natural order: the largest j in 1..m-1 with v[j] < v[j-1] gains one and
    /// the later values drop to 0. False, unchanged, after the last state.
    bool next() noexcept {
        for (int j = m() - 1; j >= 1; --j) {
            if (v_[j] < v_[j - 1]) {
                ++v_[j];
                std::fill(v_.begin() + j + 1, v_.end() - 1, 0u);
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::uint32_t> v_;
};

/// One layer of a `FockSpace`: the states of `n` photons over `m` modes, walked in natural order by its
/// `Iterator`, skipping the states that `filter` (null without a filling) rejects.
struct NPhotonStates {
    const N_Filling* filter;
    int m;
    int n;

    /// The current state of a walk: its values and its full position in the layer (filtered states counted).
    class State {
    public:
        /// The first state of the layer; the limits of `FockState(m, n)` apply.
        State(int m, int n) : values(m, n), index(0), code_(static_cast<std::size_t>(n)), fs_(m, n) {}

        DecreasingValues values;
        std::size_t index;

        /// The current state as a `FockState`, its code rewritten from `values`; valid until the next call
        /// or the next step of the walk.
        const FockState& getFS() const;
        /// The product over the modes of (photon count)!; std::overflow_error "overflow error in
        /// FockState::prodnfact()" when it is not finite.
        double prodnfact() const;

    private:
        mutable std::vector<unsigned char> code_;
        mutable FockState fs_;
    };

    /// A layer walk: loop while `valid`, reading `state`. Allocates only at its start.
    class Iterator {
    public:
        /// At the first accepted state of the layer.
        explicit Iterator(const NPhotonStates& layer) : filter(layer.filter), state(layer.m, layer.n), valid(true) {
            if (filter && !filter->bits[0]) ++*this;
        }
        /// To the next accepted state; `valid` turns false after the last one.
        Iterator& operator++() noexcept {
            do {
                ++state.index;
                valid = valid && state.values.next();
            } while (valid && filter && !filter->bits[state.index]);
            return *this;
        }

        const N_Filling* filter;
        State state;
        bool valid;
    };
};

namespace details {

/// The states with one photon more than a state of layer n < max_n: for each accepted mode, the mode that
/// gains the photon and the full position of the result in layer n + 1. One look-up and one addition per
/// mode. Refers to the space, its filling and the state's values without owning them.
class NPhotonAndOneStates {
public:
    struct Sentinel {};

    class Iterator {
    public:
        /// At the first accepted neighbour of the state at full position `index`.
        Iterator(const NPhotonAndOneStates& owner, std::size_t index)
            : index(index), mode(0), m(owner.values.m()), owner(&owner) {
            if (owner.values[0] >= static_cast<std::uint32_t>(owner.lookups.max_n()))
                mode = m;  // no layer above the top one
            else
                _skip_rejected();
        }
        Iterator& operator++() noexcept {
            _step();
            _skip_rejected();
            return *this;
        }
        const Iterator& operator*() const noexcept { return *this; }
        friend bool operator!=(const Iterator& it, Sentinel) noexcept { return it.mode < it.m; }
        friend bool operator==(const Iterator& it, Sentinel) noexcept { return it.mode >= it.m; }

        std::size_t index;  // full position in layer n + 1
        int mode;           // the mode that gained the photon; m once exhausted
        int m;
        const NPhotonAndOneStates* owner;

    private:
        void _step() noexcept {
            if (++mode < m) index += owner->lookups.lookup(mode + 1, static_cast<int>(owner->values[mode]));
        }
        void _skip_rejected() noexcept {
            if (!owner->filling) return;
            const std::vector<bool>& bits = owner->filling->layers[owner->values[0] + 1].bits;
            while (mode < m && !bits[index]) _step();
        }
    };

    NPhotonAndOneStates(const FSILookups_t<unsigned long>& lookups, const FockSpaceFilling* filling,
                        const DecreasingValues& values, std::size_t index) noexcept
        : lookups(lookups), filling(filling), values(values), index(index) {}

    Iterator begin() const { return Iterator(*this, index); }
    Sentinel end() const noexcept { return {}; }

    const FSILookups_t<unsigned long>& lookups;
    const FockSpaceFilling* filling;
    const DecreasingValues& values;
    std::size_t index;
};

/// The states with one photon less than a state of layer n: for each occupied, accepted mode, the mode
/// that loses the photon and the full position of the result in layer n - 1.
class NPhotonMinusOneStates {
public:
    struct Sentinel {};

    class Iterator {
    public:
        /// At the first accepted neighbour of the state at full position `index`.
        Iterator(const NPhotonMinusOneStates& owner, std::size_t index)
            : index(index), mode(0), m(owner.values.m()), owner(&owner) {
            if (owner.values[0] == 0)
                mode = m;  // the vacuum has no photon to lose
            else if (!_accepted())
                _next();
        }
        Iterator& operator++() noexcept {
            _next();
            return *this;
        }
        const Iterator& operator*() const noexcept { return *this; }
        friend bool operator!=(const Iterator& it, Sentinel) noexcept { return it.mode < it.m; }
        friend bool operator==(const Iterator& it, Sentinel) noexcept { return it.mode >= it.m; }

        std::size_t index;  // full position in layer n - 1
        int mode;           // the mode that lost the photon; m once exhausted
        int m;
        const NPhotonMinusOneStates* owner;

    private:
        bool _accepted() const noexcept {
            const DecreasingValues& v = owner->values;
            if (v[mode] <= v[mode + 1]) return false;  // the mode holds no photon
            return !owner->filling || owner->filling->layers[v[0] - 1].bits[index];
        }
        void _next() noexcept {
            const DecreasingValues& v = owner->values;
            while (++mode < m) {
                if (v[mode] == 0) break;  // no later mode holds a photon
                index -= owner->lookups.lookup(mode + 1, static_cast<int>(v[mode]) - 1);
                if (_accepted()) return;
            }
            mode = m;
        }
    };

    NPhotonMinusOneStates(const FSILookups_t<unsigned long>& lookups, const FockSpaceFilling* filling,
                          const DecreasingValues& values, std::size_t index) noexcept
        : lookups(lookups), filling(filling), values(values), index(index) {}

    Iterator begin() const { return Iterator(*this, index); }
    Sentinel end() const noexcept { return {}; }

    const FSILookups_t<unsigned long>& lookups;
    const FockSpaceFilling* filling;
    const DecreasingValues& values;
    std::size_t index;
};

}  // namespace details

/// An index of every Fock state of 0 to `max_n` photons over `m` modes, layer by photon count, in natural
/// order within a layer, without storing the states. With a predicate on the top layer, each layer keeps
/// only the states that can still grow into an accepted top-layer state (`FockSpaceFilling`). Counts and
/// neighbour positions are table look-ups; the walks and neighbour ranges use full positions (filtered
/// states counted), `get_index` and `get_count` count accepted states only. Read-only once built.
class FockSpace : public FSILookups_t<unsigned long> {
public:
    /// std::invalid_argument "Invalid FockSpace parameters (m={} max_n={})" for m < 0, max_n < 0, or m = 0
    /// with max_n > 0, before anything is built; then the count table (overflow error), then the filling
    /// when `predicate` is not empty (its errors propagate).
    FockSpace(int m, int max_n, std::function<bool(const FockState&)> predicate = {});
    FockSpace(FockSpace&&) noexcept;
    FockSpace& operator=(FockSpace&&) noexcept;
    ~FockSpace();

    /// C(n + m - 1, n), the filter ignored; 0 for n outside 0..max_n.
    unsigned long get_full_count(int n) const noexcept { return full_count(n); }
    /// The number of accepted states of layer n (all of them without a filling); 0 outside 0..max_n.
    unsigned long get_count(int n) const noexcept;
    /// The layer of n photons, with its filter; std::invalid_argument "Invalid FockSpace photon count
    /// (max_n={} {})" for n outside 0..max_n.
    NPhotonStates FockStates(int n) const;
    /// The neighbours with one photon more of the walk state `s` (empty for a top-layer state).
    details::NPhotonAndOneStates AddOnePhoton(const NPhotonStates::State& s) const noexcept {
        return {*this, filling_.get(), s.values, s.index};
    }
    /// The neighbours with one photon less of the walk state `s`.
    details::NPhotonMinusOneStates RemoveOnePhoton(const NPhotonStates::State& s) const noexcept {
        return {*this, filling_.get(), s.values, s.index};
    }
    /// The position of `s` among the accepted states of its layer, or none when the filter rejects it.
    /// std::invalid_argument "Invalid FockSpace mode count (m={} {})" for another mode count and
    /// "Invalid FockSpace photon count (max_n={} {})" for more than max_n photons. O(m + n), plus a count
    /// of the set bits before the state's position when filtered.
    std::optional<std::size_t> get_index(const FockState& s) const;
    /// The filling, or null without a predicate.
    const FockSpaceFilling* filling() const noexcept { return filling_.get(); }

private:
    std::unique_ptr<FockSpaceFilling> filling_;
};
