#include "source/distribution_footprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "source/source.hpp"
#include "states/fock_state_codes.hpp"

namespace {

struct SourceCase {
    double e, g, indistinguishability, losses;
    bool g2_distinguishable;
};

// Tagged with one and with two fresh tags an emitter, tagged with g2 = 0, and without tags (with and without pairs).
const SourceCase sources[] = {
    {0.9, 0.02, 0.9, 0.3, true}, {0.9, 0.03, 0.8, 0.1, false}, {1, 0, 0.7, 0, true},
    {0.9, 0.02, 1, 0.3, false},  {1, 0, 1, 0.2, true},
};

Source make(const SourceCase& c) { return Source(c.e, c.g, c.indistinguishability, c.losses, c.g2_distinguishable); }

/// The per-mode distributions of `counts`, built as `Source::generate_distribution` builds them.
std::vector<StateVectorDistribution> modes_of(const Source& source, const std::vector<int>& counts, double threshold) {
    unsigned char tags = 0;
    std::vector<StateVectorDistribution> modes;
    for (const int k : counts) modes.push_back(source.probability_distribution(k, threshold, tags));
    return modes;
}

}  // namespace

TEST(DistributionFootprint, CountsTheStatesOfAModeAsTheWalkKeepsThem) {
    for (const SourceCase& c : sources) {
        const Source source = make(c);
        for (const int k : {1, 2, 3, 5, 7})
            for (const double threshold : {-1.0, 0.0, 1e-12, 1e-8, 1e-5, 1e-3, 0.05, 0.3, 0.95}) {
                unsigned char tags = 0;
                const auto built = static_cast<double>(source.probability_distribution(k, threshold, tags).size());
                EXPECT_EQ(DistributionFootprint::mode_states(source, k, threshold), built)
                    << c.e << " " << c.g << " " << c.indistinguishability << " " << c.g2_distinguishable << " k=" << k
                    << " threshold " << threshold;
            }
    }
}

TEST(DistributionFootprint, CountsTheStatesOfThePrunedProductAsItKeepsThem) {
    const std::vector<std::vector<int>> inputs = {{1, 1}, {2, 1}, {1, 1, 1, 1}, {3, 3}, {2, 0, 2, 1}, {1, 2, 1, 0, 1}};
    for (const SourceCase& c : sources) {
        const Source source = make(c);
        for (const auto& counts : inputs)
            for (const double threshold : {0.0, 1e-9, 1e-6, 1e-4, 1e-2}) {
                const std::vector<StateVectorDistribution> modes = modes_of(source, counts, threshold);
                // The thresholds of the product: the one the modes were built with, and some equal to a state of
                // the unpruned product, which the product keeps (a branch equal to its bound goes on).
                std::vector<double> products;
                for (const auto& entry : tensor_product(modes, 0.0)) products.push_back(entry.second);
                std::sort(products.begin(), products.end());
                std::vector<double> cuts = {threshold};
                for (const double quantile : {0.1, 0.5, 0.9})
                    cuts.push_back(products[static_cast<std::size_t>(quantile * static_cast<double>(products.size()))]);
                for (const double cut : cuts)
                    EXPECT_EQ(DistributionFootprint::product_states(modes, cut),
                              static_cast<double>(tensor_product(modes, cut).size()))
                        << c.e << " " << c.g << " " << fock_state_from_counts(counts).to_str() << " " << cut;
            }
    }
}

TEST(DistributionFootprint, EmptyModesAndSingleModes) {
    const Source source(0.9, 0.02, 0.9, 0.3, true);
    // A threshold above every outcome empties the modes, and any empty mode the product.
    EXPECT_EQ(DistributionFootprint::mode_states(source, 4, 0.95), 0);
    EXPECT_EQ(DistributionFootprint::product_states(modes_of(source, {1, 2}, 0.95), 0.95), 0);
    EXPECT_EQ(DistributionFootprint::product_states(modes_of(source, {1, 2}, 0.0), 0.95), 0);
    // One mode: the product is a copy of it, whatever the threshold.
    unsigned char tags = 0;
    const auto built = static_cast<double>(source.probability_distribution(3, 1e-3, tags).size());
    EXPECT_EQ(DistributionFootprint::product_states(modes_of(source, {3}, 1e-3), 1e-3), built);
}
