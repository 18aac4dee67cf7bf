#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

/// Depth-first products over lists of weighted containers (distributions and functions over Fock
/// states, state-vector distributions) with pruning of branches that can no longer reach the
/// threshold. A factor is any range of (key, weight) pairs, held by value or by reference_wrapper.

namespace Pruning {

template <typename Factor>
const Factor& unwrap(const Factor& factor) noexcept {
    return factor;
}
template <typename Factor>
const Factor& unwrap(std::reference_wrapper<Factor> factor) noexcept {
    return factor.get();
}

/// Largest weight magnitude of a factor; 0.0 for an empty or all-zero factor (NaN weights ignored).
template <typename Factor>
double largest_magnitude(const Factor& factor) noexcept {
    double largest = 0.0;
    for (const auto& entry : factor) {
        const double magnitude = std::abs(entry.second);
        if (magnitude > largest) largest = magnitude;
    }
    return largest;
}

/// The bound one factor further from the end: `bound` / `largest`, where a factor that holds no
/// nonzero weight cuts every branch for a positive threshold and keeps the bound otherwise (never 0/0).
inline double next_bound(double bound, double largest) noexcept {
    if (largest == 0.0) return bound > 0.0 ? std::numeric_limits<double>::infinity() : bound;
    if (std::isinf(bound)) return bound;
    return bound / largest;
}

}  // namespace Pruning

/// Bounds of the depth-first list products: b[0] = `threshold` and b[k] = b[k-1] / (largest weight
/// magnitude of factor N-k), so that b[k] is what a partial product must reach with k factors still
/// to come. One element (`threshold`) for an empty list; the first factor is never read. O(total size).
template <typename Factors>
std::vector<double> compute_pruning_bounds(const Factors& factors, double threshold) {
    const std::size_t count = factors.size();
    std::vector<double> bounds(count == 0 ? 1 : count);
    bounds[0] = threshold;
    for (std::size_t k = 1; k < count; ++k)
        bounds[k] = Pruning::next_bound(bounds[k - 1], Pruning::largest_magnitude(Pruning::unwrap(factors[count - k])));
    return bounds;
}

namespace Pruning {

/// Walks every product of one entry per factor whose partial weight magnitude stays at or above the
/// bound of its depth. `path.enter(depth, key)` records the key chosen at a depth (building a partial
/// product or just remembering it); at the end of a branch `leaf(path, weight)` takes the product.
/// Depth first, in the factors' iteration orders; the walk keeps its position at each depth in a
/// vector rather than on the call stack, so that a list of a million factors (a power of a
/// distribution of photonless states) cannot overflow the stack.
template <typename Factors, typename Path, typename Leaf>
class Walk {
public:
    Walk(const Factors& factors, const std::vector<double>& bounds, Path& path, Leaf& leaf)
        : factors_(factors), bounds_(bounds), path_(path), leaf_(leaf) {}

    void run() {
        const std::size_t count = factors_.size();
        if (count == 0) {
            leaf_(path_, 1.0);
            return;
        }
        // The level being walked lives in locals; the levels above it wait in `above`.
        std::vector<Level> above(count);
        std::size_t depth = 0;
        Level level = _level(0, 1.0);
        double bound = bounds_[count - 1];
        while (true) {
            if (level.next == level.end) {
                if (depth == 0) return;
                level = above[--depth];
                bound = bounds_[count - 1 - depth];
                continue;
            }
            const auto& [key, factor_weight] = *level.next;
            ++level.next;
            const double product = factor_weight * level.weight;
            if (!(std::abs(product) >= bound)) continue;  // cut before anything is built; NaN is cut
            path_.enter(depth, key);
            if (depth + 1 == count) {
                leaf_(path_, product);
                continue;
            }
            above[depth++] = level;
            level = _level(depth, product);
            bound = bounds_[count - 1 - depth];
        }
    }

private:
    using Position = decltype(unwrap(std::declval<const Factors&>()[0]).begin());

    /// The entries of one factor still to visit, and the weight of the branch above them.
    struct Level {
        Position next{}, end{};
        double weight = 1.0;
    };

    Level _level(std::size_t depth, double weight) const {
        const auto& factor = unwrap(factors_[depth]);
        return {factor.begin(), factor.end(), weight};
    }

    const Factors& factors_;
    const std::vector<double>& bounds_;
    Path& path_;
    Leaf& leaf_;
};

/// A path that builds the partial product at every depth: key[d + 1] = extend(key[d], chosen key).
template <typename Key, typename Extend>
class IncrementalPath {
public:
    IncrementalPath(std::size_t factor_count, Key start, Extend extend)
        : keys_(factor_count + 1), extend_(std::move(extend)) {
        keys_[0] = std::move(start);
    }
    template <typename FactorKey>
    void enter(std::size_t depth, const FactorKey& key) {
        keys_[depth + 1] = extend_(keys_[depth], key);
    }
    /// The complete product of the branch (the leaf may move from it).
    Key& product() noexcept { return keys_.back(); }

private:
    std::vector<Key> keys_;
    Extend extend_;
};

/// Runs the pruned depth-first product of `factors` with threshold `threshold` along `path`.
template <typename Factors, typename Path, typename Leaf>
void pruned_product(const Factors& factors, double threshold, Path& path, Leaf leaf) {
    const std::vector<double> bounds = compute_pruning_bounds(factors, threshold);
    Walk<Factors, Path, Leaf> walk(factors, bounds, path, leaf);
    walk.run();
}

/// Largest reservation the products make: a heavily pruned product of large factors would otherwise
/// reserve far more than it fills (beyond the cap the map grows as it fills).
inline constexpr std::size_t reservation_cap = std::size_t{1} << 20;

/// min(`reservation` x `size`, cap) for a `reservation` at most the cap, without overflow.
constexpr std::size_t capped_multiply(std::size_t reservation, std::size_t size) noexcept {
    return size != 0 && reservation > reservation_cap / size ? reservation_cap : reservation * size;
}

/// The product of the sizes of `factors`, capped at `reservation_cap`.
template <typename Factors>
std::size_t reservation_for(const Factors& factors) noexcept {
    std::size_t reservation = 1;
    for (const auto& factor : factors) reservation = capped_multiply(reservation, unwrap(factor).size());
    return reservation;
}

}  // namespace Pruning
