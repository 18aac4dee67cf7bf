/*
 * Checks that both caches store and recombine back-end results alike, and pins down where their
 * storage differs. The typed tests run the same expectations on each cache: set an output list
 * through a counting loader, add probability vectors, look the records up as parts, merge, and
 * compare with hand-computed products. The remaining tests cover the sparse cache's shared index,
 * pruning and list reuse, and the refusal of vectors that do not fit their list.
 */
#include "simulators/strong_simulator_caches.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

using simulators::details::MapCache;
using simulators::details::VectorCache;

namespace {

FockState fs(std::vector<int> counts) { return FockState(counts); }

/// A loader that counts its calls and returns `states`.
struct CountingLoader {
    std::vector<FockState> states;
    int calls = 0;
    // The returned function captures `this`, so the `CountingLoader` must outlive every call made
    // through it.
    simulators::details::OutputLoader loader() {
        return [this] {
            ++calls;
            return states;
        };
    }
};

// The fixture holds nothing; it exists to carry the cache type into the typed tests.
template <typename Cache>
class CacheTest : public ::testing::Test {};

using CacheTypes = ::testing::Types<VectorCache, MapCache>;
TYPED_TEST_SUITE(CacheTest, CacheTypes);

}  // namespace

// Two components of one photon over two modes, all outputs above the cut: the full product, equal merged
// states summed (|1,1> is reached twice).
TYPED_TEST(CacheTest, TwoComponentsGiveTheFullProductDistribution) {
    // The threshold lies far below every product here, so nothing is pruned.
    TypeParam cache(1e-17);
    CountingLoader one_photon{{fs({1, 0}), fs({0, 1})}};
    const FockState a = fs({1, 0}), b = fs({0, 1});
    cache.set_output_states(1, 1, one_photon.loader());
    cache.add_result(1, a, 1.0, std::vector<double>{0.3, 0.7});
    cache.add_result(1, b, 1.0, std::vector<double>{0.6, 0.4});
    // Merging must work from the stored records alone, so the current list is dropped first.
    // `VectorCache` has no such method, hence the compile-time branch.
    if constexpr (std::is_same_v<TypeParam, MapCache>) cache.clear_internal_cache();

    const auto& record = cache.output_record(1, 1);
    std::vector<typename TypeParam::Part> parts{{record, cache.result_record(1, a)}, {record, cache.result_record(1, b)}};
    const FockSpaceFunction merged = cache.merge(parts, 1.0);
    // Four combinations fall on three states, |1,1> collecting 0.12 + 0.42 = 0.54.
    EXPECT_EQ(merged.size(), 3u);
    EXPECT_DOUBLE_EQ(merged.get(fs({2, 0})), 0.3 * 0.6);
    EXPECT_DOUBLE_EQ(merged.get(fs({1, 1})), 0.3 * 0.4 + 0.7 * 0.6);
    EXPECT_DOUBLE_EQ(merged.get(fs({0, 2})), 0.7 * 0.4);
    EXPECT_EQ(one_photon.calls, 1);
}

// Three parts merge level by level; equal partial states meet and must still add up to the brute-force
// convolution of the three output distributions.
TYPED_TEST(CacheTest, ThreeComponentsMatchTheConvolution) {
    TypeParam cache(1e-17);
    CountingLoader one_photon{{fs({1, 0, 0}), fs({0, 1, 0}), fs({0, 0, 1})}};
    const std::vector<FockState> components{fs({1, 0, 0}), fs({0, 1, 0}), fs({0, 0, 1})};
    // Each law sums to 1, so the unscaled merge has total 1 and the merge scaled by 0.5 below must
    // return 0.5.
    const std::vector<std::vector<double>> laws{{0.2, 0.3, 0.5}, {0.6, 0.1, 0.3}, {0.25, 0.25, 0.5}};
    cache.set_output_states(1, 1, one_photon.loader());
    for (std::size_t i = 0; i < 3; ++i) cache.add_result(1, components[i], 1.0, laws[i]);
    const auto& record = cache.output_record(1, 1);
    std::vector<typename TypeParam::Part> parts;
    for (const auto& component : components) parts.emplace_back(record, cache.result_record(1, component));
    const FockSpaceFunction merged = cache.merge(parts, 1.0);

    std::map<std::vector<int>, double> expected;
    // Enumerates the 27 combinations, which land on 10 distinct states; |3,0,0>, for instance, is
    // reached once, with 0.2 * 0.6 * 0.25 = 0.03.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c) {
                std::vector<int> counts(3, 0);
                ++counts[a], ++counts[b], ++counts[c];
                expected[counts] += laws[0][a] * laws[1][b] * laws[2][c];
            }
    EXPECT_EQ(merged.size(), expected.size());
    for (const auto& [counts, p] : expected) EXPECT_NEAR(merged.get(fs(counts)), p, 1e-15);
    FockSpaceFunction scaled;
    EXPECT_NEAR(cache.merge_into(parts, 1.0, 0.5, scaled), 0.5, 1e-15);
    EXPECT_NEAR(scaled.get(fs({1, 1, 1})), 0.5 * merged.get(fs({1, 1, 1})), 1e-15);
}

// Zero weight, no parts and an empty probability vector all give an empty function; branches below
// threshold / weight are cut.
TYPED_TEST(CacheTest, EmptyAndPrunedMerges) {
    TypeParam cache(0.1);
    CountingLoader one_photon{{fs({1, 0}), fs({0, 1})}};
    cache.set_output_states(1, 1, one_photon.loader());
    const FockState a = fs({1, 0});
    // `MapCache` already drops 0.05 at this point, while `VectorCache` stores both values and
    // prunes them in `merge`; the result must be the same.
    cache.add_result(1, a, 1.0, std::vector<double>{0.95, 0.05});
    const auto& record = cache.output_record(1, 1);
    std::vector<typename TypeParam::Part> parts{{record, cache.result_record(1, a)}};
    EXPECT_EQ(cache.merge(parts, 0.0).size(), 0u);
    EXPECT_EQ(cache.merge({}, 1.0).size(), 0u);

    const FockSpaceFunction pruned = cache.merge(parts, 1.0);  // cut 0.1: 0.05 is dropped
    EXPECT_EQ(pruned.size(), 1u);
    EXPECT_DOUBLE_EQ(pruned.get(fs({1, 0})), 0.95);

    const FockState never_computed = fs({0, 1});
    // Looking up a component that was never added creates an empty vector, and that one part must
    // empty the merge although the other still has outputs.
    parts.emplace_back(record, cache.result_record(1, never_computed));
    EXPECT_EQ(cache.merge(parts, 1.0).size(), 0u);
}

// Keys (2,1), (2,1), (2,2), (3,1) in this order load three lists, and a new cache loads them again.
TYPED_TEST(CacheTest, LoaderRunsOncePerConsecutivePair) {
    for (int computation = 0; computation < 2; ++computation) {
        TypeParam cache(1e-17);
        CountingLoader loader{{fs({1, 0}), fs({0, 1})}};
        // The repeated pair is adjacent on purpose. With (2,1) once more at the end, `VectorCache`
        // would still load three lists but `MapCache` four, as it keeps only the current one.
        const std::vector<std::pair<int, int>> keys{{2, 1}, {2, 1}, {2, 2}, {3, 1}};
        for (const auto& [n, k] : keys) cache.set_output_states(n, k, loader.loader());
        EXPECT_EQ(loader.calls, 3);
    }
}

TEST(MapCache, SharedIndexMapAndShorterFirstVector) {
    MapCache cache(1e-17);
    CountingLoader first_list{{fs({1, 0, 0}), fs({0, 1, 0})}};
    const FockState a = fs({1, 0, 0}), b = fs({0, 0, 1});
    cache.set_output_states(1, 1, first_list.loader());
    cache.add_result(1, a, 1.0, {0.4, 0.6});
    // Same pair, a list holding a new state: the second component extends the shared index map.
    CountingLoader second_list{{fs({0, 1, 0}), fs({0, 0, 1})}};
    // Without this, the pair (1,1) would match the list in use and the second loader would never
    // run.
    cache.clear_internal_cache();
    cache.set_output_states(1, 1, second_list.loader());
    // The vector starts as two zeros for the known states; |0,1,0> fills position 1 and |0,0,1> is
    // appended at position 2, giving {0, 0.5, 0.5}.
    cache.add_result(1, b, 1.0, {0.5, 0.5});

    const auto& index_map = cache.output_record(1, 1);
    EXPECT_EQ(index_map.size(), 3u);
    EXPECT_EQ(cache.result_record(1, a).size(), 2u);
    EXPECT_EQ(cache.result_record(1, b).size(), 3u);

    // The record now lists three states, but the walk stops at the two entries of this vector.
    const FockSpaceFunction alone = cache.merge({{index_map, cache.result_record(1, a)}}, 1.0);
    EXPECT_EQ(alone.size(), 2u);
    EXPECT_DOUBLE_EQ(alone.get(fs({1, 0, 0})), 0.4);
    const FockSpaceFunction second = cache.merge({{index_map, cache.result_record(1, b)}}, 1.0);
    EXPECT_EQ(second.size(), 2u);  // the zero at a's position is below the cut
    EXPECT_DOUBLE_EQ(second.get(fs({0, 0, 1})), 0.5);
}

TEST(MapCache, ZeroWeightStoresNothingAndSmallValuesAreDropped) {
    MapCache cache(0.01);
    CountingLoader list{{fs({1, 0}), fs({0, 1})}};
    cache.set_output_states(1, 1, list.loader());
    const FockState a = fs({1, 0}), b = fs({0, 1});
    cache.add_result(1, a, 0.0, {0.5, 0.5});
    // Searches the map directly because `result_record` would create the missing entry.
    EXPECT_TRUE(cache.values[1].find(a) == cache.values[1].end());
    cache.add_result(1, b, 0.5, {0.99, 0.01});  // cut 0.02
    EXPECT_EQ(cache.result_record(1, b), std::vector<double>{0.99});
    // The state of the dropped value gets no position either, so the index holds |1,0> alone.
    EXPECT_EQ(cache.output_record(1, 1).size(), 1u);
}

TEST(MapCache, CurrentListIsReusedUntilCleared) {
    MapCache cache(1e-17);
    CountingLoader loader{{fs({1, 0}), fs({0, 1})}};
    const auto& first = cache.set_output_states(2, 1, loader.loader());
    const auto& again = cache.set_output_states(2, 1, loader.loader());
    EXPECT_EQ(&first, &again);
    // The call count is the real proof of reuse: the returned reference is to the same member even
    // after a reload.
    EXPECT_EQ(loader.calls, 1);
    cache.clear_internal_cache();
    EXPECT_TRUE(cache.current_states.empty());
    cache.set_output_states(2, 1, loader.loader());
    EXPECT_EQ(loader.calls, 2);
}

// A probability vector that does not match its output list is refused instead of being read past its end.
TEST(Caches, MisalignedResultsAreRefused) {
    MapCache map_cache(1e-17);
    CountingLoader loader{{fs({1, 0}), fs({0, 1})}};
    map_cache.set_output_states(1, 1, loader.loader());
    // `MapCache` reads the vector against its current list while storing it, so one probability
    // for two states fails right here.
    EXPECT_THROW(map_cache.add_result(1, fs({1, 0}), 1.0, {1.0}), std::runtime_error);

    VectorCache vector_cache(1e-17);
    const auto& states = vector_cache.set_output_states(1, 1, loader.loader());
    // `VectorCache` accepts any length when storing; three values for two states are noticed only
    // when `merge` pairs the vector with its list.
    vector_cache.add_result(1, fs({1, 0}), 1.0, {0.2, 0.3, 0.5});
    EXPECT_THROW(vector_cache.merge({{states, vector_cache.result_record(1, fs({1, 0}))}}, 1.0), std::runtime_error);
}
