#include "spaces/fs_products.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/memory_budget.hpp"
#include "spaces/footprint.hpp"
#include "spaces/product_size.hpp"

namespace {

// The checks that refuse, before anything is built, a product whose result cannot be held. The count of
// entries comes from the operands: the pairs or branches that pass the threshold (counted exactly when a
// cheaper bound leaves it in doubt), and for merges at most the states that the photon totals allow.

/// A key of more than this many bytes cannot be built: the early exit of the checks assumes it.
constexpr double kLargestKeyBytes = CodeBuffer::max_size + 32;

/// Whether `pairs` results are too few for any check: even of the largest keys they stay unchecked.
bool surely_small(double results) {
    return results * (Footprint::entry_bytes<FsWeightMap>() + kLargestKeyBytes) <= Memory::kUncheckedBytes;
}

/// The summary of the keys of `map` that take part in a product (all, or those whose weight is not NaN
/// when a NaN weight is cut), the photon counts that occur among them and their weights' sum.
struct FactorKeys {
    Footprint::Keys keys;
    ProductSize::PhotonCounts photon_counts;
    double weight_sum = 0;  // of the magnitudes
    std::vector<ProductSize::Item> items() const;
    const FsWeightMap* map = nullptr;
};

FactorKeys factor_keys(const FsWeightMap& map, bool nan_cut) {
    FactorKeys factor;
    factor.map = &map;
    for (const auto& [state, weight] : map) {
        if (nan_cut && std::isnan(weight)) continue;
        factor.keys.add(state);
        factor.photon_counts.set(std::min<std::size_t>(static_cast<std::size_t>(state.n()), 8191));
        factor.weight_sum += std::abs(weight);
    }
    return factor;
}

std::vector<ProductSize::Item> FactorKeys::items() const {
    std::vector<ProductSize::Item> items;
    items.reserve(map->size());
    for (const auto& [state, weight] : *map) items.push_back({std::abs(weight), 1, static_cast<double>(state.n())});
    return items;
}

/// The bytes of a result of `entries` entries whose keys `keys` summarises, filled into a map that reserved
/// room for `reservation` entries first.
double result_bytes(double entries, Footprint::Keys keys, double reservation) {
    keys.count = entries;
    return Footprint::filled_map_bytes<FsWeightMap>(keys, reservation);
}

/// Refuses a product that keeps up to `keys.count` entries (fewer: those that pass a positive `threshold`,
/// counted by `count_kept(limit)` when the bound `weight_bound` / threshold leaves it in doubt; at most
/// `distinct` different ones) in a map that reserved room for `reservation`, when they cannot be held. `what`
/// names the product in the message.
template <typename CountKept>
void require_product(Footprint::Keys keys, double reservation, double threshold, double weight_bound,
                     double distinct, const std::string& what, CountKept count_kept) {
    double kept = std::min(keys.count, distinct);
    const auto bytes_of = [&](double entries) { return result_bytes(entries, keys, reservation); };
    if (const auto tally = ProductSize::kept_at_most(kept, threshold, weight_bound,
                                                     Footprint::entry_bytes<FsWeightMap>(), bytes_of, count_kept))
        if (tally->terms > 0) keys.mean_photons = tally->photons / tally->terms;
    const double bytes = result_bytes(kept, keys, reservation);
    Memory::require(bytes, [&](double room) { return Memory::too_large(what, kept, "entries", bytes, room); });
}

/// Refuses a pair product of `a` and `b`, filled into a map that reserved room for `reservation` entries, whose
/// result cannot be held.
void check_pair_product(const FsWeightMap& a, const FsWeightMap& b, std::optional<double> threshold, bool merge,
                        std::size_t reservation) {
    if (surely_small(static_cast<double>(a.size()) * static_cast<double>(b.size()))) return;
    const FactorKeys left = factor_keys(a, threshold.has_value()), right = factor_keys(b, threshold.has_value());
    const double distinct =
        merge ? ProductSize::states_with_photons(FsWeights::mode_count(a).value_or(0),
                                                 ProductSize::totals({left.photon_counts, right.photon_counts}))
              : HUGE_VAL;
    const std::string what =
        fmt::format("{} product of {} and {} entries", merge ? "Merge" : "Tensor", a.size(), b.size());
    require_product(Footprint::product(left.keys, right.keys), static_cast<double>(reservation),
                    threshold.value_or(0.0), left.weight_sum * right.weight_sum, distinct, what, [&](double) {
                        return ProductSize::kept_pairs(left.items(), right.items(), *threshold);
                    });
}

/// Refuses a list product (tensor, or merge over `merge_modes` modes) whose result cannot be held.
template <typename Factors>
void check_list_product(const Factors& factors, double threshold, std::optional<int> merge_modes) {
    if (factors.size() < 2) return;
    double branches = 1;
    for (const auto& factor : factors) branches *= static_cast<double>(Pruning::unwrap(factor).size());
    if (surely_small(branches)) return;
    std::vector<FactorKeys> keys;
    keys.reserve(factors.size());
    Footprint::Keys product;
    product.count = 1;
    double weight_bound = 1;
    std::vector<ProductSize::PhotonCounts> photon_counts;
    for (const auto& factor : factors) {
        keys.push_back(factor_keys(Pruning::unwrap(factor).map(), true));  // the walk cuts NaN
        product = Footprint::product(product, keys.back().keys);
        weight_bound *= keys.back().weight_sum;
        if (merge_modes) photon_counts.push_back(keys.back().photon_counts);
    }
    const double distinct =
        merge_modes ? ProductSize::states_with_photons(*merge_modes, ProductSize::totals(photon_counts)) : HUGE_VAL;
    const std::string what = fmt::format("{} product of {} factors", merge_modes ? "Merge" : "Tensor", factors.size());
    // A tensor product's map reserves room for every branch, up to the cap.
    const double reservation = merge_modes ? 0.0 : static_cast<double>(Pruning::reservation_for(factors));
    require_product(product, reservation, threshold, weight_bound, distinct, what, [&](double limit) {
        std::vector<std::vector<ProductSize::Item>> items;
        items.reserve(keys.size());
        for (const FactorKeys& factor : keys) items.push_back(factor.items());
        return ProductSize::kept_branches(std::move(items), compute_pruning_bounds(factors, threshold), limit);
    });
}

/// Refuses the result of `map` with each state combined with a state of `photons` photons (the result of as
/// many entries at most) when it cannot be held.
void check_with_state(const FsWeightMap& map, const FockState& state) {
    if (surely_small(static_cast<double>(map.size()))) return;
    Footprint::Keys single;
    single.add(state);
    const FactorKeys factor = factor_keys(map, false);
    const Footprint::Keys keys = Footprint::product(factor.keys, single);
    const double bytes = result_bytes(keys.count, keys, static_cast<double>(map.size()));
    Memory::require(bytes, [&](double room) {
        return Memory::too_large(fmt::format("Product of {} entries with {}", map.size(), state.to_str()), keys.count,
                                 "entries", bytes, room);
    });
}

struct TensorStates {
    FockState operator()(const FockState& left, const FockState& right) const { return left * right; }
};

struct MergeStates {
    FockState operator()(const FockState& left, const FockState& right) const { return left.merge(right); }
};

/// Every pair (one entry of `a`, one of `b`, in their iteration orders) whose weight magnitude is at
/// least `threshold` (every pair when there is none), weights of equal combined states added up.
template <typename Combine>
FsWeightMap pair_product(const FsWeightMap& a, const FsWeightMap& b, std::optional<double> threshold, Combine combine,
                         bool reserve) {
    const std::size_t reservation =
        reserve ? Pruning::capped_multiply(Pruning::capped_multiply(1, a.size()), b.size()) : 0;
    check_pair_product(a, b, threshold, std::is_same_v<Combine, MergeStates>, reservation);
    FsWeightMap result;
    if (reserve) result.reserve(reservation);
    for (const auto& [left, left_weight] : a) {
        for (const auto& [right, right_weight] : b) {
            const double product = left_weight * right_weight;
            if (threshold && !(std::abs(product) >= *threshold)) continue;  // before the state is built
            result[combine(left, right)] += product;
        }
    }
    return result;
}

/// Each entry's state transformed by `combine`, weights unchanged.
template <typename Combine>
FsWeightMap with_state(const FsWeightMap& map, const FockState& state, Combine combine) {
    check_with_state(map, state);
    FsWeightMap result;
    result.reserve(map.size());
    for (const auto& [state, weight] : map) result[combine(state)] += weight;
    return result;
}

/// Remembers the state chosen at each depth and builds a complete branch at once, so that inner nodes
/// of the walk build nothing: the photon codes of the chosen states are concatenated, each shifted by
/// the modes before it (byte arithmetic, as the state tensor product, with its check that no photon
/// lands beyond mode 255), or for a merge sorted together.
class ChosenStates {
public:
    ChosenStates(std::size_t factor_count, std::optional<int> merge_modes)
        : chosen_(factor_count), merge_modes_(merge_modes) {}

    void enter(std::size_t depth, const FockState& state) {
        if (merge_modes_ && state.m() != *merge_modes_)
            throw std::runtime_error("Cannot merge fock states of different length");
        chosen_[depth] = &state;
    }

    FockState product() const {
        std::size_t photons = 0;
        std::int64_t modes = 0;
        for (const FockState* state : chosen_) {
            photons += static_cast<std::size_t>(state->n());
            if (!merge_modes_) modes += state->m();
        }
        if (!merge_modes_) FockState::check_product_modes(-1, modes);  // every offset below fits an int
        CodeBuffer::check_size(photons);
        CodeBuffer code(photons);
        unsigned char* const first = code.data();
        unsigned char* out = first;
        int offset = 0, highest = -1;  // the mode of the last photon placed: the highest of a tensor product
        for (const FockState* state : chosen_) {
            for (const unsigned char mode : state->code()) *out++ = static_cast<unsigned char>(highest = mode + offset);
            if (!merge_modes_) offset += state->m();
        }
        if (merge_modes_) {
            std::sort(first, out);
            return FockState(*merge_modes_, std::move(code));
        }
        FockState::check_product_modes(highest, modes);
        return FockState(static_cast<int>(modes), std::move(code));
    }

private:
    std::vector<const FockState*> chosen_;
    std::optional<int> merge_modes_;  // the common mode count of a merge product; none for a tensor product
};

/// The pruned depth-first product of the factors: a tensor product, or with `merge_modes` the merge
/// product over that many modes; weights of equal results added up.
template <typename Factors>
FsWeightMap list_product(const Factors& factors, double threshold, std::optional<int> merge_modes) {
    check_list_product(factors, threshold, merge_modes);
    FsWeightMap result;
    if (!merge_modes) result.reserve(Pruning::reservation_for(factors));
    ChosenStates path(factors.size(), merge_modes);
    Pruning::pruned_product(factors, threshold, path, [&result](const ChosenStates& branch, double weight) {
        result[branch.product()] += weight;
    });
    return result;
}

template <typename Factors>
FockSpaceDistribution distribution_tensor_list(const Factors& factors, double threshold) {
    if (factors.size() == 1) return Pruning::unwrap(factors[0]);
    return {list_product(factors, threshold, std::nullopt), false, 0.0};
}

template <typename Factors>
FockSpaceDistribution distribution_merge_list(const Factors& factors, double threshold) {
    if (factors.size() == 1) return Pruning::unwrap(factors[0]);
    if (factors.empty()) return {FsWeightMap{}, false, 0.0};  // nothing to merge: refused as empty
    return {list_product(factors, threshold, Pruning::unwrap(factors[0]).get_m().value()), false, 0.0};
}

template <typename Factors>
bool any_empty(const Factors& factors) {
    return std::any_of(factors.begin(), factors.end(),
                       [](const auto& factor) { return Pruning::unwrap(factor).size() == 0; });
}

template <typename Factors>
FockSpaceFunction function_tensor_list(const Factors& factors, double threshold) {
    if (factors.size() == 1) return Pruning::unwrap(factors[0]);
    if (factors.empty() || any_empty(factors)) return {};
    return {list_product(factors, threshold, std::nullopt), true};
}

template <typename Factors>
FockSpaceFunction function_merge_list(const Factors& factors, double threshold) {
    if (factors.size() == 1) return Pruning::unwrap(factors[0]);
    if (factors.empty() || any_empty(factors)) return {};
    return {list_product(factors, threshold, Pruning::unwrap(factors[0]).get_m().value()), true};
}

}  // namespace

// Distribution with one state.

FockSpaceDistribution tensor(const FockSpaceDistribution& d, const FockState& s) {
    return {with_state(d.map(), s, [&s](const FockState& k) { return k * s; }), true, 0.0};
}

FockSpaceDistribution tensor(const FockState& s, const FockSpaceDistribution& d) {
    return {with_state(d.map(), s, [&s](const FockState& k) { return s * k; }), true, 0.0};
}

FockSpaceDistribution merge(const FockSpaceDistribution& d, const FockState& s) {
    return {with_state(d.map(), s, [&s](const FockState& k) { return k.merge(s); }), true, 0.0};
}

FockSpaceDistribution operator*(const FockSpaceDistribution& d, const FockState& s) {
    return {with_state(d.map(), s, [&s](const FockState& k) { return k * s; }), false, 0.0};
}

FockSpaceDistribution operator*(const FockState& s, const FockSpaceDistribution& d) {
    return {with_state(d.map(), s, [&s](const FockState& k) { return s * k; }), false, 0.0};
}

// Products of distributions.

FockSpaceDistribution tensor_product(const FockSpaceDistribution& a, const FockSpaceDistribution& b,
                                     double prob_threshold) {
    return {pair_product(a.map(), b.map(), prob_threshold, TensorStates{}, true), false, 0.0};
}

FockSpaceDistribution operator*(const FockSpaceDistribution& a, const FockSpaceDistribution& b) {
    return tensor_product(a, b, 0.0);
}

FockSpaceDistribution merge_product(const FockSpaceDistribution& a, const FockSpaceDistribution& b,
                                    double prob_threshold) {
    return {pair_product(a.map(), b.map(), prob_threshold, MergeStates{}, false), false, 0.0};
}

FockSpaceDistribution tensor_product(const std::vector<FockSpaceDistribution>& factors, double prob_threshold) {
    return distribution_tensor_list(factors, prob_threshold);
}

FockSpaceDistribution tensor_product(const std::vector<std::reference_wrapper<const FockSpaceDistribution>>& factors,
                                     double prob_threshold) {
    return distribution_tensor_list(factors, prob_threshold);
}

FockSpaceDistribution merge_product(const std::vector<FockSpaceDistribution>& factors, double prob_threshold) {
    return distribution_merge_list(factors, prob_threshold);
}

FockSpaceDistribution merge_product(const std::vector<std::reference_wrapper<const FockSpaceDistribution>>& factors,
                                    double prob_threshold) {
    return distribution_merge_list(factors, prob_threshold);
}

// Function with one state, and products of functions.

FockSpaceFunction tensor(const FockSpaceFunction& f, const FockState& s) {
    return {with_state(f.map(), s, [&s](const FockState& k) { return k * s; }), true};
}

FockSpaceFunction tensor(const FockState& s, const FockSpaceFunction& f) {
    return {with_state(f.map(), s, [&s](const FockState& k) { return s * k; }), true};
}

FockSpaceFunction merge(const FockSpaceFunction& f, const FockState& s) {
    return {with_state(f.map(), s, [&s](const FockState& k) { return k.merge(s); }), true};
}

FockSpaceFunction operator*(const FockSpaceFunction& f, const FockState& s) { return tensor(f, s); }
FockSpaceFunction operator*(const FockState& s, const FockSpaceFunction& f) { return tensor(s, f); }

FockSpaceFunction tensor_product(const FockSpaceFunction& a, const FockSpaceFunction& b, double prob_threshold) {
    return {pair_product(a.map(), b.map(), prob_threshold, TensorStates{}, false), true};
}

FockSpaceFunction tensor_product(const FockSpaceFunction& a, const FockSpaceFunction& b) {
    return tensor_product(a, b, 0.0);
}

FockSpaceFunction operator*(const FockSpaceFunction& a, const FockSpaceFunction& b) { return tensor_product(a, b); }

FockSpaceFunction operator*(const FockSpaceDistribution& d, const FockSpaceFunction& f) {
    return tensor_product(d.toFockSpaceFunction(), f);
}

FockSpaceFunction operator*(const FockSpaceFunction& f, const FockSpaceDistribution& d) {
    return tensor_product(f, d.toFockSpaceFunction());
}

FockSpaceFunction merge_product(const FockSpaceFunction& a, const FockSpaceFunction& b, double prob_threshold) {
    return {pair_product(a.map(), b.map(), prob_threshold, MergeStates{}, false), true};
}

FockSpaceFunction merge_product(const FockSpaceFunction& a, const FockSpaceFunction& b) {
    return {pair_product(a.map(), b.map(), std::nullopt, MergeStates{}, false), true};
}

FockSpaceFunction tensor_product(const std::vector<FockSpaceFunction>& factors, double prob_threshold) {
    return function_tensor_list(factors, prob_threshold);
}

FockSpaceFunction tensor_product(const std::vector<std::reference_wrapper<const FockSpaceFunction>>& factors,
                                 double prob_threshold) {
    return function_tensor_list(factors, prob_threshold);
}

FockSpaceFunction merge_product(const std::vector<FockSpaceFunction>& factors, double prob_threshold) {
    return function_merge_list(factors, prob_threshold);
}

FockSpaceFunction merge_product(const std::vector<std::reference_wrapper<FockSpaceFunction>>& factors,
                                double prob_threshold) {
    return function_merge_list(factors, prob_threshold);
}
