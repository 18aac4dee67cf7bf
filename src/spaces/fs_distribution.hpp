#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "spaces/fs_weight_map.hpp"
#include "states/fock_state.hpp"

class FockSpaceFunction;

/// A probability distribution over plain Fock states of one mode count. Built once by a checking
/// constructor (consistent mode counts, no NaN or +inf, every probability above the threshold, sum 1 up to
/// rounding), then only read, except by `trim`, `trim_relative` and the moving conversion.
class FockSpaceDistribution {
public:
    using Map = FsWeightMap;
    using const_iterator = Map::const_iterator;

    /// The state alone, with probability 1.0.
    explicit FockSpaceDistribution(FockState state);
    /// Takes the map over. Unless `skip_check`, refuses mixed mode counts (std::invalid_argument
    /// "Number of modes is not consistent") and NaN or +inf probabilities (std::invalid_argument
    /// "Probability of {} is not a number" / "... is infinite"), then applies `trim(threshold)`; with
    /// `skip_check` the map is kept as it is. Finite probabilities of any scale normalise (`WeightSum`).
    FockSpaceDistribution(Map map, bool skip_check, double threshold);
    /// Pairs the states of `fsa`, in natural order, with `probs` by position and keeps those above
    /// `threshold`, renormalised. std::invalid_argument "Number of states is not consistent with number
    /// of probabilities" for a length mismatch, std::invalid_argument for a NaN or +inf probability,
    /// std::runtime_error "Unable to normalize an object with only null components" when nothing is kept.
    FockSpaceDistribution(const FsArray& fsa, const std::vector<double>& probs, double threshold);

    /// Returns the distribution; throws std::invalid_argument "Number of modes is not consistent" when
    /// it is not empty and `state` has another mode count.
    const FockSpaceDistribution& check_m(const FockState& state) const;
    FockSpaceDistribution& check_m(const FockState& state);
    /// Mode count of the first entry; empty for an empty distribution.
    std::optional<int> get_m() const noexcept { return FsWeights::mode_count(map_); }

    /// Probability of `state`, 0.0 when absent; inserts nothing.
    double get(const FockState& state) const { return FsWeights::get(map_, state); }
    double operator[](const FockState& state) const { return get(state); }
    bool contains(const FockState& state) const { return map_.find(state) != map_.end(); }
    std::size_t size() const noexcept { return map_.size(); }
    const_iterator begin() const noexcept { return map_.begin(); }
    const_iterator end() const noexcept { return map_.end(); }
    /// The entries, read-only.
    const Map& map() const noexcept { return map_; }
    void reserve(std::size_t count) { map_.reserve(count); }

    /// Erases every entry of probability <= `threshold` and renormalises the rest. Throws
    /// std::runtime_error "Unable to normalize an empty distribution", changing nothing, when no entry
    /// lies above `threshold`.
    void trim(double threshold);
    /// `trim` at `relative_threshold` times the largest probability; the same error, changing
    /// nothing, when that cut is not below the largest probability.
    void trim_relative(double relative_threshold);

    /// A function holding a copy of the entries.
    FockSpaceFunction toFockSpaceFunction() const&;
    /// A function that takes the entries over; this distribution is left empty.
    FockSpaceFunction toFockSpaceFunction() &&;

    /// The k-fold tensor power (k = 0: the empty state with probability 1.0). Refused before anything is
    /// built when the states' power breaks the rules of `FockState::pow` (its errors) or its entries
    /// cannot fit in memory (`Memory::TooLarge`, a std::bad_alloc).
    FockSpaceDistribution pow(std::size_t k) const;

    /// `count` independent draws, each state with its probability (the 0-photon states left out
    /// unless `keep_vacuum`), from the calling thread's `RNG::rng`. Throws std::runtime_error
    /// "Unable to sample from empty distribution" when no state takes part or all those that do hold 0;
    /// std::invalid_argument for a NaN, negative or infinite probability (`sampling_distribution`).
    /// O(size + count log size).
    std::vector<FockState> sample(std::size_t count, bool keep_vacuum) const;

private:
    friend class FockSpaceFunction;
    struct Validated {};

    /// Throws what the checking constructor throws for `map` and `threshold`, without changing it; its
    /// passes poll `poll`.
    static void _validate(const Map& map, double threshold, InterruptSignalHandler::Poll poll = {});
    /// Takes over a map that passed `_validate` and trims it, polling `poll`.
    FockSpaceDistribution(Validated, Map&& map, double threshold, InterruptSignalHandler::Poll poll = {});
    /// Erases the entries <= `threshold` and divides the rest by their sum; at least one must stay. Its
    /// passes poll `poll`: an interruption leaves the map part-trimmed, for the caller to drop.
    void _erase_and_renormalize(double threshold, InterruptSignalHandler::Poll poll = {});

    Map map_;
};

/// Exact equality ignoring entries of probability 0.0.
inline bool operator==(const FockSpaceDistribution& a, const FockSpaceDistribution& b) {
    return FsWeights::equal(a.map(), b.map());
}

/// Every state with each mode count capped at `photon_threshold`, probabilities of coinciding states
/// summed, renormalised. std::invalid_argument "detections must be positive" for a cap <= 0 (from the
/// first entry); std::runtime_error "Unable to normalize an empty distribution" for an empty `fsd`.
FockSpaceDistribution photon_threshold_simplification(const FockSpaceDistribution& fsd, int photon_threshold);

/// Every state with consecutive groups of `group_size` modes summed into one mode (the last group
/// shorter when `group_size` does not divide m), coinciding states summed. std::invalid_argument
/// "group_size must be positive" for a size <= 0; std::bad_optional_access for an empty `fsd`.
FockSpaceDistribution group_modes_simplification(const FockSpaceDistribution& fsd, int group_size);

/// "{", then "\n\t<state>: <probability>" per entry in iteration order, then "\n}".
template <>
struct fmt::formatter<FockSpaceDistribution> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }
    template <typename FormatContext>
    auto format(const FockSpaceDistribution& fsd, FormatContext& ctx) const -> decltype(ctx.out()) {
        return FsWeights::format_to(ctx.out(), fsd.map());
    }
};
