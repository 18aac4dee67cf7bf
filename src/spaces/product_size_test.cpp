#include "spaces/product_size.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "spaces/pruned_products.hpp"

namespace {

using ProductSize::Item;
using ProductSize::Tally;

// The oracle: every tuple of one item per factor, its weight multiplied in list order from 1.0 as the walk
// multiplies it, kept when it passes the bound of every depth; no ordering, no pruning of siblings.
void brute_force(const std::vector<std::vector<Item>>& factors, const std::vector<double>& bounds, std::size_t depth,
                 double weight, double terms, double photons, Tally& tally) {
    if (depth == factors.size()) {
        tally.entries += 1;
        tally.terms += terms;
        tally.photons += photons;
        return;
    }
    for (const Item& item : factors[depth]) {
        const double product = item.magnitude * weight;
        if (!(product >= bounds[factors.size() - 1 - depth])) continue;
        brute_force(factors, bounds, depth + 1, product, terms * item.terms,
                    photons * item.terms + item.photons * terms, tally);
    }
}

// Weights as the factors of a product hold them: a few large, many small, some zero or NaN, with repeats.
std::vector<Item> random_items(std::mt19937& random, std::size_t count) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::uniform_int_distribution<int> small(0, 4);
    std::vector<Item> items;
    for (std::size_t i = 0; i < count; ++i) {
        const int kind = small(random);
        const double magnitude = kind == 0   ? 0.0
                                 : kind == 1 ? 0.25
                                 : kind == 2 ? std::nan("")
                                             : std::pow(uniform(random), 3);
        items.push_back({magnitude, static_cast<double>(1 + small(random)), static_cast<double>(small(random) * 3)});
    }
    return items;
}

std::vector<double> bounds_of(const std::vector<std::vector<Item>>& factors, double threshold) {
    std::vector<std::vector<std::pair<int, double>>> weights;
    for (const auto& factor : factors) {
        weights.emplace_back();
        for (const Item& item : factor) weights.back().emplace_back(0, item.magnitude);
    }
    return compute_pruning_bounds(weights, threshold);
}

void expect_same(const Tally& actual, const Tally& expected) {
    EXPECT_EQ(actual.entries, expected.entries);
    EXPECT_DOUBLE_EQ(actual.terms, expected.terms);
    EXPECT_DOUBLE_EQ(actual.photons, expected.photons);
}

TEST(ProductSize, PairsAndBranchesThatPassTheThresholdAreCountedExactly) {
    std::mt19937 random(11);
    // (factor count, entries per factor, threshold): thresholds that cut nothing, some, and nearly everything.
    const struct {
        std::size_t factors, entries;
        double threshold;
    } cases[] = {{2, 7, 1e-3}, {2, 30, 0.01}, {2, 30, 0.2}, {2, 1, 0.5}, {3, 6, 1e-4}, {3, 9, 0.01},
                 {4, 5, 1e-3}, {5, 4, 0.02}, {6, 3, 1e-6}, {3, 8, 0.9},  {2, 12, 0.0625}};
    for (const auto& c : cases) {
        for (int draw = 0; draw < 20; ++draw) {
            std::vector<std::vector<Item>> factors;
            for (std::size_t i = 0; i < c.factors; ++i) factors.push_back(random_items(random, c.entries));
            const std::vector<double> bounds = bounds_of(factors, c.threshold);
            Tally expected;
            brute_force(factors, bounds, 0, 1.0, 1.0, 0.0, expected);
            expect_same(ProductSize::kept_branches(factors, bounds, HUGE_VAL), expected);
            if (c.factors == 2) {
                Tally pairs;  // a pair product compares with the threshold itself, not with pruning bounds
                brute_force(factors, {c.threshold, 0.0}, 0, 1.0, 1.0, 0.0, pairs);
                expect_same(ProductSize::kept_pairs(factors[0], factors[1], c.threshold), pairs);
            }
        }
    }
}

TEST(ProductSize, ACountStopsOnceItPassesItsLimit) {
    const std::vector<std::vector<Item>> factors(12, std::vector<Item>{{0.5, 1, 1}, {0.5, 1, 0}});
    const std::vector<double> bounds = bounds_of(factors, 1e-9);
    EXPECT_EQ(ProductSize::kept_branches(factors, bounds, HUGE_VAL).entries, 4096);
    const Tally stopped = ProductSize::kept_branches(factors, bounds, 100);
    EXPECT_GT(stopped.entries, 100);
    EXPECT_LT(stopped.entries, 4096);
}

TEST(ProductSize, MergedStatesAreBoundedByThePhotonTotals) {
    ProductSize::PhotonCounts ones, twos;
    ones.set(1);
    twos.set(0).set(2);
    // Totals of one count from each: {1} + {0, 2} + {0, 2} = {1, 3, 5}.
    const ProductSize::PhotonCounts reached = ProductSize::totals({ones, twos, twos});
    EXPECT_EQ(reached.count(), 3u);
    EXPECT_TRUE(reached.test(1) && reached.test(3) && reached.test(5));
    // Over 4 modes: C(4, 1) + C(6, 3) + C(8, 5) states.
    EXPECT_NEAR(ProductSize::states_with_photons(4, reached), 4 + 20 + 56, 1e-6);
    EXPECT_EQ(ProductSize::states_with_photons(0, ProductSize::totals({})), 1);
}

}  // namespace
