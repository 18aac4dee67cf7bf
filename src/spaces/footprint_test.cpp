#include "spaces/footprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

/// The peak of entries and bucket arrays that a real hash map of maximum load factor 1 reaches while it is filled
/// with `entries` entries of `entry_bytes` bytes each after reserving room for `reservation`, its bucket counts
/// read from it as it grows.
double observed_peak(std::size_t entries, double entry_bytes, std::size_t reservation) {
    std::unordered_map<std::size_t, int> map;
    map.max_load_factor(1.0f);
    if (reservation > 0) map.reserve(reservation);
    double buckets = static_cast<double>(map.bucket_count());
    double peak = 0;
    for (std::size_t entry = 0; entry < entries; ++entry) {
        map.emplace(entry, 0);
        const double now = static_cast<double>(map.bucket_count());
        if (now != buckets) {  // the old array lived beside the new one, with the entries so far
            const double arrays = Footprint::bucket_array_bytes(buckets) + Footprint::bucket_array_bytes(now);
            peak = std::max(peak, static_cast<double>(map.size()) * entry_bytes + arrays);
        }
        buckets = now;
    }
    return std::max(peak, static_cast<double>(entries) * entry_bytes + Footprint::bucket_array_bytes(buckets));
}

// The bucket counts that the estimates follow are those of the standard library's hash maps: reserved, and grown
// entry by entry past the reservation or from none.
TEST(Footprint, TheBucketsOfAFilledMapAreThoseOfTheStandardMaps) {
    for (const std::size_t reservation : {0ul, 1ul, 7ul, 1000ul, 4099ul, 100000ul}) {
        if (reservation > 0) {
            std::unordered_map<int, int> reserved;
            reserved.max_load_factor(1.0f);
            reserved.reserve(reservation);
            EXPECT_EQ(Footprint::reserved_buckets(static_cast<double>(reservation)),
                      static_cast<double>(reserved.bucket_count()))
                << reservation;
        }
        for (const std::size_t entries : {1ul, 12ul, 13ul, 14ul, 999ul, 5000ul, 100000ul, 250000ul})
            EXPECT_EQ(Footprint::filled_map_bytes(static_cast<double>(entries), 80, static_cast<double>(reservation)),
                      observed_peak(entries, 80, reservation))
                << entries << " entries after reserving " << reservation;
    }
    EXPECT_EQ(Footprint::reserved_buckets(0), 1.0);
    EXPECT_EQ(Footprint::bucket_array_bytes(1), 0.0);  // the bucket held inside the map
    EXPECT_EQ(Footprint::bucket_array_bytes(13), 112.0);
}

// Keys that all hold as many photons have arrays of a known size; of mixed counts, only a bound is known.
TEST(Footprint, KeysOfOnePhotonCountHaveExactArrays) {
    Footprint::Keys alike, mixed;
    for (int mode = 0; mode < 4; ++mode) {
        std::vector<int> counts(4, 5);
        counts[mode] = 7;  // 22 photons each
        alike.add(FockState(counts));
    }
    EXPECT_EQ(alike.heap_bytes(), CodeBuffer::heap_bytes(22));
    EXPECT_EQ(Footprint::power(alike, 3).heap_bytes(), CodeBuffer::heap_bytes(66));
    EXPECT_EQ(Footprint::product(alike, alike).heap_bytes(), CodeBuffer::heap_bytes(44));
    mixed.add(FockState(std::vector<int>{9, 0}));
    mixed.add(FockState(std::vector<int>{0, 21}));  // 15 photons on average
    EXPECT_EQ(mixed.heap_bytes(), 15.0 + 24);
    EXPECT_GE(mixed.heap_bytes(), (CodeBuffer::heap_bytes(9) + CodeBuffer::heap_bytes(21)) / 2);
    Footprint::Keys few;
    few.add(FockState(std::vector<int>{3, 5}));
    EXPECT_EQ(few.heap_bytes(), 0.0);  // inline
}

}  // namespace
