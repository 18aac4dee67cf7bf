#include "spaces/state_vector_distribution.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "runtime/logging.hpp"
#include "runtime/rng.hpp"
#include "spaces/footprint.hpp"
#include "spaces/product_size.hpp"
#include "spaces/sampling_weights.hpp"
#include "spaces/tensor_power.hpp"
#include "spaces/weight_sum.hpp"

StateVectorDistribution::StateVectorDistribution() { entries_.max_load_factor(1.0f); }

StateVectorDistribution::StateVectorDistribution(const AnyFockState& state)
    : n_max(std::visit([](const auto& held) { return static_cast<int>(held.n()); }, state)) {
    entries_.max_load_factor(1.0f);
    entries_.emplace(StateVector(state), 1.0);
}

int max_photon_count(const StateVector& vector) {
    int largest = 0;
    for (const int photons : vector.n()) largest = std::max(largest, photons);
    return largest;
}

void StateVectorDistribution::normalize() {
    const WeightSum::Scaled sum = WeightSum::sum(entries_, [](const auto& entry) { return std::abs(entry.second); });
    if (entries_.empty() || sum.sum == 0.0) {
        log_on_channel(Logging::Channel::User, spdlog::level::warn,
                       "Unable to normalize an object with only null components");
        return;
    }
    for (auto& entry : entries_) entry.second = sum.share(entry.second);
}

namespace {

/// How the vectors of a product's result are held, beyond their count and their components.
struct ResultLayout {
    double reservation = 0;  // the entries that the result's map reserves room for first
    double alike_size = 0;   // the components of every vector when all are of that size (1 or more), else 0
    double path_bytes = 0;   // what the walk holds beside the result: its partial products
};

/// The bytes of a result of `entries` vectors holding the components that `components` summarises, laid out
/// as `layout` says. A vector made by a product reserves room for the product of its factors' sizes: the
/// buckets of vectors alike in size are known; others take at most 32 bytes and three buckets per component.
double result_bytes(double entries, const Footprint::Keys& components, const ResultLayout& layout) {
    const bool alike = layout.alike_size > 0;
    const double vector_buckets = alike ? Footprint::bucket_array_bytes(Footprint::reserved_buckets(layout.alike_size))
                                        : Memory::heap_block(2 * sizeof(void*));
    const double component_bytes = Footprint::node_bytes<StateVector::Components>() + components.heap_bytes() +
                                   (alike ? 0.0 : Footprint::kBucketBytes);
    const double entry_bytes = Footprint::node_bytes<StateVectorDistribution::Entries>() + vector_buckets;
    return Footprint::filled_map_bytes(entries, entry_bytes, layout.reservation) + components.count * component_bytes +
           layout.path_bytes;
}

/// The bytes of one partial product of the walk: `size` components of `component_bytes` each, in `buckets`
/// buckets.
double partial_bytes(double size, double buckets, double component_bytes) {
    return size * component_bytes + Footprint::bucket_array_bytes(buckets);
}

/// The bytes of the partial products that the walk of a list product holds at its peak, along the branch of the
/// largest vectors: one per level before the last, `sizes[d]` components at level d + 1 (at the first level a
/// copy of a factor's vector, in at most `first_buckets` buckets; later ones products, which reserve room for
/// theirs), and a copy of the last of them, from which the final product is built.
double path_bytes(const std::vector<double>& sizes, double first_buckets, double component_bytes) {
    double bytes = 0, last = 0;
    for (std::size_t level = 0; level < sizes.size() && std::isfinite(bytes); ++level) {
        last = partial_bytes(sizes[level], level == 0 ? first_buckets : Footprint::reserved_buckets(sizes[level]),
                             component_bytes);
        bytes += last;
    }
    return bytes + last;
}

}  // namespace

/// Builds the results of the products: fresh maps filled by moving keys in, weights of equal keys added.
struct SvdProducts {
    static StateVectorDistribution empty_with(int n_max, std::size_t reservation) {
        StateVectorDistribution result;
        result.n_max = n_max;
        result.entries_.reserve(reservation);
        return result;
    }
    static void add(StateVectorDistribution& result, StateVector&& key, double probability) {
        result.entries_[std::move(key)] += probability;
    }
    /// v ⊗ v ⊗ ... ⊗ v (k factors, k >= 1) of a vector of at most one component, as the depth-first
    /// products form it: the empty vector takes a copy of v, then each product multiplies the amplitude
    /// so far by v's on its right and adds v's mode count. Without the walk's k levels.
    static StateVector one_component_power(const StateVector& v, unsigned long k) {
        v._check_power_range(k);
        if (v.components_.empty()) return v;
        const auto& [state, amplitude] = *v.components_.begin();
        StateVector power;
        power.components_.emplace(
            std::visit([k](const auto& held) -> AnyFockState { return held.pow(static_cast<unsigned int>(k)); }, state),
            TensorPower::repeated_amplitude(amplitude, k));
        power.m_ = static_cast<int>(v.m_ * static_cast<long long>(k));  // fits: the checks have passed
        power.normalized_ = v.normalized_;
        return power;
    }
};

namespace {

// The checks that refuse, before anything is built, a product whose result cannot be held: its entries, each a
// state vector with a map of its own, and their components, counted from the operands.

/// The vectors of a distribution as the checks see them.
struct FactorVectors {
    const StateVectorDistribution* distribution = nullptr;
    Footprint::Keys components;  // of all the vectors
    double vectors = 0;          // taking part
    double largest = 0;          // components of the largest vector
    double smallest = 0;         // components of the smallest vector
    double most_buckets = 1;     // buckets of the vector that has most
    double weight_sum = 0;       // of the probability magnitudes

    explicit FactorVectors(const StateVectorDistribution& d) : distribution(&d) {
        for (const auto& [vector, probability] : d) {
            if (std::isnan(probability)) continue;  // every product cuts it
            vectors += 1;
            const auto size = static_cast<double>(vector.size());
            largest = std::max(largest, size);
            smallest = vectors == 1 ? size : std::min(smallest, size);
            most_buckets = std::max(most_buckets, static_cast<double>(vector.bucket_count()));
            weight_sum += std::abs(probability);
            for (auto component = vector.begin_unnormalized(); component != vector.end(); ++component)
                components.add(component->first);
        }
    }

    /// The components of each vector when all have as many (1 or more); else 0.
    double alike_size() const noexcept { return smallest == largest && largest >= 1 ? largest : 0; }

    std::vector<ProductSize::Item> items() const {
        std::vector<ProductSize::Item> items;
        items.reserve(distribution->size());
        for (const auto& [vector, probability] : *distribution) {
            double photons = 0;
            for (auto component = vector.begin_unnormalized(); component != vector.end(); ++component)
                photons += std::visit([](const auto& held) { return static_cast<double>(held.n()); }, component->first);
            items.push_back({std::abs(probability), static_cast<double>(vector.size()), photons});
        }
        return items;
    }
};

/// Distributions of fewer entries than this stay below any check, whatever their vectors.
bool surely_small(double entries, double components) {
    return entries * 256 + components * (CodeBuffer::max_size + 256) <= Memory::kUncheckedBytes;
}

/// Refuses a product of up to `entries` vectors holding up to `components.count` components, laid out as `layout`
/// says, when it cannot be held. With a positive `threshold`, only the entries that reach it are kept: bounded by
/// `weight_bound` / threshold, and counted by `count_kept(limit)` when that leaves the result in doubt.
template <typename CountKept>
void require_product(double entries, Footprint::Keys components, const ResultLayout& layout, double threshold,
                     double weight_bound, const std::string& what, CountKept count_kept) {
    const auto bytes_of = [&](double kept) { return result_bytes(kept, components, layout); };
    if (const auto tally = ProductSize::kept_at_most(entries, threshold, weight_bound,
                                                     Footprint::entry_bytes<StateVectorDistribution::Entries>(),
                                                     bytes_of, count_kept)) {
        components.count = std::min(components.count, tally->terms);
        if (tally->terms > 0) components.mean_photons = tally->photons / tally->terms;
    }
    const double bytes = result_bytes(entries, components, layout);
    Memory::require(bytes, [&](double room) {
        return components.count > entries ? Memory::too_large(what, components.count, "components", bytes, room)
                                          : Memory::too_large(what, entries, "state vectors", bytes, room);
    });
}

void check_pair_product(const StateVectorDistribution& a, const StateVectorDistribution& b, double threshold) {
    if (surely_small(static_cast<double>(a.size()) * static_cast<double>(b.size()), 0)) return;
    const FactorVectors left(a), right(b);
    const ResultLayout layout{static_cast<double>(Pruning::capped_multiply(a.size(), b.size())),
                              left.alike_size() * right.alike_size(), 0};
    require_product(left.vectors * right.vectors, Footprint::product(left.components, right.components), layout,
                    threshold,
                    left.weight_sum * right.weight_sum,
                    fmt::format("Tensor product of {} and {} state vectors", a.size(), b.size()),
                    [&](double) { return ProductSize::kept_pairs(left.items(), right.items(), threshold); });
}

void check_with_vector(const StateVectorDistribution& d, const StateVector& v) {
    if (surely_small(static_cast<double>(d.size()), static_cast<double>(d.size()) * static_cast<double>(v.size())))
        return;
    const FactorVectors factor(d);
    Footprint::Keys single;
    for (auto component = v.begin_unnormalized(); component != v.end(); ++component) single.add(component->first);
    const ResultLayout layout{static_cast<double>(d.size()), factor.alike_size() * static_cast<double>(v.size()), 0};
    require_product(static_cast<double>(d.size()), Footprint::product(factor.components, single), layout, 0, 0,
                    fmt::format("Product of {} state vectors with a state vector of {} components", d.size(), v.size()),
                    [](double) { return ProductSize::Tally{}; });
}

template <typename Factors>
void check_list_product(const Factors& factors, double threshold) {
    if (factors.size() < 2) return;
    double entries = 1, largest = 1;
    for (const auto& factor : factors) entries *= static_cast<double>(Pruning::unwrap(factor).size());
    if (surely_small(entries, 0) && factors.size() < 1024) {
        // Few entries; their vectors could still be large.
        double components = 1;
        for (const auto& factor : factors) {
            double sizes = 0;
            for (const auto& entry : Pruning::unwrap(factor)) sizes += static_cast<double>(entry.first.size());
            components *= sizes;
        }
        if (surely_small(entries, components)) return;
    }
    std::vector<FactorVectors> vectors;
    vectors.reserve(factors.size());
    Footprint::Keys components;
    components.count = 1;
    double weight_bound = 1, alike_size = 1;
    std::vector<double> level_sizes;  // of the walk's partial products along the largest vectors
    entries = 1;
    for (const auto& factor : factors) {
        vectors.emplace_back(Pruning::unwrap(factor));
        entries *= vectors.back().vectors;
        components = Footprint::product(components, vectors.back().components);
        weight_bound *= vectors.back().weight_sum;
        largest *= vectors.back().largest;
        alike_size *= vectors.back().alike_size();
        if (level_sizes.size() + 1 < factors.size()) level_sizes.push_back(largest);
    }
    const ResultLayout layout{
        static_cast<double>(Pruning::reservation_for(factors)), alike_size,
        path_bytes(level_sizes, vectors.front().most_buckets,
                   Footprint::node_bytes<StateVector::Components>() + components.heap_bytes())};
    require_product(entries, components, layout, threshold, weight_bound,
                    fmt::format("Tensor product of {} distributions", factors.size()), [&](double limit) {
                        std::vector<std::vector<ProductSize::Item>> items;
                        items.reserve(vectors.size());
                        for (const FactorVectors& factor : vectors) items.push_back(factor.items());
                        return ProductSize::kept_branches(std::move(items),
                                                          compute_pruning_bounds(factors, threshold), limit);
                    });
}

/// The peak bytes of the product of k copies of `factor`'s distribution, as `check_list_product` counts them:
/// every product vector in the result, and beside them the walk's partial products of the largest vector
/// (L^d components at level d < k) with the copy that the last product is built from.
double power_peak_bytes(const FactorVectors& factor, double k) {
    const Footprint::Keys components = Footprint::power(factor.components, k);
    const double largest = factor.largest;
    std::vector<double> level_sizes;
    if (largest <= 1) {
        level_sizes.assign(k > 2 ? 2 : static_cast<std::size_t>(std::max(k - 1, 0.0)), largest);
    } else {
        double size = largest;
        for (double level = 1; level < k && std::isfinite(size); ++level, size *= largest) level_sizes.push_back(size);
    }
    const double component_bytes = Footprint::node_bytes<StateVector::Components>() + components.heap_bytes();
    double path = path_bytes(level_sizes, factor.most_buckets, component_bytes);
    if (largest <= 1 && k > 3)  // the levels between the second and the last are like the second
        path += (k - 3) * partial_bytes(largest, Footprint::reserved_buckets(largest), component_bytes);
    else if (largest > 1 && static_cast<double>(level_sizes.size()) < k - 1)
        path = HUGE_VAL;  // the sizes passed the range of a double
    const double size = static_cast<double>(factor.distribution->size());
    const ResultLayout layout{std::min(std::pow(size, k), static_cast<double>(Pruning::reservation_cap)),
                              std::pow(factor.alike_size(), k), path};
    return result_bytes(std::pow(factor.vectors, k), components, layout);
}

}  // namespace

StateVectorDistribution tensor_product(const StateVectorDistribution& a, const StateVectorDistribution& b,
                                       double threshold) {
    if (a.empty()) return {};
    check_pair_product(a, b, threshold);
    auto result = SvdProducts::empty_with(a.n_max + b.n_max, Pruning::capped_multiply(a.size(), b.size()));
    for (const auto& [left, left_probability] : a) {
        for (const auto& [right, right_probability] : b) {
            const double product = left_probability * right_probability;
            if (!(std::abs(product) >= threshold)) continue;  // NaN is dropped
            SvdProducts::add(result, left * right, product);
        }
    }
    return result;
}

StateVectorDistribution operator*(const StateVectorDistribution& a, const StateVectorDistribution& b) {
    return tensor_product(a, b, 0.0);
}

namespace {

/// Every vector u of `d` replaced by `combine(u)`, probabilities unchanged; `n_max` grown by `photons`.
template <typename Combine>
StateVectorDistribution with_vector(const StateVectorDistribution& d, const StateVector& vector, Combine combine) {
    const int photons = max_photon_count(vector);
    if (d.empty()) return {};
    check_with_vector(d, vector);
    auto result = SvdProducts::empty_with(d.n_max + photons, d.size());
    for (const auto& [vector, probability] : d) SvdProducts::add(result, combine(vector), probability);
    return result;
}

template <typename Factors>
StateVectorDistribution list_tensor_product(const Factors& factors, double threshold) {
    if (factors.size() == 1) return Pruning::unwrap(factors[0]);
    int n_max = 0;
    for (const auto& factor : factors) {
        if (Pruning::unwrap(factor).empty()) return {};
        n_max += Pruning::unwrap(factor).n_max;
    }
    if (factors.empty()) return {};
    check_list_product(factors, threshold);
    auto result = SvdProducts::empty_with(n_max, Pruning::reservation_for(factors));
    const auto extend = [](const StateVector& partial, const StateVector& vector) { return partial * vector; };
    Pruning::IncrementalPath<StateVector, decltype(extend)> path(factors.size(), StateVector(), extend);
    Pruning::pruned_product(factors, threshold, path, [&result](auto& branch, double probability) {
        SvdProducts::add(result, std::move(branch.product()), probability);
    });
    return result;
}

}  // namespace

StateVectorDistribution operator*(const StateVectorDistribution& d, const StateVector& v) {
    return with_vector(d, v, [&v](const StateVector& u) { return u * v; });
}

StateVectorDistribution operator*(const StateVector& v, const StateVectorDistribution& d) {
    return with_vector(d, v, [&v](const StateVector& u) { return v * u; });
}

StateVectorDistribution operator*(const StateVectorDistribution& d, const AnyFockState& s) {
    return d * StateVector(s);
}

StateVectorDistribution operator*(const AnyFockState& s, const StateVectorDistribution& d) {
    return StateVector(s) * d;
}

StateVectorDistribution tensor_product(const std::vector<StateVectorDistribution>& factors, double threshold) {
    return list_tensor_product(factors, threshold);
}

StateVectorDistribution tensor_product(
    const std::vector<std::reference_wrapper<const StateVectorDistribution>>& factors, double threshold) {
    return list_tensor_product(factors, threshold);
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVectorDistribution& other) {
    *this = tensor_product(*this, other, 0.0);
    return *this;
}

StateVectorDistribution& StateVectorDistribution::operator*=(const StateVector& vector) {
    *this = *this * vector;
    return *this;
}

StateVectorDistribution StateVectorDistribution::pow(unsigned long k) const {
    // Entries of NaN probability take no part: the products drop every branch through them.
    const Entries::value_type* taking_part = nullptr;
    TensorPower::Extent extent;
    for (const auto& entry : entries_) {
        if (std::isnan(entry.second)) continue;
        taking_part = &entry;
        extent.include_modes(entry.first.modeCount());
        for (auto component = entry.first.begin_unnormalized(); component != entry.first.end(); ++component)
            extent.include(component->first);
    }
    extent.check(k);
    const FactorVectors factor(*this);
    const auto vectors = static_cast<std::size_t>(factor.vectors);
    const auto components = static_cast<std::size_t>(factor.components.count);
    const double bytes = power_peak_bytes(factor, static_cast<double>(k));
    // Named by the more numerous of its terms, the vectors when they are as many as the components.
    if (components > vectors)
        TensorPower::check_terms(components, k, bytes, "components");
    else
        TensorPower::check_terms(vectors, k, bytes, "state vectors");
    if (k >= 2 && entries_.empty()) return {};  // as every product with an empty factor
    if (k < 2 || vectors > 1 || components > 1) {
        const std::vector<std::reference_wrapper<const StateVectorDistribution>> factors(k, std::cref(*this));
        return tensor_product(factors, 0.0);
    }
    // One branch through a vector of at most one component: built at once rather than through a walk
    // k levels deep.
    const double n_max_sum = std::clamp(static_cast<double>(n_max) * static_cast<double>(k),
                                        static_cast<double>(INT_MIN), static_cast<double>(INT_MAX));
    auto power = SvdProducts::empty_with(static_cast<int>(n_max_sum), 1);
    if (taking_part)
        SvdProducts::add(power, SvdProducts::one_component_power(taking_part->first, k),
                         TensorPower::repeated_weight(taking_part->second, k));
    return power;
}

std::vector<StateVector> StateVectorDistribution::sample(unsigned long count, double caller_bytes_per_sample) const {
    return _sample(count, entries_.end(), caller_bytes_per_sample);
}

std::vector<StateVector> StateVectorDistribution::sample(unsigned long count, const StateVector& excluded,
                                                         double caller_bytes_per_sample) const {
    return _sample(count, entries_.find(excluded), caller_bytes_per_sample);
}

std::vector<StateVector> StateVectorDistribution::_sample(unsigned long count, const_iterator excluded,
                                                          double caller_bytes) const {
    std::vector<const StateVector*> vectors;
    std::vector<double> probabilities;
    vectors.reserve(entries_.size());
    probabilities.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it == excluded) continue;
        vectors.push_back(&it->first);
        probabilities.push_back(it->second);
    }
    if (vectors.empty()) throw std::runtime_error("Unable to sample from empty distribution");

    std::discrete_distribution<int> choose = sampling_distribution(vectors, probabilities);
    double largest = 0;  // every draw may copy the largest vector
    for (const StateVector* vector : vectors) largest = std::max(largest, Footprint::vector_heap_bytes(*vector));
    Footprint::require_samples(count, sizeof(StateVector) + largest + caller_bytes,
                               "a distribution", "state vectors");
    std::vector<StateVector> samples;
    samples.reserve(count);
    for (unsigned long i = 0; i < count; ++i) samples.push_back(*vectors[choose(RNG::rng)]);
    return samples;
}
