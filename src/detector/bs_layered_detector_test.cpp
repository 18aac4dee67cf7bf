#include "detector/bs_layered_detector.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <set>
#include <vector>

#include "runtime/interrupt.hpp"
#include "runtime/memory_budget.hpp"
#include "spaces/fs_function.hpp"
#include "states/fock_state_codes.hpp"
#include "states/state_test_helpers.hpp"

using Detector::BSLayeredDetector;
using state_tests::failure_of;

namespace {

/// Occupancy oracle: every assignment of n photons to the 2^layers outputs, each photon on output j with
/// probability prod over the layers of r (bit 0) or 1 - r (bit 1); entry k sums the assignments that
/// hit exactly k outputs.
std::vector<double> occupancy_law(int layers, double r, int n) {
    const int outputs = 1 << layers;
    std::vector<double> output_probability(outputs, 1.0);
    for (int j = 0; j < outputs; ++j)
        for (int layer = 0; layer < layers; ++layer) output_probability[j] *= (j >> layer) & 1 ? 1 - r : r;
    std::vector<double> law(n + 1, 0.0);
    std::vector<int> assignment(n, 0);
    while (true) {
        double probability = 1.0;
        std::set<int> hit;
        for (const int output : assignment) {
            probability *= output_probability[output];
            hit.insert(output);
        }
        law[hit.size()] += probability;
        int photon = 0;
        while (photon < n && ++assignment[photon] == outputs) assignment[photon++] = 0;
        if (photon == n) break;
    }
    return law;
}

}  // namespace

TEST(BSLayeredDetector, SmallCases) {
    const BSLayeredDetector detector(1, 0.5, "layered");
    EXPECT_EQ(detector.behaviour(), 3);
    EXPECT_FALSE(detector.is_always_deterministic());
    EXPECT_EQ(detector.get_efficiency(), 1.0);
    EXPECT_EQ(detector.detect(2), (std::vector<double>{0, 0.5, 0.5}));
    EXPECT_EQ(detector.detect(1), (std::vector<double>{0, 1}));
    EXPECT_EQ(detector.detect(0), (std::vector<double>{1}));
    EXPECT_EQ(detector.sample(1), 1);
    EXPECT_EQ(detector.sample(0), 0);
    EXPECT_TRUE(detector.is_deterministic(1));
    EXPECT_FALSE(detector.is_deterministic(2));
    EXPECT_EQ(BSLayeredDetector(0, 0.3, "none").detect(4), (std::vector<double>{0, 1, 0, 0, 0}));
}

TEST(BSLayeredDetector, MatchesTheOccupancyLaw) {
    for (const int layers : {1, 2, 3})
        for (const double r : {0.5, 0.2, 0.0, 1.0})
            for (int n = 0; n <= 5; ++n) {
                const BSLayeredDetector detector(layers, r, "d");
                const auto& detected = detector.detect(n);
                const auto expected = occupancy_law(layers, r, n);
                ASSERT_EQ(detected.size(), expected.size());
                for (int k = 0; k <= n; ++k)
                    EXPECT_NEAR(detected[k], expected[k], 1e-13) << layers << " layers, r " << r << ", n " << n;
            }
}

TEST(BSLayeredDetector, OneLayerSplitsEachModeBinomially) {
    const BSLayeredDetector detector(1, 0.25, "d");
    const FockSpaceFunction parent({{FockState(std::vector<int>{2, 1}), 0.5}, {FockState(std::vector<int>{0, 1}), 0.5}},
                                   false);
    const FockSpaceFunction child = detector._get_next_layer(parent);
    EXPECT_EQ(child.size(), 3u * 2u + 2u);
    EXPECT_DOUBLE_EQ(child.get(FockState(std::vector<int>{1, 1, 0, 1})), 0.5 * (2 * 0.25 * 0.75) * 0.75);
    EXPECT_DOUBLE_EQ(child.get(FockState(std::vector<int>{0, 0, 1, 0})), 0.5 * 0.25);
    double total = 0;
    for (const auto& [state, weight] : child) total += weight;
    EXPECT_NEAR(total, 1.0, 1e-15);
}

TEST(BSLayeredDetector, RefusesNegativeCountsAndOutOfRangeSettings) {
    const BSLayeredDetector detector(1, 0.5, "d");
    EXPECT_EQ(failure_of([&] { detector.detect(-1); }), "invalid_argument: Photon count must be at least 0 (got -1)");
    EXPECT_EQ(failure_of([&] { detector.sample(-1); }), "invalid_argument: Photon count must be at least 0 (got -1)");
    // Layer counts whose outputs a state cannot hold, and reflectivities outside the model (NaN included),
    // are refused with the value; the bounds are in the model.
    const std::string layers_refused = "invalid_argument: bs_layers must be in [0,8] (got {}): 8 is the largest layer "
                                       "count, as the 2^layers outputs must fit the 256 modes of a state";
    for (const int layers : {-1, 9, 31, 1 << 30})
        EXPECT_EQ(failure_of([&] { BSLayeredDetector(layers, 0.5, "d"); }),
                  fmt::format(fmt::runtime(layers_refused), layers));
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::string>> refused = {
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-0.1, "-0.1"}, {-0.5, "-0.5"}, {1.1, "1.1"},
        {inf, "inf"},                                      {-inf, "-inf"}};
    for (const auto& [reflectivity, text] : refused)
        EXPECT_EQ(failure_of([&] { BSLayeredDetector(1, reflectivity, "d"); }),
                  "invalid_argument: reflectivity must be in [0,1] (got " + text + ")");
    for (const double reflectivity : {0.0, -0.0, 1.0})
        EXPECT_EQ(failure_of([&] { BSLayeredDetector(BSLayeredDetector::max_bs_layers, reflectivity, "d"); }),
                  "no exception");
}

TEST(BSLayeredDetector, TheLargestTreeFillsAStateAndStillDetects) {
    // 8 layers, 256 outputs: two photons fire one output when they take the same side at every layer,
    // (r^2 + (1 - r)^2)^8, else two.
    for (const double r : {0.5, 0.3}) {
        const BSLayeredDetector detector(BSLayeredDetector::max_bs_layers, r, "largest");
        const double same_path = std::pow(r * r + (1 - r) * (1 - r), 8.0);
        const auto& two = detector.detect(2);
        ASSERT_EQ(two.size(), 3u);
        EXPECT_NEAR(two[1], same_path, 1e-15) << r;
        EXPECT_NEAR(two[2], 1 - same_path, 1e-12) << r;  // a sum of 256 * 255 / 2 arrangements
    }
    const BSLayeredDetector all_reflected(BSLayeredDetector::max_bs_layers, 1.0, "all reflected");
    EXPECT_EQ(all_reflected.detect(3), (std::vector<double>{0, 1, 0, 0}));
}

TEST(BSLayeredDetector, MorePhotonsThanAStateConstructorTakes) {
    // One layer, 300 photons: both outputs fire unless every photon takes the same side.
    const double r = 0.5;
    const BSLayeredDetector detector(1, r, "d");
    const auto& detected = detector.detect(300);
    ASSERT_EQ(detected.size(), 301u);
    EXPECT_NEAR(detected[1], 2 * std::pow(0.5, 300), 1e-100);
    EXPECT_NEAR(detected[2], 1.0, 1e-12);
}

TEST(BSLayeredDetector, CountsTheArrangementsThatEachLayerHolds) {
    // Oracle: the size of each layer that the enumeration builds, one layer at a time.
    struct Case {
        int layers;
        double reflectivity;
        int photons;
    };
    const std::vector<Case> cases{{3, 0.5, 2}, {3, 0.3, 4}, {2, 0.5, 5}, {4, 0.7, 3}, {3, 0.0, 4}, {3, 1.0, 3}};
    for (const auto& [layers, r, n] : cases) {
        const BSLayeredDetector detector(layers, r, "d");
        FockSpaceFunction arrangements(fock_state_from_counts({n}), 1.0);
        EXPECT_EQ(detector.arrangements(n, 0), 1.0);
        for (int layer = 1; layer <= layers; ++layer) {
            arrangements = detector._get_next_layer(arrangements);
            EXPECT_EQ(detector.arrangements(n, layer), static_cast<double>(arrangements.size()))
                << layers << " layers, r = " << r << ", " << n << " photons, layer " << layer;
        }
    }
}

TEST(BSLayeredDetector, RefusesALawWhoseEnumerationCannotBeHeldBeforeStartingIt) {
    // 12 photons over 256 outputs: C(267, 12), about 2e20 arrangements, more than any memory; refused at once.
    const BSLayeredDetector detector(BSLayeredDetector::max_bs_layers, 0.5, "largest");
    EXPECT_GT(detector.enumeration_bytes(12), 1e22);
    try {
        detector.detect(12);
        ADD_FAILURE() << "the law of 12 photons was enumerated";
    } catch (const Memory::TooLarge& refusal) {
        EXPECT_TRUE(std::string(refusal.what())
                        .starts_with("The law of a detector of 8 beam-splitter layers for 12 photons enumerates up to "
                                     "2.13e+20 arrangements over 256 outputs, about "))
            << refusal.what();
    }
    // Every photon taking the same way holds one arrangement per layer: nothing to refuse.
    EXPECT_EQ(BSLayeredDetector(BSLayeredDetector::max_bs_layers, 1.0, "mirror").detect(12)[1], 1.0);
    // Smaller laws of the same detector are still given.
    EXPECT_EQ(detector.detect(1), (std::vector<double>{0, 1}));
}

TEST(BSLayeredDetector, SaysWhichCountsItMayReportAsItsLawShowsThem) {
    for (const int layers : {0, 1, 2, 3})
        for (const double r : {0.5, 0.2, 0.0, 1.0})
            for (int n = 0; n <= 5; ++n) {
                const BSLayeredDetector detector(layers, r, "d");
                const std::vector<double> law = occupancy_law(layers, r, n);
                for (int k = -1; k <= n + 1; ++k)
                    EXPECT_EQ(detector.may_report(n, k), k >= 0 && k <= n && law[k] != 0)
                        << layers << " layers, r " << r << ", n " << n << ", k " << k;
            }
    // Answered without the law, which for 40 photons over 256 outputs no memory holds.
    const BSLayeredDetector largest(BSLayeredDetector::max_bs_layers, 0.5, "largest");
    EXPECT_TRUE(largest.may_report(40, 40));
    EXPECT_FALSE(largest.may_report(400, 257));
    EXPECT_FALSE(largest.may_report(40, 0));
}

TEST(BSLayeredDetector, AStoppedRunStopsAnEnumerationUnderWay) {
    // The poll that the enumeration serves: already stopped, the enumeration ends at its first poll, and the same
    // law is enumerated in full once the poll lets it.
    const InterruptSignalHandler::Run run(nullptr);
    run.request_stop();
    const BSLayeredDetector detector(4, 0.5, "d");
    {
        const Detector::PollScope scope{InterruptSignalHandler::Poll(&run)};
        EXPECT_THROW(detector._inner_detect(3), KeyboardInterruptException);
    }
    EXPECT_EQ(detector._inner_detect(3), occupancy_law(4, 0.5, 3));
}
