#include "spaces/footprint.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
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
    // An array of p bytes takes at most p + 23 bytes of heap, and at least 32: p + 24 from 9 bytes on, p + 32
    // from 1 byte on.
    double bytes = most_photons > CodeBuffer::inline_capacity ? mean_photons + 24 : 0;
    if (noisy || annotated) bytes += mean_photons + 32;  // the noise tags (an annotated key may be promoted)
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

void require_samples(double count, double item_bytes, std::string_view source, std::string_view things) {
    const double bytes = count * item_bytes;
    Memory::require(bytes, [&](double room) {
        return Memory::too_large(fmt::format("A list of {} samples of {}", count, source), count, things, bytes, room);
    });
}

Keys product(const Keys& a, const Keys& b) noexcept {
    Keys keys;
    keys.count = a.count * b.count;
    keys.mean_photons = a.mean_photons + b.mean_photons;
    keys.most_photons = a.most_photons + b.most_photons;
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
    keys.mean_annotation_bytes = a.mean_annotation_bytes * k;
    return keys;
}

}  // namespace Footprint
