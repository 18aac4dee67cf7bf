#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/disposal.hpp"
#include "runtime/interrupt.hpp"
#include "spaces/squared_magnitude.hpp"
#include "states/any_fock_state.hpp"

class StateVectorDistribution;
namespace Footprint {
struct Keys;
}

/// A superposition: complex amplitudes over basic states of any kind (plain, noisy and annotated keys
/// may coexist). Normalisation is lazy: amplitudes are stored as given and divided by the 2-norm only
/// when an operation asks for normalised values. Components are visited in the order of the hash map
/// (no sorting); one unchanged vector always yields one and the same order.
class StateVector {
public:
    using Amplitude = std::complex<double>;
    /// A large map of components that an interruption drops is freed in the background.
    using Components = Disposal::FreedAsideOnInterruption<std::unordered_map<AnyFockState, Amplitude>>;
    using const_iterator = Components::const_iterator;

    /// Negligibility bound of normalisation (|a|^2 below it is erased), addition and equality.
    static constexpr double threshold = 1e-12;

    /// The empty vector: no component, 0 modes, not flagged normalised.
    StateVector();
    /// One component, `state` with amplitude 1; the mode count is the state's.
    explicit StateVector(AnyFockState state);

    /// The components as stored, in stored order; nothing is changed.
    const_iterator begin_unnormalized() const noexcept { return components_.begin(); }
    const_iterator end() const noexcept { return components_.end(); }
    /// Normalises first when the flag is clear, then iterates as `begin_unnormalized`.
    const_iterator begin_normalized();

    /// Divides the amplitudes by the 2-norm (an all-zero or empty vector is left as it is, with the
    /// warning "Unable to normalize an object with only null components" on the User channel), erases
    /// the components whose finite |a|^2 lies below `threshold`, and sets the flag. O(size).
    /// The norm neither overflows nor underflows: where the plain sum of |a|^2 is infinite, zero or subnormal
    /// while the amplitudes are finite and not all zero, it is taken over the amplitudes scaled by a power of two
    /// near the largest part, which are then divided by it; every other vector is divided by its plain norm.
    void normalize();
    /// The erasing step of `normalize`: drops every component whose |a|^2 is finite and below `threshold`.
    void _eraseNullAmplitudeComponents();

    std::size_t size() const noexcept { return components_.size(); }
    bool empty() const noexcept { return components_.empty(); }
    bool isNormalized() const noexcept { return normalized_; }
    int modeCount() const noexcept { return m_; }
    /// The buckets of the component map, as many as a copy allocates.
    std::size_t bucket_count() const noexcept { return components_.bucket_count(); }

    /// The stored amplitude of `state`; clears the flag. An absent key throws std::out_of_range
    /// "unordered_map::at: key not found" and inserts nothing.
    Amplitude& at(const AnyFockState& state);
    const Amplitude& at(const AnyFockState& state) const;
    /// The amplitude of `state`, inserted at 0 when absent; clears the flag, never changes the mode count.
    Amplitude& operator[](const AnyFockState& state);
    /// The key at position `pos` of the stored order; throws std::runtime_error
    /// "Out of bounds component (pos=<pos>, size=<size>)" past the end. O(pos).
    const AnyFockState& componentAt(std::size_t pos) const;
    /// Whether `state` is a key (components of amplitude 0 count).
    bool hasComponent(const AnyFockState& state) const { return components_.contains(state); }
    /// The distinct photon counts of the keys.
    std::unordered_set<int> n() const;

    /// Equality up to scale: exact amplitude comparison when both sides are flagged normalised,
    /// otherwise the components with |a|^2 >= `threshold` of each side, scaled by that side's own norm
    /// (taken as `normalize` takes it, without overflow), must match exactly. Different mode counts are never equal.
    bool operator==(const StateVector& other) const;
    bool operator!=(const StateVector& other) const { return !(*this == other); }
    /// A hash that agrees with `==`: the mode count combined with an order-independent sum over the keys
    /// that equality compares (|a|^2 >= `threshold`); amplitudes are left out, since equality ignores
    /// scale. O(size).
    std::size_t hash() const noexcept;

    /// Adds the other's components whose |x|^2 exceeds `threshold`; an unset mode count (0) takes the
    /// other's, two different ones throw std::runtime_error "The mode count in both StateVectors is
    /// different" before anything changes. Clears the flag.
    StateVector& operator+=(const StateVector& other);
    StateVector& operator+=(const AnyFockState& state);
    /// `+=` of the other with every amplitude multiplied by -1.
    StateVector& operator-=(const StateVector& other);
    StateVector& operator-=(const AnyFockState& state);
    /// Tensor product with `other` on the right (its modes last); an empty vector takes a copy of
    /// `other`. Keys that coincide after promotion of mixed kinds add their amplitudes. The vector is
    /// unchanged when a state product throws. O(size * other.size).
    StateVector& operator*=(const StateVector& other);
    StateVector& operator*=(const AnyFockState& state);
    /// Scales every amplitude by `scalar` and clears the flag; a scalar of exactly 1 changes nothing.
    StateVector& operator*=(Amplitude scalar);

    /// Merge product: photons of each pair of components put together mode by mode, amplitudes
    /// multiplied and accumulated. Different mode counts throw std::invalid_argument "State vectors
    /// with different numbers of modes can't be merged". O(size * other.size).
    StateVector merge(const StateVector& other) const;
    /// The k-fold tensor power by repeated squaring. k = 0 throws std::invalid_argument "Power must be
    /// at least 1"; a power above 2^32 - 1 throws std::overflow_error "Power <k> is out of range for a
    /// state vector of <m> modes". Before anything is built, a power whose components break the rules
    /// of `FockState::pow` throws its errors, and one whose components cannot fit in memory throws
    /// `Memory::TooLarge` (a std::bad_alloc).
    StateVector pow(unsigned long k) const;

    /// Draws one key with probability |a|^2 (one uniform double from the calling thread's `RNG::rng`,
    /// drawn first), after normalising. The reference stays valid while the vector is unchanged.
    /// Throws std::runtime_error "Unable to sample from an empty state vector" when nothing is left.
    const AnyFockState& sample();
    /// `count` independent draws (copies), in drawing order, after normalising; count 0 gives an empty
    /// list. Throws as `sample` when count > 0 and nothing is left. Before drawing, a list that cannot be
    /// held throws `Memory::TooLarge` (a std::bad_alloc); `caller_bytes_per_sample` is what the caller adds
    /// per sample once it has the list, counted in that check. O(size + count log size).
    std::vector<AnyFockState> samples(unsigned long count, double caller_bytes_per_sample = 0);
    /// Measures the photon counts of `modes` (ascending mode order; repeats and modes outside 0..m-1
    /// have no effect), after normalising: for each outcome its probability and the unnormalised plain
    /// vector left on the other modes.
    std::unordered_map<FockState, std::pair<double, StateVector>> measure(const std::vector<int>& modes);
    /// Groups the components by photon count per noise tag; each group becomes one normalised vector
    /// weighted by the group's summed |a|^2. An annotated key throws std::invalid_argument
    /// "Annotated FockState can't be split". The vector itself is not normalised.
    StateVectorDistribution split_by_photon_and_tag_count() const;

private:
    friend StateVector merge(const StateVector& a, const StateVector& b, double threshold,
                             InterruptSignalHandler::Poll poll);
    friend struct SvdProducts;  // builds the power of a one-component vector as the distribution products do
    void _check_mode_count(const StateVector& other);  // takes other.m_ when unset, throws on a mismatch
    void _check_power_range(unsigned long k) const;    // the 32-bit range of a power
    // The peak bytes of the squarings of `pow(k)` for components summarised by `keys`, a copy of the vector
    // taking `copy_bytes`.
    static double _power_peak_bytes(const Footprint::Keys& keys, double copy_bytes, unsigned long k);

    Components components_;
    int m_ = 0;
    bool normalized_ = false;
};

StateVector operator+(StateVector v, const StateVector& w);
StateVector operator-(StateVector v, const StateVector& w);
/// Tensor product, the left operand's modes first.
StateVector operator*(StateVector v, const StateVector& w);
StateVector operator+(StateVector v, const AnyFockState& s);
/// The vector is the receiving side: its mode count rules.
StateVector operator+(const AnyFockState& s, StateVector v);
StateVector operator-(StateVector v, const AnyFockState& s);
/// The state minus the vector.
StateVector operator-(const AnyFockState& s, StateVector v);
/// Tensor product, the state's modes last.
StateVector operator*(StateVector v, const AnyFockState& s);
/// Tensor product, the state's modes first.
StateVector operator*(const AnyFockState& s, StateVector v);
/// The superposition of two basic states, each of its own kind; equal states give amplitude 2.
StateVector operator+(const AnyFockState& s, const AnyFockState& t);
/// Equal states give one component of amplitude 0.
StateVector operator-(const AnyFockState& s, const AnyFockState& t);
StateVector operator+(const FockState& s, const FockState& t);
StateVector operator-(const FockState& s, const FockState& t);
/// The state with amplitude -1 and its mode count.
StateVector operator-(const AnyFockState& s);
/// Every amplitude multiplied by -1; the flag is cleared.
StateVector operator-(const StateVector& v);
/// Scalar products: a copy scaled by `c` (flag cleared unless `c` is exactly 1).
StateVector operator*(StateVector v, std::complex<double> c);
StateVector operator*(std::complex<double> c, StateVector v);
/// The one-state vector of `s` with amplitude `c`.
StateVector operator*(std::complex<double> c, const AnyFockState& s);
StateVector operator*(const AnyFockState& s, std::complex<double> c);
/// Weighted merge: every pair of components whose amplitude product has magnitude (hypot) at least
/// `threshold` adds that product to the merge of their states. Mode counts are not compared; the
/// result takes `a`'s. `poll` is polled as the pairs go by.
StateVector merge(const StateVector& a, const StateVector& b, double threshold, InterruptSignalHandler::Poll poll = {});

template <>
struct std::hash<StateVector> {
    std::size_t operator()(const StateVector& vector) const noexcept { return vector.hash(); }
};

/// The text form: each component with |a|^2 >= threshold^2, in stored order, as a coefficient (its
/// amplitude over the norm of those components, taken without overflow as `normalize` takes it, each part rounded
/// half away from zero to 3 decimals)
/// followed by its ket; "|>" when that norm is 0. Only the empty format specifier is accepted.
template <>
struct fmt::formatter<StateVector> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for StateVector");
        return it;
    }

    template <typename FormatContext>
    auto format(const StateVector& vector, FormatContext& ctx) const -> decltype(ctx.out()) {
        fmt::memory_buffer text;
        write_text(text, vector);
        return std::copy(text.begin(), text.end(), ctx.out());
    }

private:
    static void write_text(fmt::memory_buffer& out, const StateVector& vector);
};
