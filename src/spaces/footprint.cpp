#include "spaces/footprint.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "spaces/state_vector.hpp"

namespace Footprint {

namespace {

using AnnotationMap = AnnotatedFockState::AnnotationMap;

/// The bytes of one annotation value beyond its group's node: a tree node per tag, and the tag's own
/// array when it does not fit the string's inline buffer.
double annotation_value_bytes(const Annotation& annotation) noexcept {
    double bytes = 0;
    for (const auto& [tag, value] : annotation) {
        bytes += Memory::heap_block(4 * sizeof(void*) + sizeof(std::pair<const std::string, std::complex<float>>));
        if (tag.size() > 15) bytes += Memory::heap_block(static_cast<double>(tag.size()) + 1);
    }
    return bytes;
}

}  // namespace

double annotation_bytes(const AnyFockState& state) noexcept {
    const auto* annotated = std::get_if<AnnotatedFockState>(&state);
    if (!annotated) return 0;
    double bytes = 0;
    for (const auto& [mode, groups] : annotated->annotations()) {
        bytes += node_bytes<AnnotationMap>() + sizeof(void*);  // the entry and its bucket
        for (const auto& group : groups)
            bytes += Memory::heap_block(2 * sizeof(void*) + sizeof(group)) + annotation_value_bytes(group.second);
    }
    return bytes;
}

void Keys::add(const FockState& state) noexcept {
    count += 1;
    photon_sum_ += state.n();
    mean_photons = photon_sum_ / count;
    most_photons = std::max(most_photons, static_cast<double>(state.n()));
    least_photons = count == 1 ? state.n() : std::min(least_photons, static_cast<double>(state.n()));
}

void Keys::add(const AnyFockState& state) noexcept {
    std::visit(
        [this](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, FockState>) {
                add(held);
            } else if constexpr (std::is_same_v<Held, NoisyFockState>) {
                add(held.state());
                noisy = true;
            } else {
                add(held.fs());
                annotated = true;
            }
        },
        state);
    annotation_sum_ += annotation_bytes(state);
    mean_annotation_bytes = annotation_sum_ / count;
}

double Keys::heap_bytes() const noexcept {
    // Keys of p photons each have arrays of p bytes: their code beyond 8 photons, their noise tags. Of keys of
    // different photon counts, only the mean is known: an array of p bytes takes at most p + 23 bytes of heap,
    // and at least 32, so p + 24 bounds it from 9 bytes on, p + 32 from 1 byte on.
    const bool alike = least_photons == most_photons && most_photons <= CodeBuffer::max_size;
    const auto photons = static_cast<std::size_t>(alike ? most_photons : 0);
    double bytes = alike ? CodeBuffer::heap_bytes(photons)
                         : (most_photons > CodeBuffer::inline_capacity ? mean_photons + 24 : 0);
    // The noise tags (an annotated key may be promoted).
    if (noisy || annotated) bytes += alike ? (photons > 0 ? Memory::heap_block(most_photons) : 0) : mean_photons + 32;
    if (annotated)
        bytes += Memory::heap_block(sizeof(AnnotationMap)) + Memory::heap_block(2 * sizeof(void*)) +
                 mean_annotation_bytes;
    return bytes;
}

double key_heap_bytes(const AnyFockState& state) noexcept {
    Keys keys;
    keys.add(state);
    return keys.heap_bytes();
}

double key_heap_bytes(const FockState& state) noexcept {
    Keys keys;
    keys.add(state);
    return keys.heap_bytes();
}

double vector_heap_bytes(const StateVector& vector) noexcept {
    // A copy has as many buckets as its original; one bucket is held inside the map.
    const double buckets = vector.bucket_count() > 1 ? static_cast<double>(vector.bucket_count()) : 0.0;
    double bytes = Memory::heap_block(buckets * sizeof(void*));
    for (auto component = vector.begin_unnormalized(); component != vector.end(); ++component)
        bytes += node_bytes<StateVector::Components>() + key_heap_bytes(component->first);
    return bytes;
}

double reserved_buckets(double count) noexcept {
    if (!(count > 0)) return 1;
#if defined(__GLIBCXX__)
    // The table's own lookup, as `reserve` makes it.
    if (count < 0x1p62)
        return static_cast<double>(
            std::__detail::_Prime_rehash_policy(1.0f)._M_next_bkt(static_cast<std::size_t>(std::ceil(count))));
#endif
    return 2 * count + 16;
}

double bucket_array_bytes(double buckets) noexcept {
    return buckets > 1 ? Memory::heap_block(buckets * sizeof(void*)) : 0.0;
}

double filled_map_bytes(double entries, double entry_bytes, double reservation) noexcept {
    // libstdc++ grows a map when an entry would pass its bucket count: a map without buckets of its own to 13,
    // another to the first prime at or above twice its count. The growth comes once the new node is made.
    double buckets = reservation > 0 ? reserved_buckets(reservation) : 1;
    double peak = 0;
    while (entries > buckets || (buckets == 1 && entries > 0)) {
        const double grown = buckets == 1 ? 13 : reserved_buckets(std::max(buckets + 2, 2 * buckets));
        const double held = buckets == 1 ? 1 : buckets + 1;
        peak = std::max(peak, held * entry_bytes + bucket_array_bytes(buckets) + bucket_array_bytes(grown));
        buckets = grown;
    }
    return std::max(peak, entries * entry_bytes + bucket_array_bytes(buckets));
}

void require_samples(std::size_t count, double item_bytes, std::string_view source, std::string_view things) {
    Memory::require_list(count, item_bytes, 0, [&](double bytes, double room) {
        return Memory::too_large(fmt::format("A list of {} samples of {}", count, source), static_cast<double>(count),
                                 things, bytes, room);
    });
}

Keys product(const Keys& a, const Keys& b) noexcept {
    Keys keys;
    keys.count = a.count * b.count;
    keys.mean_photons = a.mean_photons + b.mean_photons;
    keys.most_photons = a.most_photons + b.most_photons;
    keys.least_photons = a.least_photons + b.least_photons;
    keys.mean_annotation_bytes = a.mean_annotation_bytes + b.mean_annotation_bytes;
    keys.noisy = a.noisy || b.noisy;
    keys.annotated = a.annotated || b.annotated;
    return keys;
}

Keys power(const Keys& a, double k) noexcept {
    Keys keys = a;
    keys.count = k == 0 ? 1 : std::pow(a.count, k);
    keys.mean_photons = a.mean_photons * k;
    keys.most_photons = a.most_photons * k;
    keys.least_photons = a.least_photons * k;
    keys.mean_annotation_bytes = a.mean_annotation_bytes * k;
    return keys;
}

}  // namespace Footprint
