/*
 * Checks tensor and merge products over Fock states against weights worked out by hand and against
 * a plain enumeration of all tuples. In the randomised tests one set of weight maps feeds both
 * sides: it is wrapped into distributions or functions for the list products, and walked by the
 * recursive oracle for the expected map. Expected maps for distributions are rescaled to sum 1
 * when a threshold has cut weight, while those for functions are compared unscaled. Error paths
 * are compared as text made of exception type and message, so a changed message breaks these tests
 * as much as a changed result does.
 */
#include "spaces/fs_products.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "spaces/fs_test_support.hpp"

using fs_test::expect_same_weights;
using fs_test::failure_of;
using fs_test::fock;
using fs_test::random_weights;

namespace {

FockSpaceDistribution distribution(FsWeightMap map) { return {std::move(map), false, 0.0}; }

enum class Kind { tensor, merge };

// The oracle: every tuple of one entry per factor, weight multiplied in list order from 1.0, kept when
// its magnitude is at least the threshold, weights of equal states added up. No pruning.
void brute_force(const std::vector<FsWeightMap>& factors, std::size_t depth, const FockState& state, double weight,
                 double threshold, Kind kind, FsWeightMap& result) {
    // The threshold is tested on the finished product of one tuple, before equal states are
    // summed, so two tuples of 0.25 are both dropped at 0.3 although their sum is 0.5. At
    // threshold 0.0 a zero weight passes and still creates an entry.
    if (depth == factors.size()) {
        if (std::abs(weight) >= threshold) result[state] += weight;
        return;
    }
    // Recursion goes one level deep per factor. An empty factor ends the walk before a leaf is
    // reached, which leaves the result empty.
    for (const auto& [key, factor_weight] : factors[depth])
        brute_force(factors, depth + 1, kind == Kind::tensor ? state * key : state.merge(key), factor_weight * weight,
                    threshold, kind, result);
}

FsWeightMap brute_force(const std::vector<FsWeightMap>& factors, double threshold, Kind kind) {
    FsWeightMap result;
    // Merging needs equal mode counts, so the merge walk starts from a photonless state as long as
    // the first factor's keys, while the tensor walk starts from zero modes. For a merge the first
    // factor must therefore hold at least one entry, since its first key is dereferenced.
    const FockState start = kind == Kind::tensor ? FockState() : FockState(factors.at(0).begin()->first.m());
    brute_force(factors, 0, start, 1.0, threshold, kind, result);
    return result;
}

// Works on its own copy and needs a non-zero sum; an empty map comes back unchanged because
// nothing is divided.
FsWeightMap renormalised(FsWeightMap map) {
    double sum = 0.0;
    for (const auto& entry : map) sum += entry.second;
    for (auto& entry : map) entry.second /= sum;
    return map;
}

// The two single-photon states of two modes. Merging x with y and y with x both give |1,1>, which
// is the collision the merge tests build on.
const FockState x = fock({1, 0});
const FockState y = fock({0, 1});

}  // namespace

TEST(FockSpaceProducts, TensorPlacesTheRightOperandsModesLast) {
    const auto d = distribution({{x, 0.5}, {y, 0.5}});
    const FockSpaceDistribution one(fock({1}));
    expect_same_weights((d * one).map(), {{fock({1, 0, 1}), 0.5}, {fock({0, 1, 1}), 0.5}}, 0.0);
    expect_same_weights((one * d).map(), {{fock({1, 1, 0}), 0.5}, {fock({1, 0, 1}), 0.5}}, 0.0);
    // Multiplying by a bare state must agree exactly with multiplying by the distribution that
    // holds that state with probability 1.
    expect_same_weights((d * fock({1})).map(), (d * one).map(), 0.0);
    expect_same_weights((fock({1}) * d).map(), (one * d).map(), 0.0);
    expect_same_weights(tensor(d, fock({0, 2})).map(), {{fock({1, 0, 0, 2}), 0.5}, {fock({0, 1, 0, 2}), 0.5}}, 0.0);
    expect_same_weights(merge(d, fock({0, 2})).map(), {{fock({1, 2}), 0.5}, {fock({0, 3}), 0.5}}, 0.0);
}

TEST(FockSpaceProducts, MergeAddsThePairsThatMeet) {
    const auto d = distribution({{x, 0.5}, {y, 0.5}});
    // The pairs (x,y) and (y,x) contribute 0.25 each to |1,1>, hence 0.5, while the two doubled
    // states come from one pair each.
    const FsWeightMap expected{{fock({2, 0}), 0.25}, {fock({1, 1}), 0.5}, {fock({0, 2}), 0.25}};
    expect_same_weights(merge_product(d, d, 0.0).map(), expected);
    expect_same_weights(merge_product(std::vector{d, d}, 0.0).map(), expected);
    const FockSpaceFunction f = d.toFockSpaceFunction();
    expect_same_weights(merge_product(f, f).map(), expected);
    EXPECT_EQ(merge_product(f, f, 0.3).size(), 0u);  // the threshold applies per pair: each is 0.25
    const FockSpaceFunction g({{x, 0.8}, {y, 0.2}}, false);
    // 0.8 * 0.8 = 0.64 and twice 0.8 * 0.2 = 0.16 survive, while 0.2 * 0.2 = 0.04 falls below 0.1.
    // The remaining 0.96 is not scaled up to 1, because this is a function.
    expect_same_weights(merge_product(g, g, 0.1).map(), {{fock({2, 0}), 0.64}, {fock({1, 1}), 0.32}});
}

TEST(FockSpaceProducts, PairThresholdKeepsEqualAndRefusesEmpty) {
    const auto half = distribution({{x, 0.5}, {y, 0.5}});
    // All four pairs weigh 0.25, so nothing reaches 0.3 and the distribution result has nothing to
    // normalise.
    EXPECT_EQ(failure_of([&] { tensor_product(half, half, 0.3); }),
              "runtime_error: Unable to normalize an empty distribution");
    const auto a = distribution({{x, 0.6}, {y, 0.4}});
    const FockSpaceDistribution z(fock({1}));
    // The second pair weighs 0.4 * 1.0, exactly the threshold, so a strict comparison would lose
    // it.
    expect_same_weights(tensor_product(a, z, 0.4).map(), {{fock({1, 0, 1}), 0.6}, {fock({0, 1, 1}), 0.4}});
}

TEST(FockSpaceProducts, PruningBoundsAndTheThreeFactorExample) {
    const FockState p = fock({1}), q = fock({0});
    const auto factor = distribution({{p, 0.9}, {q, 0.1}});
    const std::vector<FockSpaceDistribution> factors(3, factor);
    const auto bounds = compute_pruning_bounds(factors, 0.05);
    ASSERT_EQ(bounds.size(), 3u);
    // Entry i is the threshold divided by i largest weights, the least a partial weight may be
    // with i factors still to come. After two factors a partial weight of 0.1 * 0.1 = 0.01 is
    // under 0.05 / 0.9, about 0.056, and can be cut.
    EXPECT_DOUBLE_EQ(bounds[0], 0.05);
    EXPECT_DOUBLE_EQ(bounds[1], 0.05 / 0.9);
    EXPECT_DOUBLE_EQ(bounds[2], 0.05 / 0.81);
    // Without factors the threshold itself remains as the single bound.
    EXPECT_EQ(compute_pruning_bounds(std::vector<FockSpaceDistribution>{}, 0.5), std::vector<double>{0.5});

    // One q gives 0.9 * 0.9 * 0.1 = 0.081 and stays; two give 0.009 and go. The kept weights sum
    // to 0.972, so |1,1,1> ends at 0.729 / 0.972 = 0.75.
    const FsWeightMap kept{
        {fock({1, 1, 1}), 0.729}, {fock({1, 1, 0}), 0.081}, {fock({1, 0, 1}), 0.081}, {fock({0, 1, 1}), 0.081}};
    expect_same_weights(tensor_product(factors, 0.05).map(), renormalised(kept));
    expect_same_weights(factor.pow(3).map(),
                        brute_force({factor.map(), factor.map(), factor.map()}, 0.0, Kind::tensor));
}

TEST(FockSpaceProducts, ListProductsMatchTheBruteForceOracle) {
    std::mt19937 generator(42);
    for (int trial = 0; trial < 40; ++trial) {
        const std::size_t count = 2 + trial % 3;
        // All factors of a trial share the mode count, because the merge product refuses unequal
        // lengths.
        const int modes = 2 + trial % 2;
        std::vector<FockSpaceDistribution> factors;
        std::vector<FsWeightMap> maps;
        for (std::size_t i = 0; i < count; ++i) {
            const int photons = 1 + static_cast<int>(i % 2);
            factors.push_back(distribution(random_weights(generator, modes, photons, 4, 0.01, 1.0)));
            // Read back from the constructed factor rather than from the random weights, so the
            // oracle multiplies the same numbers as the product under test.
            maps.push_back(factors.back().map());
        }
        for (const double threshold : {0.0, 1e-3, 1e-2, 0.04}) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " threshold " << threshold);
            for (const Kind kind : {Kind::tensor, Kind::merge}) {
                const FsWeightMap expected = brute_force(maps, threshold, kind);
                // With no surviving tuple the distribution product would throw instead of
                // returning something to compare.
                if (expected.empty()) continue;
                const FockSpaceDistribution product =
                    kind == Kind::tensor ? tensor_product(factors, threshold) : merge_product(factors, threshold);
                expect_same_weights(product.map(), renormalised(expected));
            }
            const FsWeightMap pair = brute_force({maps[0], maps[1]}, threshold, Kind::tensor);
            expect_same_weights(tensor_product(factors[0], factors[1], threshold).map(), renormalised(pair));
        }
    }
}

TEST(FockSpaceProducts, SignedFunctionListsPruneOnMagnitudes) {
    std::mt19937 generator(7);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<FockSpaceFunction> factors;
        std::vector<FsWeightMap> maps;
        for (int i = 0; i < 3; ++i) {
            factors.emplace_back(random_weights(generator, 2, 1 + i % 2, 3, -1.0, 1.0), false);
            maps.push_back(factors.back().map());
        }
        for (const double threshold : {0.0, 0.01, 0.05, 0.2}) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " threshold " << threshold);
            // No renormalising and no skip for an empty expectation here: functions keep their raw
            // weights and may end up empty.
            expect_same_weights(tensor_product(factors, threshold).map(), brute_force(maps, threshold, Kind::tensor));
            expect_same_weights(merge_product(factors, threshold).map(), brute_force(maps, threshold, Kind::merge));
            expect_same_weights(tensor_product(factors[0], factors[1], threshold).map(),
                                brute_force({maps[0], maps[1]}, threshold, Kind::tensor));
        }
    }
    // a negative partial weight is not cut at threshold 0
    const FockSpaceFunction minus(fock({1}), -0.5);
    // The first partial weight, -0.5, is below a bound of 0 as a signed number, yet the finished
    // product is +0.25.
    expect_same_weights(tensor_product(std::vector{minus, minus}, 0.0).map(), {{fock({1, 1}), 0.25}});
    expect_same_weights(tensor_product(std::vector{minus, FockSpaceFunction(fock({0}), 2.0)}, 0.0).map(),
                        {{fock({1, 0}), -1.0}});
}

TEST(FockSpaceProducts, AllZeroFactorGivesNoNaNBounds) {
    const FockSpaceFunction zeros({{fock({1}), 0.0}, {fock({0}), 0.0}}, false);
    const FockSpaceFunction ones({{fock({1}), 1.0}, {fock({0}), -1.0}}, false);
    const std::vector<FockSpaceFunction> factors{ones, zeros, ones};
    for (const double threshold : {0.0, 0.5}) {
        // The largest weight of the middle factor is 0, so a plain division at threshold 0 would
        // be 0 / 0. Comparisons with NaN are false, so such a bound would cut branches that must
        // stay.
        for (const double bound : compute_pruning_bounds(factors, threshold)) EXPECT_FALSE(std::isnan(bound));
    }
    // threshold 0 keeps the zero products, as the pair loop does; a positive threshold keeps none
    const FockSpaceFunction kept = tensor_product(factors, 0.0);
    // Two states in each of three one-mode factors give 2 * 2 * 2 = 8 distinct keys.
    EXPECT_EQ(kept.size(), 8u);
    // Some of these products are negative zero, which compares equal to 0.0.
    for (const auto& entry : kept) EXPECT_EQ(entry.second, 0.0);
    EXPECT_EQ(tensor_product(tensor_product(ones, zeros, 0.0), ones, 0.0).size(), 8u);
    EXPECT_EQ(tensor_product(factors, 0.5).size(), 0u);
    EXPECT_EQ(tensor_product(std::vector{zeros, ones, ones}, 0.0).size(), 8u);
}

TEST(FockSpaceProducts, CollidingKeysAccumulate) {
    // Mixed mode counts make different pairs tensor into the same state: |1>|0,1> = |1,0>|1> = |1,0,1>.
    const FockSpaceFunction left({{fock({1}), 0.5}, {fock({1, 0}), 0.25}}, true);
    // |1,0,1> collects 0.5 * 2.0 and 0.25 * 4.0, so it must end at 2.0 rather than at whichever
    // pair was written last. The weights are exact in binary, which allows a tolerance of 0.
    const FockSpaceFunction right({{fock({0, 1}), 2.0}, {fock({1}), 4.0}}, true);
    const FsWeightMap expected{
        {fock({1, 0, 1}), 0.5 * 2.0 + 0.25 * 4.0}, {fock({1, 1}), 2.0}, {fock({1, 0, 0, 1}), 0.5}};
    expect_same_weights((left * right).map(), expected, 0.0);
    expect_same_weights(tensor_product(std::vector{left, right}, 0.0).map(), expected, 0.0);
    expect_same_weights(brute_force({left.map(), right.map()}, 0.0, Kind::tensor), expected, 0.0);
}

TEST(FockSpaceProducts, ListEdgeCases) {
    const auto d = distribution({{x, 0.95}, {y, 0.05}});
    // one factor: a plain copy, threshold not applied
    expect_same_weights(tensor_product(std::vector{d}, 0.9).map(), d.map(), 0.0);
    expect_same_weights(merge_product(std::vector{d}, 0.9).map(), d.map(), 0.0);
    // no factor
    expect_same_weights(tensor_product(std::vector<FockSpaceDistribution>{}, 0.0).map(), {{FockState(), 1.0}}, 0.0);
    EXPECT_EQ(failure_of([] { merge_product(std::vector<FockSpaceDistribution>{}, 0.0); }),
              "runtime_error: Unable to normalize an empty distribution");
    EXPECT_EQ(tensor_product(std::vector<FockSpaceFunction>{}, 0.0).size(), 0u);
    EXPECT_EQ(merge_product(std::vector<FockSpaceFunction>{}, 0.0).size(), 0u);

    // Moving the map out of a copy yields a distribution without entries, while d stays intact for
    // the checks below.
    auto emptied = d;
    (void)std::move(emptied).toFockSpaceFunction();
    EXPECT_EQ(failure_of([&] { tensor_product(std::vector{d, emptied, d}, 0.0); }),
              "runtime_error: Unable to normalize an empty distribution");
    // The position of the empty factor decides the error: in first place it fails on a missing
    // optional, in second place it leaves no pairs and fails when the result is normalised.
    EXPECT_THROW(merge_product(std::vector{emptied, d}, 0.0), std::bad_optional_access);
    EXPECT_EQ(failure_of([&] { merge_product(std::vector{d, emptied}, 0.0); }),
              "runtime_error: Unable to normalize an empty distribution");
    EXPECT_EQ(failure_of([&] { merge_product(std::vector{d, distribution({{fock({1, 0, 0}), 1.0}})}, 0.0); }),
              "runtime_error: Cannot merge fock states of different length");
    // The operator checks its result and throws, whereas `tensor` on the next line passes the
    // empty map through.
    EXPECT_EQ(failure_of([&] { emptied* fock({1}); }), "runtime_error: Unable to normalize an empty distribution");
    EXPECT_EQ(tensor(emptied, fock({1})).size(), 0u);

    const FockSpaceFunction f = d.toFockSpaceFunction();
    EXPECT_EQ(tensor_product(std::vector{f, FockSpaceFunction(), f}, 0.0).size(), 0u);
    EXPECT_EQ(merge_product(std::vector{FockSpaceFunction(), f}, 0.0).size(), 0u);
    // The merge overload for referenced functions takes non-const references, so a mutable copy is
    // needed; `std::ref(f)` on the const f would not match it.
    FockSpaceFunction g = f;
    EXPECT_EQ(merge_product(std::vector{std::ref(g), std::ref(g)}, 0.0), merge_product(f, f, 0.0));
}

TEST(FockSpaceProducts, Powers) {
    const auto d = distribution({{x, 0.25}, {y, 0.75}});
    expect_same_weights(d.pow(0).map(), {{FockState(), 1.0}}, 0.0);
    EXPECT_EQ(d.pow(0).get_m(), 0);
    expect_same_weights(d.pow(1).map(), d.map(), 0.0);
    expect_same_weights(d.pow(2).map(), (d * d).map());
    const FockSpaceFunction f({{x, -1.0}, {y, 2.0}}, false);
    // The zeroth power follows the list product without factors: the empty function here, but the
    // empty state with probability 1 for a distribution.
    EXPECT_EQ(f.pow(0).size(), 0u);
    expect_same_weights(f.pow(1).map(), f.map(), 0.0);
    expect_same_weights(f.pow(2).map(), (f * f).map(), 0.0);
    expect_same_weights(f.pow(3).map(), brute_force({f.map(), f.map(), f.map()}, 0.0, Kind::tensor), 0.0);
}

TEST(FockSpaceProducts, MixedDistributionAndFunctionProducts) {
    const auto d = distribution({{x, 0.5}, {y, 0.5}});
    const FockSpaceFunction f(fock({1}), -2.0);
    // 0.5 * -2.0 = -1.0 in both entries; the result is a function, so negative weights are kept
    // and not rescaled.
    expect_same_weights((d * f).map(), {{fock({1, 0, 1}), -1.0}, {fock({0, 1, 1}), -1.0}}, 0.0);
    expect_same_weights((f * d).map(), {{fock({1, 1, 0}), -1.0}, {fock({1, 0, 1}), -1.0}}, 0.0);
    expect_same_weights((f * fock({0, 1})).map(), {{fock({1, 0, 1}), -2.0}}, 0.0);
    expect_same_weights((fock({0, 1}) * f).map(), {{fock({0, 1, 1}), -2.0}}, 0.0);
    expect_same_weights(merge(f, fock({2})).map(), {{fock({3}), -2.0}}, 0.0);
}

TEST(FockSpaceProducts, EveryTensorPathRefusesAPhotonBeyondMode255) {
    std::vector<int> counts(201, 0);
    counts[200] = 1;  // a photon in mode 200: two copies put the second one in mode 401
    const FockState far = fock(counts);
    const FockSpaceDistribution d(far);
    const FockSpaceFunction f(far, 1.0);
    const std::string refused = "runtime_error: Photon mode index would exceed 255";
    EXPECT_EQ(failure_of([&] { d* d; }), refused);
    EXPECT_EQ(failure_of([&] { d.pow(2); }), refused);
    EXPECT_EQ(failure_of([&] { tensor_product(std::vector{d, d}, 0.0); }), refused);
    EXPECT_EQ(failure_of([&] { f.pow(2); }), refused);
    EXPECT_EQ(failure_of([&] { tensor_product(std::vector{f, f, f}, 0.0); }), refused);
    // Mode 59 is harmless alone, but behind 201 modes the photon lands in mode 201 + 59 = 260.
    std::vector<int> last_of_sixty(60, 0);
    last_of_sixty[59] = 1;
    EXPECT_EQ(failure_of([&] { tensor_product(std::vector{f, FockSpaceFunction(fock(last_of_sixty), 1.0)}, 0.0); }),
              refused);
    // The merge product keeps the modes, and photonless modes beyond 255 are fine.
    EXPECT_EQ(merge_product(std::vector{d, d}, 0.0).get(far.merge(far)), 1.0);
    const FockSpaceDistribution wide(FockState(300, CodeBuffer()));
    // On the right the 300 photonless modes leave the photon at 200; on the left, as in the next
    // check, they push it to 300 + 200 = 500.
    EXPECT_EQ(tensor_product(std::vector{d, wide}, 0.0).get_m(), 201 + 300);
    EXPECT_EQ(failure_of([&] { tensor_product(std::vector{wide, d}, 0.0); }), refused);
}

TEST(FockSpaceProducts, RefusedBranchesAreThoseThatSurviveTheThreshold) {
    // The branch through the distant state is pruned before it is built, so it cannot be refused.
    std::vector<int> counts(201, 0);
    counts[200] = 1;
    // The photonless state followed by the distant one would put a photon in mode 401 and throw.
    // Its weight of 1e-9 is below 1e-6, so the product must succeed with the single photonless
    // pair of 402 modes.
    const FockSpaceFunction f({{fock(counts), 1e-9}, {fock(std::vector<int>(201, 0)), 1.0}}, false);
    const auto product = tensor_product(std::vector{f, f}, 1e-6);
    EXPECT_EQ(product.size(), 1u);
    EXPECT_EQ(product.get(FockState(402, CodeBuffer())), 1.0);
}

TEST(FockSpaceProducts, PowersOfAMillionFactorsWalkWithoutDeepRecursion) {
    // A walk with one stack frame per factor, like the oracle's, would need a million nested calls
    // here. The photonless one-mode state has weight 1.0, so the result can be compared exactly.
    const std::size_t k = 1'000'000;
    const FockSpaceDistribution vacuum(FockState(1));
    const auto d = vacuum.pow(k);
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.get(FockState(static_cast<int>(k), CodeBuffer())), 1.0);
    const auto f = FockSpaceFunction(FockState(1), 1.0).pow(k);
    EXPECT_EQ(f.get(FockState(static_cast<int>(k), CodeBuffer())), 1.0);
    // As the state's own power: the photon count is refused first, then a photon beyond mode 255.
    EXPECT_EQ(failure_of([] { FockSpaceDistribution(fock({1})).pow(1'000'000); }),
              "runtime_error: CodeBuffer limited to 0x1FF");
    EXPECT_EQ(failure_of([] { fock({1}).pow(1'000'000); }), "runtime_error: CodeBuffer limited to 0x1FF");
    // 300 photons fit the limit of 0x1FF = 511, so the photon count passes and the mode limit is
    // what refuses: the last photon would sit in mode 299.
    EXPECT_EQ(failure_of([] { FockSpaceDistribution(fock({1})).pow(300); }),
              "runtime_error: Photon mode index would exceed 255");
}
