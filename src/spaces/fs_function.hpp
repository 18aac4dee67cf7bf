#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "spaces/fs_distribution.hpp"
#include "spaces/fs_weight_map.hpp"
#include "states/fock_state.hpp"

/// Signed real weights over plain Fock states: the editable counterpart of `FockSpaceDistribution`.
/// Any weight is stored (negative, zero, NaN); only the checking constructors compare mode counts,
/// and nothing is normalised unless asked.
class FockSpaceFunction {
public:
    using Map = FsWeightMap;
    using const_iterator = Map::const_iterator;

    FockSpaceFunction() = default;
    /// One entry, zero weight included.
    FockSpaceFunction(FockState state, double weight);
    /// Takes the map over; unless `skip_check`, throws std::invalid_argument "Number of modes is not
    /// consistent" when its states have different mode counts.
    FockSpaceFunction(Map map, bool skip_check);
    /// Pairs the states of `fsa`, in natural order, with `values` by position and stores those whose
    /// magnitude exceeds `threshold` (a negative threshold stores every value but NaN). Throws
    /// std::invalid_argument "Number of states is not consistent with number of probabilities".
    FockSpaceFunction(const FsArray& fsa, const std::vector<double>& values, double threshold);

    /// Returns the function; throws std::invalid_argument "Number of modes is not consistent" when it
    /// is not empty and `state` has another mode count.
    const FockSpaceFunction& check_m(const FockState& state) const;
    FockSpaceFunction& check_m(const FockState& state);
    std::optional<int> get_m() const noexcept { return FsWeights::mode_count(map_); }

    /// Weight of `state`, 0.0 when absent; inserts nothing.
    double get(const FockState& state) const { return FsWeights::get(map_, state); }
    /// Whether `state` has an entry (an entry of 0.0 counts).
    bool contains(const FockState& state) const { return map_.find(state) != map_.end(); }
    std::size_t size() const noexcept { return map_.size(); }
    const_iterator begin() const noexcept { return map_.begin(); }
    const_iterator end() const noexcept { return map_.end(); }
    const Map& map() const noexcept { return map_; }

    /// Reference to the weight of `state`, inserted with 0.0 when absent.
    double& operator[](const FockState& state) { return map_[state]; }
    double& operator[](FockState&& state) { return map_[std::move(state)]; }
    /// Stores `weight` for `state` (NaN included). A weight of exactly 0.0 stores nothing and erases
    /// an existing entry, so that reading the state afterwards gives the 0.0 just set.
    void set(const FockState& state, double weight);
    /// Removes the entry of `state`; returns 1 when there was one, else 0.
    std::size_t erase(const FockState& state) { return map_.erase(state); }
    void clear() noexcept { map_.clear(); }
    void reserve(std::size_t count) { map_.reserve(count); }

    /// Sum of the signed weights, in iteration order. The passes over the entries of this and of `normalize`,
    /// `divide` and the moving `toFSD` poll `poll` as they go (an interruption leaves the weights part-done).
    double weight(InterruptSignalHandler::Poll poll = {}) const;
    /// Divides every weight by their sum when that sum exceeds 1e-16; otherwise changes nothing. Finite weights
    /// whose plain sum overflows are scaled down by a power of two first (`WeightSum`).
    void normalize(InterruptSignalHandler::Poll poll = {});
    /// Divides every weight by `divisor` (as `/=`).
    void divide(double divisor, InterruptSignalHandler::Poll poll = {});
    /// Erases every entry whose weight has a magnitude <= `threshold`; no renormalisation.
    void trim(double threshold);

    /// `FockSpaceDistribution(copy of the entries, false, threshold)`: mode check, NaN refused, weights
    /// <= `threshold` dropped, the rest renormalised; "Unable to normalize an empty distribution"
    /// when nothing is left.
    FockSpaceDistribution toFSD(double threshold) const&;
    /// The same, taking the entries over. Every check runs before anything moves: a failing
    /// conversion leaves the function intact, a successful one (or one interrupted after the checks)
    /// leaves it empty.
    FockSpaceDistribution toFSD(double threshold, InterruptSignalHandler::Poll poll = {}) &&;

    /// Adds (subtracts) each weight of `other` to the weight of its state, inserting missing states;
    /// mode counts are not compared.
    FockSpaceFunction& operator+=(const FockSpaceFunction& other);
    FockSpaceFunction& operator-=(const FockSpaceFunction& other);
    FockSpaceFunction& operator*=(double factor) noexcept;
    FockSpaceFunction& operator/=(double divisor) noexcept;
    /// Every weight negated (0.0 becomes -0.0).
    FockSpaceFunction operator-() const&;
    FockSpaceFunction operator-() &&;

    /// The k-fold tensor power (k = 0: the empty function). Refused before anything is built as the
    /// distribution's power is; entries of NaN weight take no part.
    FockSpaceFunction pow(std::size_t k) const;

private:
    Map map_;
};

FockSpaceFunction operator+(FockSpaceFunction a, const FockSpaceFunction& b);
FockSpaceFunction operator-(FockSpaceFunction a, const FockSpaceFunction& b);
FockSpaceFunction operator*(FockSpaceFunction f, double x);
FockSpaceFunction operator*(double x, FockSpaceFunction f);
FockSpaceFunction operator/(FockSpaceFunction f, double x);

/// Exact equality ignoring entries of weight 0.0 (and -0.0), between functions and distributions in
/// any combination; `!=` is its negation.
inline bool operator==(const FockSpaceFunction& a, const FockSpaceFunction& b) {
    return FsWeights::equal(a.map(), b.map());
}
inline bool operator==(const FockSpaceFunction& a, const FockSpaceDistribution& b) {
    return FsWeights::equal(a.map(), b.map());
}
inline bool operator==(const FockSpaceDistribution& a, const FockSpaceFunction& b) {
    return FsWeights::equal(a.map(), b.map());
}

/// "{", then "\n\t<state>: <weight>" per entry in iteration order, then "\n}".
template <>
struct fmt::formatter<FockSpaceFunction> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }
    template <typename FormatContext>
    auto format(const FockSpaceFunction& fsf, FormatContext& ctx) const -> decltype(ctx.out()) {
        return FsWeights::format_to(ctx.out(), fsf.map());
    }
};
