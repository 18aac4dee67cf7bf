#include "spaces/state_vector.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <random>
#include <ranges>
#include <stdexcept>
#include <tuple>

#include "runtime/logging.hpp"
#include "runtime/rng.hpp"
#include "runtime/memory_budget.hpp"
#include "spaces/footprint.hpp"
#include "spaces/product_size.hpp"
#include "spaces/state_vector_distribution.hpp"
#include "spaces/tensor_power.hpp"
#include "spaces/weight_sum.hpp"
#include "states/state_hash.hpp"

namespace {

constexpr StateVector::Amplitude minus_one{-1.0, 0.0};

// The per-mode photon counts of a state of any kind (noise tags and annotations left out).
std::vector<int> mode_counts(const AnyFockState& state) {
    struct Counts {
        std::vector<int> operator()(const FockState& plain) const { return plain.to_vect(); }
        std::vector<int> operator()(const NoisyFockState& noisy) const { return noisy.state().to_vect(); }
        std::vector<int> operator()(const AnnotatedFockState& annotated) const { return annotated.to_vect(); }
    };
    return std::visit(Counts{}, state);
}

int photon_count(const AnyFockState& state) {
    return std::visit([](const auto& held) { return static_cast<int>(held.n()); }, state);
}

int mode_count(const AnyFockState& state) {
    return std::visit([](const auto& held) { return static_cast<int>(held.m()); }, state);
}

/// Refuses, before anything is built, a tensor product or merge of `a` and `b` whose components cannot be
/// held: one per pair (at most `kept` pairs pass), and for a merge of plain states at most one per state
/// that the photon totals allow. Small products are let through without a look at their keys.
void check_combination(const StateVector& a, const StateVector& b, double kept, bool merge) {
    const double pairs = static_cast<double>(a.size()) * static_cast<double>(b.size());
    if (pairs <= 64) return;
    Footprint::Keys left, right;
    ProductSize::PhotonCounts left_counts, right_counts;
    for (auto component = a.begin_unnormalized(); component != a.end(); ++component) {
        left.add(component->first);
        left_counts.set(std::min(8191, photon_count(component->first)));
    }
    for (auto component = b.begin_unnormalized(); component != b.end(); ++component) {
        right.add(component->first);
        right_counts.set(std::min(8191, photon_count(component->first)));
    }
    Footprint::Keys keys = Footprint::product(left, right);
    keys.count = std::min(pairs, kept);
    if (merge && !keys.noisy && !keys.annotated)  // merged plain states have the modes of the first key
        keys.count = std::min(keys.count,
                              ProductSize::states_with_photons(mode_count(a.begin_unnormalized()->first),
                                                               ProductSize::totals({left_counts, right_counts})));
    // A tensor product reserves room for every pair; a merge grows its map as it fills it.
    const double bytes = Footprint::filled_map_bytes<StateVector::Components>(keys, merge ? 0.0 : pairs);
    Memory::require(bytes, [&](double room) {
        return Memory::too_large(
            fmt::format("{} of {} and {} components", merge ? "Merge" : "Tensor product", a.size(), b.size()),
            keys.count, "components", bytes, room);
    });
}

/// A sum of |a|^2 over some components that neither overflows nor underflows: `sum` is taken over the amplitudes
/// scaled by 2^-exponent, by which the amplitudes are scaled alike before they are divided by sqrt(sum).
struct SquaredNorm {
    double sum = 0.0;
    int exponent = 0;  // 0: the plain sum, and the parts as they are

    /// An amplitude scaled as the sum was, both parts multiplied by 2^-exponent: exact, but for a part so far below
    /// the largest one that it falls into the subnormal range, where it is negligible anyway.
    StateVector::Amplitude scaled(StateVector::Amplitude amplitude) const noexcept {
        if (exponent == 0) return amplitude;
        return {std::scalbn(amplitude.real(), -exponent), std::scalbn(amplitude.imag(), -exponent)};
    }
};

/// The exponent e with 2^e <= the largest part magnitude of the components `counted(weight)` selects < 2^(e+1):
/// once scaled by 2^-e, the largest part lies in [1, 2) and the squared magnitudes add up to a finite, normal
/// sum. 0 when a selected part is infinite or NaN, or all are zero (no scale mends their sum), or when the largest
/// already lies in [1, 2).
template <class Counted>
int rescaling_exponent(StateVector::const_iterator first, StateVector::const_iterator last, Counted counted) noexcept {
    return WeightSum::rescaling_exponent(std::ranges::subrange(first, last), [&counted](const auto& component) {
        if (!counted(squared_magnitude(component.second))) return 0.0;
        return std::max(std::abs(component.second.real()), std::abs(component.second.imag()));
    });
}

/// `plain_sum`, the sum of |a|^2 over the components `counted(weight)` selects, kept as it is whenever it is finite
/// and normal. One that overflowed, or underflowed to zero or a subnormal while some amplitude is not zero, is
/// taken again over the amplitudes scaled by a power of two (`rescaling_exponent`).
template <class Counted>
SquaredNorm mended(StateVector::const_iterator first, StateVector::const_iterator last, Counted counted,
                   double plain_sum) noexcept {
    SquaredNorm result{plain_sum, 0};
    if (std::isnormal(plain_sum)) return result;
    result.exponent = rescaling_exponent(first, last, counted);
    if (result.exponent == 0) return result;
    result.sum = 0.0;
    for (auto component = first; component != last; ++component)
        if (counted(squared_magnitude(component->second)))
            result.sum += squared_magnitude(result.scaled(component->second));
    return result;
}

/// The sum of |a|^2 over the components `counted(weight)` selects, in stored order, mended where it over- or
/// underflowed (`mended`).
template <class Counted>
SquaredNorm squared_norm(StateVector::const_iterator first, StateVector::const_iterator last,
                         Counted counted) noexcept {
    double sum = 0.0;
    for (auto component = first; component != last; ++component) {
        const double weight = squared_magnitude(component->second);
        if (counted(weight)) sum += weight;
    }
    return mended(first, last, counted, sum);
}

const auto every_component = [](double) noexcept { return true; };

/// The sum of the amplitude magnitudes of `v`.
double magnitude_sum(const StateVector& v) {
    double sum = 0;
    for (auto component = v.begin_unnormalized(); component != v.end(); ++component) sum += std::abs(component->second);
    return sum;
}

}  // namespace

StateVector::StateVector() { components_.max_load_factor(1.0f); }

StateVector::StateVector(AnyFockState state) : m_(mode_count(state)) {
    components_.max_load_factor(1.0f);
    components_.emplace(std::move(state), Amplitude(1.0, 0.0));
}

StateVector::const_iterator StateVector::begin_normalized() {
    normalize();
    return components_.begin();
}

void StateVector::normalize() {
    if (normalized_) return;
    const SquaredNorm squared = squared_norm(components_.begin(), components_.end(), every_component);
    const double norm = std::sqrt(squared.sum);
    if (norm != 0.0) {
        for (auto& component : components_) {
            const Amplitude scaled = squared.scaled(component.second);
            component.second = Amplitude(scaled.real() / norm, scaled.imag() / norm);
        }
    } else {
        log_on_channel(Logging::Channel::User, spdlog::level::warn,
                       std::string_view("Unable to normalize an object with only null components"));
    }
    _eraseNullAmplitudeComponents();
    normalized_ = true;
}

void StateVector::_eraseNullAmplitudeComponents() {
    std::erase_if(components_, [](const auto& component) {
        const double weight = squared_magnitude(component.second);
        return std::isfinite(weight) && weight < threshold;
    });
}

StateVector::Amplitude& StateVector::at(const AnyFockState& state) {
    normalized_ = false;
    auto found = components_.find(state);
    if (found == components_.end()) throw std::out_of_range("unordered_map::at: key not found");
    return found->second;
}

const StateVector::Amplitude& StateVector::at(const AnyFockState& state) const {
    auto found = components_.find(state);
    if (found == components_.end()) throw std::out_of_range("unordered_map::at: key not found");
    return found->second;
}

StateVector::Amplitude& StateVector::operator[](const AnyFockState& state) {
    normalized_ = false;
    return components_[state];
}

const AnyFockState& StateVector::componentAt(std::size_t pos) const {
    if (pos >= components_.size())
        throw std::runtime_error(fmt::format("Out of bounds component (pos={}, size={})", pos, components_.size()));
    return std::next(components_.begin(), static_cast<std::ptrdiff_t>(pos))->first;
}

std::unordered_set<int> StateVector::n() const {
    std::unordered_set<int> counts;
    for (const auto& component : components_) counts.insert(photon_count(component.first));
    return counts;
}

bool StateVector::operator==(const StateVector& other) const {
    if (m_ != other.m_) return false;
    if (normalized_ && other.normalized_) {
        if (components_.size() != other.components_.size()) return false;
        for (const auto& [state, amplitude] : components_) {
            auto found = other.components_.find(state);
            if (found == other.components_.end()) return false;
            if (amplitude.real() != found->second.real() || amplitude.imag() != found->second.imag()) return false;
        }
        return true;
    }
    // Compares the components that count (|a|^2 >= threshold), each side scaled by its own norm.
    const auto counted = [](double weight) noexcept { return weight >= threshold; };
    const auto kept = [&counted](const Components& components) {
        std::size_t count = 0;
        double sum = 0.0;
        for (const auto& component : components) {
            const double weight = squared_magnitude(component.second);
            if (counted(weight)) {
                ++count;
                sum += weight;
            }
        }
        const SquaredNorm squared = mended(components.begin(), components.end(), counted, sum);
        return std::tuple{count, squared, 1.0 / std::sqrt(squared.sum == 0.0 ? 1.0 : squared.sum)};
    };
    const auto [count, squared, scale] = kept(components_);
    const auto [other_count, other_squared, other_scale] = kept(other.components_);
    if (count != other_count) return false;
    for (const auto& [state, amplitude] : components_) {
        if (!counted(squared_magnitude(amplitude))) continue;
        auto found = other.components_.find(state);
        if (found == other.components_.end()) return false;
        const double other_weight = squared_magnitude(found->second);
        if (std::isfinite(other_weight) && other_weight < threshold) return false;
        const Amplitude mine = squared.scaled(amplitude), theirs = other_squared.scaled(found->second);
        if (mine.real() * scale != theirs.real() * other_scale || mine.imag() * scale != theirs.imag() * other_scale)
            return false;
    }
    return true;
}

std::size_t StateVector::hash() const noexcept {
    // Equality ignores scale and order, and compares exactly the keys with |a|^2 >= threshold (on both
    // sides the same set whenever two vectors are equal): sum the key hashes of that set, each combined
    // with its kind.
    std::uint64_t keys = 0;
    for (const auto& [state, amplitude] : components_) {
        if (!(squared_magnitude(amplitude) >= threshold)) continue;
        const std::uint64_t held = std::visit([](const auto& basic) -> std::uint64_t { return basic.hash(); }, state);
        keys += Utils::hash_combine(state.index(), held);
    }
    return Utils::hash_combine(Utils::hash_combine(0, static_cast<std::uint64_t>(static_cast<std::int64_t>(m_))),
                               keys);
}

void StateVector::_check_mode_count(const StateVector& other) {
    if (m_ == 0)
        m_ = other.m_;
    else if (m_ != other.m_)
        throw std::runtime_error("The mode count in both StateVectors is different");
}

StateVector& StateVector::operator+=(const StateVector& other) {
    _check_mode_count(other);
    for (const auto& [state, added] : other.components_) {
        const Amplitude amplitude = added;  // `other` may be this vector
        if (!(squared_magnitude(amplitude) > threshold)) continue;
        auto [position, inserted] = components_.try_emplace(state, amplitude);
        if (!inserted) position->second += amplitude;
    }
    normalized_ = false;
    return *this;
}

StateVector& StateVector::operator+=(const AnyFockState& state) { return *this += StateVector(state); }

StateVector& StateVector::operator-=(const StateVector& other) {
    StateVector negated(other);
    negated *= minus_one;
    return *this += negated;
}

StateVector& StateVector::operator-=(const AnyFockState& state) { return *this -= StateVector(state); }

StateVector& StateVector::operator*=(const StateVector& other) {
    if (components_.empty()) {
        *this = other;
        return *this;
    }
    check_combination(*this, other, HUGE_VAL, false);
    Components product;
    product.max_load_factor(1.0f);
    product.reserve(components_.size() * other.components_.size());
    bool collided = false;
    for (const auto& [left, x] : components_) {
        for (const auto& [right, y] : other.components_) {
            const Amplitude amplitude = x * y;
            auto [position, inserted] = product.try_emplace(left * right, amplitude);
            if (!inserted) {
                // Mixed kinds promote to one key: the amplitudes of both paths add up.
                position->second += amplitude;
                collided = true;
            }
        }
    }
    m_ += other.m_;
    normalized_ = normalized_ && other.normalized_ && !collided;
    components_ = std::move(product);
    return *this;
}

StateVector& StateVector::operator*=(const AnyFockState& state) { return *this *= StateVector(state); }

StateVector& StateVector::operator*=(Amplitude scalar) {
    if (scalar.real() == 1.0 && scalar.imag() == 0.0) return *this;
    for (auto& component : components_) component.second *= scalar;
    normalized_ = false;
    return *this;
}

StateVector StateVector::merge(const StateVector& other) const {
    if (m_ != other.m_) throw std::invalid_argument("State vectors with different numbers of modes can't be merged");
    check_combination(*this, other, HUGE_VAL, true);
    StateVector result;
    for (const auto& [left, x] : components_)
        for (const auto& [right, y] : other.components_)
            result.components_[MathUtils::details::Merge::apply<AnyFockState>(left, right)] += x * y;
    result.m_ = m_;
    result.normalized_ = normalized_ && other.normalized_;
    return result;
}

StateVector merge(const StateVector& a, const StateVector& b, double threshold, InterruptSignalHandler::Poll poll) {
    // Only the pairs whose product reaches the threshold are kept: at most (sum |x|)(sum |y|) / threshold.
    check_combination(a, b,
                      threshold > 0 ? magnitude_sum(a) * magnitude_sum(b) / threshold * (1 + 1e-9) : HUGE_VAL, true);
    StateVector result;
    std::size_t pairs = 0;
    for (auto left = a.begin_unnormalized(); left != a.end(); ++left) {
        for (auto right = b.begin_unnormalized(); right != b.end(); ++right) {
            poll.every(pairs++);
            const StateVector::Amplitude product = left->second * right->second;
            if (threshold <= std::hypot(product.real(), product.imag()))
                result.components_[MathUtils::details::Merge::apply<AnyFockState>(left->first, right->first)] +=
                    product;
        }
    }
    result.m_ = a.m_;
    return result;
}

void StateVector::_check_power_range(unsigned long k) const {
    if (k == 0) throw std::invalid_argument("Power must be at least 1");
    if (k > UINT32_MAX)
        throw std::overflow_error(fmt::format("Power {} is out of range for a state vector of {} modes", k, m_));
}

double StateVector::_power_peak_bytes(const Footprint::Keys& keys, double copy_bytes, unsigned long k) {
    // Follows the squarings of `pow`: each product is built while both its operands and the other one live. A
    // product reserves room for all its components; the first operands are copies of the vector.
    const auto bytes = [&](double copies) {
        if (copies == 1) return copy_bytes;
        const Footprint::Keys power = Footprint::power(keys, copies);
        return Footprint::filled_map_bytes<Components>(power, power.count);
    };
    double result = 1, base = 1, peak = 0;
    for (unsigned long remaining = k - 1; remaining != 0;) {
        if (remaining & 1) {
            peak = std::max(peak, bytes(result) + bytes(base) + bytes(result + base));
            result += base;
        }
        remaining >>= 1;
        if (remaining != 0) {
            peak = std::max(peak, bytes(result) + bytes(base) + bytes(2 * base));
            base *= 2;
        }
    }
    return peak;
}

StateVector StateVector::pow(unsigned long k) const {
    _check_power_range(k);
    TensorPower::Extent extent;
    extent.include_modes(m_);
    Footprint::Keys keys;
    for (const auto& [state, amplitude] : components_) {
        extent.include(state);
        keys.add(state);
    }
    extent.check(k);
    TensorPower::check_terms(components_.size(), k, _power_peak_bytes(keys, Footprint::vector_heap_bytes(*this), k),
                             "components");
    StateVector base(*this);
    StateVector result(*this);
    for (unsigned long remaining = k - 1; remaining != 0;) {
        if (remaining & 1) result *= base;
        remaining >>= 1;
        if (remaining != 0) base *= base;
    }
    return result;
}

const AnyFockState& StateVector::sample() {
    double remaining = std::generate_canonical<double, 53>(RNG::rng);
    normalize();
    if (components_.empty()) throw std::runtime_error("Unable to sample from an empty state vector");
    for (const auto& [state, amplitude] : components_) {
        remaining -= squared_magnitude(amplitude);
        if (remaining < 0) return state;
    }
    return components_.begin()->first;  // rounding left a remainder: fall back to the first component
}

std::vector<AnyFockState> StateVector::samples(unsigned long count, double caller_bytes_per_sample) {
    normalize();
    std::vector<AnyFockState> drawn;
    if (count == 0) return drawn;
    if (components_.empty()) throw std::runtime_error("Unable to sample from an empty state vector");
    double largest = 0;  // every draw may copy the largest key
    for (const auto& component : components_) largest = std::max(largest, Footprint::key_heap_bytes(component.first));
    Footprint::require_samples(count, sizeof(AnyFockState) + largest + caller_bytes_per_sample,
                               "a state vector", "states");
    std::vector<const AnyFockState*> states;
    std::vector<double> weights;
    states.reserve(components_.size());
    weights.reserve(components_.size());
    for (const auto& [state, amplitude] : components_) {
        states.push_back(&state);
        weights.push_back(squared_magnitude(amplitude));
    }
    std::discrete_distribution<int> choose(weights.begin(), weights.end());
    drawn.reserve(count);
    for (unsigned long i = 0; i < count; ++i) drawn.push_back(*states[choose(RNG::rng)]);
    return drawn;
}

std::unordered_map<FockState, std::pair<double, StateVector>> StateVector::measure(const std::vector<int>& modes) {
    normalize();
    std::vector<char> is_measured(static_cast<std::size_t>(std::max(m_, 0)), 0);
    for (int mode : modes)
        if (mode >= 0 && mode < m_) is_measured[mode] = 1;
    std::unordered_map<FockState, std::pair<double, StateVector>> outcomes;
    std::vector<int> measured_counts, remaining_counts;
    for (const auto& [state, amplitude] : components_) {
        const std::vector<int> counts = mode_counts(state);
        measured_counts.clear();
        remaining_counts.clear();
        for (int mode = 0; mode < m_; ++mode) {
            // A key with fewer modes than the vector reads its missing modes as empty.
            const int count = mode < static_cast<int>(counts.size()) ? counts[mode] : 0;
            (is_measured[mode] ? measured_counts : remaining_counts).push_back(count);
        }
        const double probability = squared_magnitude(amplitude);
        StateVector remainder = AnyFockState(FockState(remaining_counts)) * amplitude;
        // try_emplace leaves `remainder` untouched when the outcome is already there.
        auto [outcome, inserted] = outcomes.try_emplace(FockState(measured_counts), probability, std::move(remainder));
        if (!inserted) {
            outcome->second.first += probability;
            outcome->second.second += remainder;
        }
    }
    return outcomes;
}

StateVectorDistribution StateVector::split_by_photon_and_tag_count() const {
    // Group key: the photon count of a plain state; the photons per noise tag 0..max of a noisy one.
    const auto group_key = [](const AnyFockState& state) {
        struct Visitor {
            std::vector<int> operator()(const FockState& plain) const { return {plain.n()}; }
            std::vector<int> operator()(const NoisyFockState& noisy) const {
                const auto groups = noisy.split_state();
                if (groups.empty()) return {};
                std::vector<int> per_tag(static_cast<std::size_t>(groups.rbegin()->first) + 1, 0);
                for (const auto& [tag, photons] : groups) per_tag[tag] = photons.n();
                return per_tag;
            }
            std::vector<int> operator()(const AnnotatedFockState&) const {
                throw std::invalid_argument("Annotated FockState can't be split");
            }
        };
        return std::visit(Visitor{}, state);
    };
    std::map<std::vector<int>, std::pair<StateVector, double>> groups;
    for (const auto& [state, amplitude] : components_) {
        auto& group = groups[group_key(state)];
        group.first += amplitude * state;
        group.second += squared_magnitude(amplitude);
    }
    StateVectorDistribution distribution;
    for (auto& [key, group] : groups) {
        group.first.normalize();
        for (int photons : group.first.n()) distribution.n_max = std::max(distribution.n_max, photons);
        distribution[group.first] = group.second;
    }
    return distribution;
}

StateVector operator+(StateVector v, const StateVector& w) { return std::move(v += w); }
StateVector operator-(StateVector v, const StateVector& w) { return std::move(v -= w); }
StateVector operator*(StateVector v, const StateVector& w) { return std::move(v *= w); }
StateVector operator+(StateVector v, const AnyFockState& s) { return std::move(v += StateVector(s)); }
StateVector operator+(const AnyFockState& s, StateVector v) { return std::move(v += StateVector(s)); }
StateVector operator-(StateVector v, const AnyFockState& s) { return std::move(v -= StateVector(s)); }

StateVector operator-(const AnyFockState& s, StateVector v) {
    v *= minus_one;
    return std::move(v += StateVector(s));
}

StateVector operator*(StateVector v, const AnyFockState& s) { return std::move(v *= StateVector(s)); }

StateVector operator*(const AnyFockState& s, StateVector v) {
    StateVector result(s);
    return std::move(result *= v);
}

StateVector operator+(const AnyFockState& s, const AnyFockState& t) { return StateVector(s) + StateVector(t); }
StateVector operator-(const AnyFockState& s, const AnyFockState& t) { return StateVector(s) - StateVector(t); }
StateVector operator+(const FockState& s, const FockState& t) { return AnyFockState(s) + AnyFockState(t); }
StateVector operator-(const FockState& s, const FockState& t) { return AnyFockState(s) - AnyFockState(t); }
StateVector operator-(const AnyFockState& s) { return StateVector(s) * minus_one; }
StateVector operator-(const StateVector& v) { return StateVector(v) * minus_one; }
StateVector operator*(StateVector v, std::complex<double> c) { return std::move(v *= c); }
StateVector operator*(std::complex<double> c, StateVector v) { return std::move(v *= c); }
StateVector operator*(std::complex<double> c, const AnyFockState& s) { return StateVector(s) * c; }
StateVector operator*(const AnyFockState& s, std::complex<double> c) { return StateVector(s) * c; }

void fmt::formatter<StateVector>::write_text(fmt::memory_buffer& out, const StateVector& vector) {
    // Kept components: |a|^2 >= threshold^2. The norm also takes NaN weights, which are not printed.
    const double bound = StateVector::threshold * StateVector::threshold;
    const SquaredNorm squared =
        squared_norm(vector.begin_unnormalized(), vector.end(), [bound](double weight) { return !(weight < bound); });
    const double norm = std::sqrt(squared.sum);
    auto sink = fmt::appender(out);
    if (norm == 0.0) {
        fmt::format_to(sink, "|>");
        return;
    }
    bool first = true;
    for (auto component = vector.begin_unnormalized(); component != vector.end(); ++component) {
        if (!(squared_magnitude(component->second) >= bound)) continue;
        const StateVector::Amplitude scaled = squared.scaled(component->second);
        const double re = std::round(scaled.real() / norm * 1000) / 1000;
        const double im = std::round(scaled.imag() / norm * 1000) / 1000;
        const bool own_sign = (re < 0 && im == 0) || (re == 0 && im < 0);
        if (!first && !own_sign) fmt::format_to(sink, "+");
        first = false;
        if (im == 0 && re == 1) {
            // a coefficient of exactly 1 is left out
        } else if (im == 0 && re != 0) {
            fmt::format_to(sink, "{}*", re);
        } else if (re == 0 && im == 1) {
            fmt::format_to(sink, "I*");
        } else if (re == 0 && im != 0) {
            fmt::format_to(sink, "{}I*", im);
        } else {
            fmt::format_to(sink, "({}{:+}I)*", re, im);
        }
        fmt::format_to(sink, "{}", component->first);
    }
}
