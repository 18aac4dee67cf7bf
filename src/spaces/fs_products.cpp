#include "spaces/fs_products.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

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
    FsWeightMap result;
    if (reserve) result.reserve(Pruning::capped_multiply(Pruning::capped_multiply(1, a.size()), b.size()));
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
FsWeightMap with_state(const FsWeightMap& map, Combine combine) {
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
    return {with_state(d.map(), [&s](const FockState& k) { return k * s; }), true, 0.0};
}

FockSpaceDistribution tensor(const FockState& s, const FockSpaceDistribution& d) {
    return {with_state(d.map(), [&s](const FockState& k) { return s * k; }), true, 0.0};
}

FockSpaceDistribution merge(const FockSpaceDistribution& d, const FockState& s) {
    return {with_state(d.map(), [&s](const FockState& k) { return k.merge(s); }), true, 0.0};
}

FockSpaceDistribution operator*(const FockSpaceDistribution& d, const FockState& s) {
    return {with_state(d.map(), [&s](const FockState& k) { return k * s; }), false, 0.0};
}

FockSpaceDistribution operator*(const FockState& s, const FockSpaceDistribution& d) {
    return {with_state(d.map(), [&s](const FockState& k) { return s * k; }), false, 0.0};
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
    return {with_state(f.map(), [&s](const FockState& k) { return k * s; }), true};
}

FockSpaceFunction tensor(const FockState& s, const FockSpaceFunction& f) {
    return {with_state(f.map(), [&s](const FockState& k) { return s * k; }), true};
}

FockSpaceFunction merge(const FockSpaceFunction& f, const FockState& s) {
    return {with_state(f.map(), [&s](const FockState& k) { return k.merge(s); }), true};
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
