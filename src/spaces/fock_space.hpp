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
    T count(int i, int k) const noexcept { return lookup(i, k); }
    /// The neighbour-step look-up L(i, k), for 0 <= i <= m and -1 <= k < max_n: 0 for k = -1, 1 for i = m (no
    /// modes left), counts(i, k) otherwise. One load: the table carries the k = -1 column and the i = m row.
    T lookup(int i, int k) const noexcept { return steps_[static_cast<std::size_t>(i) * (max_n_ + 1) + (k + 1)]; }
    /// The full position, in natural order within its layer, of the state whose `n` code bytes are `code`
    /// (0 <= n <= max_n): the sum over i = 1..m-1 of L(i, v[i] - 1), v[i] being the photons in modes i..m-1.
    /// O(m + n).
    T position(const unsigned char* code, int n) const noexcept {
        T result = 0;
        int below = 0;  // photons in the modes before i
        for (int i = 1; i < m_; ++i) {
            while (below < n && code[below] < i) ++below;
            if (below == n) break;  // no photon left: the remaining terms are L(i, -1) = 0
            result += lookup(i, n - below - 1);
        }
        return result;
    }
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
    std::vector<T> steps_;  // L(i, k) at row i (0..m), column k + 1 (0..max_n); empty when m or max_n is 0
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
    const auto columns = static_cast<std::size_t>(max_n) + 1;
    const auto at = [&](int i, int k) -> T& { return steps_[static_cast<std::size_t>(i) * columns + (k + 1)]; };
    steps_.assign((static_cast<std::size_t>(m) + 1) * columns, T(0));
    for (int k = 0; k < max_n; ++k) at(m, k) = 1;
    for (int i = 0; i < m; ++i) at(i, 0) = 1;
    if (max_n >= 2) {
        for (int k = 1; k < max_n; ++k) at(m - 1, k) = T(k + 1);
        for (int i = m - 2; i >= 0; --i)
            for (int k = 1; k < max_n; ++k) at(i, k) = _add(at(i + 1, k), at(i, k - 1));
    }
    for (int i = 0; i < m; ++i) total_ = _add(total_, at(i, max_n - 1));
}

/// One state of a layer in working form: v[i] = the number of photons in modes i..m-1, for i = 0..m. So
/// v[0] = n, v[m] = 0, the values never increase and mode i holds v[i] - v[i+1] photons.
class DecreasingValues {
public:
    /// The first state of the layer of `n` photons: n, 0, ..., 0.
    DecreasingValues(int m, int n) : v_(static_cast<std::size_t>(m) + 1, 0) { v_[0] = static_cast<std::uint32_t>(n); }

    std::uint32_t operator[](int i) const noexcept { return v_[static_cast<std::size_t>(i)]; }
    /// The m + 1 values.
    const std::uint32_t* data() const noexcept { return v_.data(); }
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
        State(int m, int n) : values(m, n), index(0), code_(static_cast<std::size_t>(n) + code_slack), fs_(m, n) {
            _bind();
        }
        State(const State& other) : values(other.values), index(other.index), code_(other.code_), fs_(other.fs_) {
            _bind();
        }
        State& operator=(const State& other) {
            if (this != &other) {
                values = other.values;
                index = other.index;
                code_ = other.code_;
                fs_ = other.fs_;
                _bind();
            }
            return *this;
        }
        State(State&&) noexcept = default;  // the code store's bytes move with it, so the view stays valid
        State& operator=(State&&) noexcept = default;

        DecreasingValues values;
        std::size_t index;

        /// The current state as a `FockState`, its code rewritten from `values`; valid until the next call
        /// or the next step of the walk.
        const FockState& getFS() const;
        /// The product over the modes of (photon count)!; std::overflow_error "overflow error in
        /// FockState::prodnfact()" when it is not finite.
        double prodnfact() const;

    private:
        static constexpr std::size_t code_slack = 8;  // `getFS` writes whole 8-byte words

        // A code of more than 8 bytes is viewed in place by `fs_`, so rewriting the store updates the state.
        void _bind() {
            const std::size_t n = code_.size() - code_slack;
            if (n > CodeBuffer::inline_capacity) fs_ = FockState(values.m(), CodeBuffer::view(code_.data(), n));
        }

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

/// The neighbours of one state of a layer in the adjacent layer, one per accepted mode, as `Step`
/// (`AddOnePhotonStep` or `RemoveOnePhotonStep`) finds them: each yields the mode that changed and the
/// full position of the neighbour. Refers to the space's count table, its filling and the state's values
/// without owning them; those, and the range itself, must outlive the iterators.
template <typename Step>
class NeighbourStates {
public:
    struct Sentinel {};

    class Iterator {
    public:
        /// At the first accepted neighbour of the state at full position `index`.
        Iterator(const NeighbourStates& owner, std::size_t index)
            : index(index), mode(0), m(owner.values.m()), owner(&owner) {
            Step::first(*this);
        }
        /// To the next accepted neighbour; `mode` = m once exhausted.
        Iterator& operator++() noexcept {
            Step::next(*this);
            return *this;
        }
        const Iterator& operator*() const noexcept { return *this; }
        friend bool operator!=(const Iterator& it, Sentinel) noexcept { return it.mode < it.m; }
        friend bool operator==(const Iterator& it, Sentinel) noexcept { return it.mode >= it.m; }

        std::size_t index;  // full position of the neighbour in the adjacent layer
        int mode;           // the mode that changed; m once exhausted
        int m;
        const NeighbourStates* owner;
    };

    NeighbourStates(const FSILookups_t<unsigned long>& lookups, const FockSpaceFilling* filling,
                    const DecreasingValues& values, std::size_t index) noexcept
        : lookups(lookups), filling(filling), values(values), index(index) {}

    Iterator begin() const { return Iterator(*this, index); }
    Sentinel end() const noexcept { return {}; }

    const FSILookups_t<unsigned long>& lookups;
    const FockSpaceFilling* filling;
    const DecreasingValues& values;
    std::size_t index;
};

/// One photon more, for a state of layer n < max_n (a top-layer state has none): mode 0 keeps the state's
/// position, and moving the added photon from mode j - 1 to mode j adds L(j + 1, v[j]). With a filling,
/// modes whose neighbour is rejected in layer n + 1 are skipped. One look-up and one addition per mode.
struct AddOnePhotonStep {
    template <typename Iterator>
    static void first(Iterator& it) noexcept {
        if (it.owner->values[0] >= static_cast<std::uint32_t>(it.owner->lookups.max_n()))
            it.mode = it.m;  // no layer above the top one
        else
            _skip_rejected(it);
    }
    template <typename Iterator>
    static void next(Iterator& it) noexcept {
        _step(it);
        _skip_rejected(it);
    }
    template <typename Iterator>
    static void _step(Iterator& it) noexcept {
        if (++it.mode < it.m)
            it.index += it.owner->lookups.lookup(it.mode + 1, static_cast<int>(it.owner->values[it.mode]));
    }
    template <typename Iterator>
    static void _skip_rejected(Iterator& it) noexcept {
        if (!it.owner->filling) return;
        const std::vector<bool>& bits = it.owner->filling->layers[it.owner->values[0] + 1].bits;
        while (it.mode < it.m && !bits[it.index]) _step(it);
    }
};

/// One photon less, for a state of layer n (the vacuum has none): mode 0 keeps the state's position, and
/// moving the removed photon from mode j - 1 to mode j subtracts L(j + 1, v[j] - 1); only occupied modes
/// are produced, and the walk ends at the first mode after which no photon is left. With a filling,
/// modes whose neighbour is rejected in layer n - 1 are skipped.
struct RemoveOnePhotonStep {
    template <typename Iterator>
    static void first(Iterator& it) noexcept {
        if (it.owner->values[0] == 0)
            it.mode = it.m;
        else if (!_accepted(it))
            next(it);
    }
    template <typename Iterator>
    static void next(Iterator& it) noexcept {
        const DecreasingValues& v = it.owner->values;
        while (++it.mode < it.m) {
            if (v[it.mode] == 0) break;  // no later mode holds a photon
            it.index -= it.owner->lookups.lookup(it.mode + 1, static_cast<int>(v[it.mode]) - 1);
            if (_accepted(it)) return;
        }
        it.mode = it.m;
    }
    template <typename Iterator>
    static bool _accepted(const Iterator& it) noexcept {
        const DecreasingValues& v = it.owner->values;
        if (v[it.mode] <= v[it.mode + 1]) return false;  // the mode holds no photon
        return !it.owner->filling || it.owner->filling->layers[v[0] - 1].bits[it.index];
    }
};

/// The states with one photon more than a given state, in mode order.
using NPhotonAndOneStates = NeighbourStates<AddOnePhotonStep>;
/// The states with one photon less than a given state, in mode order.
using NPhotonMinusOneStates = NeighbourStates<RemoveOnePhotonStep>;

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
