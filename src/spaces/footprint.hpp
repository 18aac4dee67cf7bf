#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "runtime/memory_budget.hpp"
#include "states/any_fock_state.hpp"
#include "states/fock_state.hpp"

class StateVector;

// What the results of the containers' products take in memory, counted from the operands before anything
// is built, for the checks that refuse a result that cannot be held (`Memory::require`). Counts are
// doubles: a product of sizes may exceed 64 bits, and then it is simply far above any room.

namespace Footprint {

/// Bytes one node of the standard hash map `Map` takes: its link, its value, and the hash code that the
/// standard library keeps beside the value unless the hash cannot throw.
template <class Map>
double node_bytes() noexcept {
    constexpr bool cached = !std::is_nothrow_invocable_v<const typename Map::hasher&, const typename Map::key_type&>;
    return Memory::heap_block(sizeof(void*) + sizeof(typename Map::value_type) + (cached ? sizeof(std::size_t) : 0));
}

/// Bucket bytes per entry of a hash map at the peak of its filling: after its last growth it holds at most
/// two 8-byte buckets per entry, and while it grows the old bucket array lives beside the new one.
inline constexpr double kBucketBytes = 3 * sizeof(void*);

/// What one entry of `Map` takes at the peak of filling it, the heap bytes of its key aside.
template <class Map>
double entry_bytes() noexcept {
    return node_bytes<Map>() + kBucketBytes;
}

/// The buckets of a hash map of maximum load factor 1 once it reserved room for `count` entries: the first
/// prime of libstdc++'s table at or above `count`, or 1 (held inside the map) for none.
double reserved_buckets(double count) noexcept;

/// The heap bytes of an array of `buckets` buckets: none for the one bucket a map holds inside itself.
double bucket_array_bytes(double buckets) noexcept;

/// The peak bytes of a hash map of maximum load factor 1 that reserved room for `reservation` entries and is
/// then filled with `entries` entries of `entry_bytes` bytes each (node and key arrays): the entries beside
/// the bucket array, and at each growth past the bucket count (to the first prime at or above twice it) the
/// entries so far beside the old array and the new one. O(log(entries / reservation)).
double filled_map_bytes(double entries, double entry_bytes, double reservation) noexcept;

/// A summary of a set of basic states, enough to bound the heap bytes of their keys and of the keys of
/// products that take one state from each of several such sets: how many, their photons on average, at
/// most and at least, the bytes of their annotations on average, and which kinds occur.
struct Keys {
    double count = 0;
    double mean_photons = 0;
    double most_photons = 0;
    double least_photons = 0;
    double mean_annotation_bytes = 0;
    bool noisy = false;
    bool annotated = false;

    /// The summary of the states added one by one with `add`.
    void add(const FockState& state) noexcept;
    void add(const AnyFockState& state) noexcept;

    /// Heap bytes of one key on average, from above, beyond its place in a node: the photon code beyond 8
    /// photons, the noise tags of a noisy key, the map of an annotated one. Exact for the arrays when every
    /// key has as many photons.
    double heap_bytes() const noexcept;

private:
    double photon_sum_ = 0, annotation_sum_ = 0;
};

/// The keys of the products (tensor products or merges) of one state of `a` with one state of `b`: counts
/// multiplied, photons and annotations added, kinds promoted to the richest.
Keys product(const Keys& a, const Keys& b) noexcept;
/// The keys of the products of one state from each of k copies of `a` (k = 0: one empty state).
Keys power(const Keys& a, double k) noexcept;

/// The heap bytes of one key beyond its place in a node (its code, noise tags, annotations), from above.
double key_heap_bytes(const AnyFockState& state) noexcept;
double key_heap_bytes(const FockState& state) noexcept;

/// The bytes a copy of `vector` takes beyond the vector object itself: its components and bucket array.
/// (A vector being built takes more: see `entry_bytes`.)
double vector_heap_bytes(const StateVector& vector) noexcept;

/// Refuses, with `Memory::TooLarge` naming "A list of {count} samples of {source}", a list of `count` draws
/// of `item_bytes` bytes each.
void require_samples(std::size_t count, double item_bytes, std::string_view source, std::string_view things);

/// The heap bytes an annotated state's annotations take: its map, their groups and values.
double annotation_bytes(const AnyFockState& state) noexcept;

/// `filled_map_bytes` of a map `Map` filled with the keys that `keys` summarises.
template <class Map>
double filled_map_bytes(const Keys& keys, double reservation) noexcept {
    return filled_map_bytes(keys.count, node_bytes<Map>() + keys.heap_bytes(), reservation);
}

}  // namespace Footprint
