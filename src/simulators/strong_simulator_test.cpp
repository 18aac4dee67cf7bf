/*
 * Checks the simulator's results against laws worked out independently: brute-force permanents,
 * convolutions of them, and amplitudes summed by hand. Small makers build states, mixtures and
 * detector lists, and a counting wrapper around a back-end shows which calls a run made and how
 * often. The tests start with configuration methods called directly, move on to whole runs with
 * detectors, heralds, superpositions and a photon source, and end with performance figures,
 * refusals and progress callbacks. Several tests keep one simulator or back-end through many
 * steps, so settings, figures and counters carry over and the order of statements matters.
 */
#include "runtime/explained_error_test_support.hpp"
#include "simulators/strong_simulator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/prob_backend_test_support.hpp"
#include "detector/bs_layered_detector.hpp"
#include "detector/ppnr_detector.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/interrupt_test_support.hpp"
#include "simulators/strong_simulator_test_support.hpp"
#include "states/state_test_helpers.hpp"

using strong_test::Distribution;

namespace {

FockState fs(std::vector<int> counts) { return FockState(counts); }
// Tags go to photons one by one in mode order, so there is one tag per photon and not per mode:
// counts {2, 0, 1, 0} with tags {1, 2, 3} put tags 1 and 2 in mode 0 and tag 3 in mode 2. Photons
// with equal tags form one interfering group.
NoisyFockState noisy(std::vector<int> counts, std::vector<unsigned char> tags) {
    return NoisyFockState(FockState(counts), tags, false);
}

using backend_test::all_kinds;
using backend_test::Kind;
using backend_test::make_backend;

// Returned as a shared pointer so that a test can hand the back-end to the simulator and still
// read its counters, or change its matrix, afterwards.
std::shared_ptr<strong_test::CountingBackend> counting_backend(const Matrix& u) {
    return std::make_shared<strong_test::CountingBackend>(make_backend(Kind::SLOS_V2, u));
}

// Entries are assigned, not added: a state listed twice would keep its last probability instead of
// the sum.
StateVectorDistribution mixture(const std::vector<std::pair<AnyFockState, double>>& entries) {
    StateVectorDistribution svd;
    for (const auto& [state, probability] : entries) svd[state] = probability;
    return svd;
}

// With these arguments a mode reads at most 1, however many photons reach it. This is why a herald
// of 1 on such a detector stands for one or more photons.
std::unique_ptr<Detector::ADetector> threshold_detector() {
    return std::make_unique<Detector::PPNRDetector>(0, 1, 1.0, "threshold");
}
std::unique_ptr<Detector::ADetector> perfect_detector() {
    return std::make_unique<Detector::PPNRDetector>(0, 0, 1.0, "Perfect");
}
// Differs from the perfect detector in its efficiency alone, which is enough to move a detector
// list to kind 3.
std::unique_ptr<Detector::ADetector> lossy_detector(double efficiency) {
    return std::make_unique<Detector::PPNRDetector>(0, 0, efficiency, "lossy");
}

// Takes makers instead of detectors because a detector list owns its elements through unique
// pointers and cannot be copied. A case table can hold makers, and each call builds a fresh list
// from them.
StrongSimulator::Detectors detectors_of(std::vector<std::function<std::unique_ptr<Detector::ADetector>()>> makers) {
    StrongSimulator::Detectors result;
    for (const auto& make : makers) result.push_back(make());
    return result;
}

// The pointers are borrowed: the detector list must outlive the returned vector.
std::vector<const Detector::ADetector*> raw(const StrongSimulator::Detectors& detectors) {
    std::vector<const Detector::ADetector*> result;
    for (const auto& detector : detectors) result.push_back(detector.get());
    return result;
}

using strong_test::message_of;

}  // namespace

// ---- Configuration ----------------------------------------------------------------------------------

TEST(StrongSimulatorConfig, DetectorKindSummaryAndHeraldPhotons) {
    StrongSimulator sim(make_backend(Kind::SLOS_V2, slos_test::haar_unitary(3, 1)));
    // The expected kind belongs to the whole list, not to one detector.
    struct Case {
        std::vector<std::function<std::unique_ptr<Detector::ADetector>()>> detectors;
        int kind;
    };
    const auto capped = [] { return std::make_unique<Detector::PPNRDetector>(0, 2, 1.0, "capped"); };
    const auto layered = [] { return std::make_unique<Detector::BSLayeredDetector>(1, 0.5, "layered"); };
    // The detector furthest from ideal decides: no detectors or perfect ones give 0, threshold
    // detectors alone give 1, a mix of perfect, threshold and capped ones gives 2, and a single
    // layered or lossy detector gives 3. The lists are shorter than the matrix's three modes in
    // places, which set_detectors accepts; compute is what compares the lengths.
    const std::vector<Case> cases{
        {{}, 0},
        {{perfect_detector, perfect_detector}, 0},
        {{threshold_detector, threshold_detector}, 1},
        {{perfect_detector, threshold_detector}, 2},
        {{threshold_detector, capped}, 2},
        {{threshold_detector, layered, perfect_detector}, 3},
        {{[] { return lossy_detector(0.9); }}, 3},
    };
    for (const auto& c : cases) {
        sim.set_detectors(detectors_of(c.detectors));
        EXPECT_EQ(sim.get_detector_kind(), c.kind);
    }

    // The photons expected by the heralds are summed over the modes: 1 + 3 = 4.
    sim.set_heralds({{0, 1}, {2, 3}});
    EXPECT_EQ(sim.get_herald_photons(), 4);
    // Feeding the simulator its own heralds must change nothing. The total would become 8 if it
    // were added to the old one, or 0 if the stored heralds were cleared before the argument was
    // read.
    sim.set_heralds(sim.get_heralds());
    EXPECT_EQ(sim.get_herald_photons(), 4);
    // Before the first run both figures stand at 1, so a later test can tell whether a refused run
    // touched them.
    EXPECT_EQ(sim.get_physical_perf(), 1.0);
    EXPECT_EQ(sim.get_logical_perf(), 1.0);
    EXPECT_THROW(StrongSimulator(nullptr), std::invalid_argument);
}

TEST(StrongSimulatorConfig, PreprocessingDropsLowPhotonCountsAndSmallProbabilities) {
    StrongSimulator sim(make_backend(Kind::SLOS_V2, slos_test::haar_unitary(3, 1)));
    sim.min_photons_filter = 2;
    // The entry with one photon fails the photon filter, and the one at 1e-7 falls below the floor
    // of 1e-6 times the largest probability.
    const StateVectorDistribution input =
        mixture({{fs({1, 1, 0}), 0.7}, {fs({1, 0, 0}), 0.3 - 1e-7}, {fs({0, 1, 1}), 1e-7}});
    const StateVectorDistribution reduced = sim.preprocessSvd(input);
    EXPECT_EQ(reduced.size(), 1u);  // 1e-7 <= 0.7 x 1e-6
    // Only the photon filter costs physical performance. The entry dropped for its small
    // probability still counts, hence 0.7 + 1e-7 and not 0.7.
    EXPECT_NEAR(sim.get_physical_perf(), 0.7 + 1e-7, 1e-15);
    // For an input without superpositions the floor of 0.7e-6 selects inputs but does not stay
    // behind as the output threshold.
    EXPECT_EQ(sim.threshold, 1e-16);

    // A superposition of two photon counts splits into its parts, weighted by their squared norms.
    StateVector superposition = std::complex<double>(std::sqrt(0.25)) * AnyFockState(fs({1, 1, 0}));
    // The squared norms are 0.25 for the two-photon part and 0.75 for the one-photon part. The
    // filter of 2 is still set, so the second part goes and the physical performance is 0.25.
    superposition += std::complex<double>(std::sqrt(0.75)) * AnyFockState(fs({1, 0, 0}));
    StateVectorDistribution with_superposition;
    with_superposition[superposition] = 1.0;
    const StateVectorDistribution parts = sim.preprocessSvd(with_superposition);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_NEAR(parts.begin()->second, 0.25, 1e-12);
    EXPECT_NEAR(sim.get_physical_perf(), 0.25, 1e-12);
    // With a superposition in the input the threshold does keep the floor: 0.25 x 1e-6, from the
    // largest probability after the split.
    EXPECT_NEAR(sim.threshold, 0.25e-6, 1e-18);

    // A vector without components has no photon count to filter on, so it is refused even though
    // its probability is 1.
    StateVectorDistribution empty_vector;
    empty_vector[StateVector()] = 1.0;
    EXPECT_EQ(message_of([&] { sim.preprocessSvd(empty_vector); }), "Received empty state vector");
}

TEST(StrongSimulatorConfig, MasksFollowHeraldsAndDetectors) {
    StrongSimulator sim(make_backend(Kind::SLOS_V2, slos_test::haar_unitary(3, 1)));
    // A lossy herald expecting nothing is left free: no mask at all.
    sim.set_detectors(detectors_of({perfect_detector, perfect_detector, [] { return lossy_detector(0.9); }}));
    // A lossy detector can read 0 although a photon arrived, so a mask demanding an empty mode 2
    // would discard outputs that pass the herald.
    sim.set_heralds({{2, 0}});
    sim.init_use_mask(false);
    EXPECT_EQ(sim.free_herald_modes, std::vector<int>{2});
    EXPECT_FALSE(sim.use_mask);
    // Without a mask in use, make_mask hands back a null pointer, which callers can pass on to the
    // back-end as it is.
    EXPECT_FALSE(sim.make_mask(2, fs({1, 1, 0})));

    sim.set_detectors({});
    sim.set_heralds({{1, 1}});
    // In this test the argument is true where the detector list is empty and false where detectors
    // are set; it has to agree with the list set just before.
    sim.init_use_mask(true);
    EXPECT_TRUE(sim.use_mask);
    EXPECT_TRUE(sim.free_herald_modes.empty());
    EXPECT_TRUE(sim.at_least_modes.empty());
    const auto mask = sim.make_mask(0, fs({1, 1, 0}));
    ASSERT_TRUE(mask);
    // The condition has one character per mode: a digit fixes the count and a blank leaves the
    // mode free. The mask's photon count, 2, is that of the state passed in.
    EXPECT_EQ(mask->conditions().front(), " 1 ");
    EXPECT_EQ(mask->n(), 2);

    sim.set_detectors(detectors_of({threshold_detector, threshold_detector, threshold_detector}));
    sim.init_use_mask(false);
    EXPECT_TRUE(sim.use_mask);
    // A threshold detector reads 1 for one photon or more, so the herald on mode 1 becomes a lower
    // bound instead of an exact count.
    EXPECT_EQ(sim.at_least_modes, std::vector<int>{1});
    // Telling the physical from the logical performance needs the weight of outputs that fail the
    // heralds. A mask would remove them before they are counted, so it is switched off and the
    // lower bounds are cleared.
    sim.differentiate_perf = true;
    sim.init_use_mask(false);
    EXPECT_FALSE(sim.use_mask);
    EXPECT_TRUE(sim.at_least_modes.empty());

    // 32 is the largest count a mask can hold ("P" leaves the mode free); 33 is refused.
    sim.set_detectors({});
    sim.set_heralds({{0, 32}});
    sim.init_use_mask(true);
    EXPECT_EQ(sim.make_mask(0, fs({1, 1, 0}))->conditions().front(), "P  ");
    // The mask is still in use from the call above, so make_mask gets as far as building the
    // condition. The refusal comes from there; setting the herald itself raises nothing.
    sim.set_heralds({{0, 33}});
    EXPECT_EQ(message_of([&] { sim.make_mask(0, fs({1, 1, 0})); }),
              "Cannot simulate an herald expecting more than 32 detected photons");
}

TEST(StrongSimulatorConfig, SelectionCount) {
    StrongSimulator sim(make_backend(Kind::SLOS_V2, slos_test::haar_unitary(3, 1)));
    struct Case {
        int herald_photons;
        bool use_mask;
        int expected;
    };
    // The arguments below are an input of 3 photons and a group of 1. Three herald photons select
    // 3 with the mask and 4 without it, while a single herald photon gives 2 either way.
    for (const Case c : {Case{3, true, 3}, Case{3, false, 4}, Case{1, true, 2}, Case{1, false, 2}}) {
        sim.set_heralds({{0, static_cast<unsigned char>(c.herald_photons)}});
        // Set by hand, bypassing init_use_mask, so that both branches are tried with the same
        // heralds.
        sim.use_mask = c.use_mask;
        EXPECT_EQ(sim.compute_selection_n(3, 1), c.expected);
    }
}

// ---- Back-end calls ---------------------------------------------------------------------------------

TEST(StrongSimulatorRoad, SingleInputTakesTheShortcut) {
    auto backend = counting_backend(slos_test::haar_unitary(3, 2));
    StrongSimulator sim(backend);
    sim.compute(StateVectorDistribution(fs({1, 1, 0})));
    // The mask is set once even though it is null here (see the last check), so the back-end does
    // not go on with a mask from earlier use.
    EXPECT_EQ(backend->set_mask, 1);
    EXPECT_EQ(backend->set_input_state, 1);
    // A lone plain input asks the back-end for its finished distribution and needs no
    // recombination of groups, hence no call for separate probabilities.
    EXPECT_EQ(backend->compute_distribution, 1);
    EXPECT_EQ(backend->compute_probabilities, 0);
    EXPECT_NEAR(sim.get_logical_perf(), 1.0, 1e-12);
    EXPECT_FALSE(backend->last_mask);
}

// Two inputs share the group |1,0,0>: it is computed once; each (selection count, photon count) list is
// loaded once; both caches give the same distribution.
TEST(StrongSimulatorRoad, SharedGroupsAreComputedOnce) {
    const Matrix u = slos_test::haar_unitary(3, 3);
    // Each input splits by tag into two groups of one photon, so there are four groups in total
    // but three distinct ones.
    const StateVectorDistribution input = mixture({{noisy({1, 1, 0}, {0, 1}), 0.5}, {noisy({1, 0, 1}, {0, 1}), 0.5}});
    // Holds the result of the first cache type so that the second pass can be compared with it.
    std::optional<FockSpaceDistribution> previous;
    for (const bool vector_cache : {false, true}) {
        auto backend = counting_backend(u);
        StrongSimulator sim(backend);
        sim.use_vector_cache = vector_cache;
        const FockSpaceDistribution result = sim.compute(input);
        EXPECT_EQ(backend->compute_probabilities, 3);  // |1,0,0>, |0,1,0>, |0,0,1>
        // All groups have one photon and both inputs have two, so they share one selection count.
        // One output list and one mask therefore serve the three groups.
        EXPECT_EQ(backend->get_fock_space, 1);
        EXPECT_EQ(backend->set_mask, 1);
        if (previous) strong_test::expect_same(result, *previous, 1e-12);
        previous = result;
    }
}

// ---- Exact distributions against independent oracles ------------------------------------------------

TEST(StrongSimulatorOracle, IndistinguishablePhotonsFollowThePermanents) {
    const Matrix u = slos_test::haar_unitary(4, 5);
    // Three photons without tags form a single group, so the law is one permanent per output with
    // no convolution.
    const std::vector<int> input{1, 1, 0, 1};
    const Distribution expected = strong_test::permanent_distribution(u, input);
    for (const Kind kind : all_kinds) {
        StrongSimulator sim(make_backend(kind, u));
        strong_test::expect_same(sim.compute(StateVectorDistribution(fs(input))), expected, 1e-12);
    }
}

TEST(StrongSimulatorOracle, DistinguishablePhotonsFollowTheSquaredPermanentLaw) {
    const Matrix u = slos_test::haar_unitary(4, 6);
    const Distribution expected = strong_test::distinguishable_distribution(u, {2, 0, 1, 0});
    for (const bool vector_cache : {false, true}) {
        StrongSimulator sim(make_backend(Kind::SLOS_V3, u));
        sim.use_vector_cache = vector_cache;
        // The tags differ even inside mode 0, so its two photons count as separate groups of
        // |1,0,0,0> and do not interfere. The three single-photon laws are convolved.
        const FockSpaceDistribution result = sim.compute(StateVectorDistribution(noisy({2, 0, 1, 0}, {1, 2, 3})));
        strong_test::expect_same(result, expected, 1e-12);
        // Nothing is filtered or heralded, so the merged products must add up to 1. A lost or
        // doubled product would show here before any renormalisation hides it.
        EXPECT_NEAR(sim.get_logical_perf(), 1.0, 1e-12);
    }
}

// A mixture of a plain input and a partially distinguishable one against the explicit mixture of the
// convolved group distributions.
TEST(StrongSimulatorOracle, PartiallyDistinguishableMixture) {
    const Matrix u = slos_test::haar_unitary(4, 7);
    Distribution expected;
    const Distribution plain = strong_test::permanent_distribution(u, {1, 1, 1, 0});
    // Tags {0, 0, 5} leave the first two photons in one group and the third alone. Groups do not
    // interfere, so their counts add and their laws convolve.
    const Distribution partial = strong_test::convolve(strong_test::permanent_distribution(u, {1, 1, 0, 0}),
                                                       strong_test::permanent_distribution(u, {0, 0, 1, 0}));
    for (const auto& [counts, p] : plain) expected[counts] += 0.4 * p;
    for (const auto& [counts, p] : partial) expected[counts] += 0.6 * p;
    const StateVectorDistribution input = mixture({{fs({1, 1, 1, 0}), 0.4}, {noisy({1, 1, 1, 0}, {0, 0, 5}), 0.6}});
    for (const Kind kind : all_kinds) {
        for (const bool vector_cache : {false, true}) {
            StrongSimulator sim(make_backend(kind, u));
            sim.use_vector_cache = vector_cache;
            strong_test::expect_same(sim.compute(input), expected, 1e-12);
        }
    }
}

namespace {

// `ideal` is the law of `input` before detection. It is mapped through the detectors by brute
// force, then filtered and renormalised, and the simulator must reach the same distribution and
// the same performance figures with its masks and shortcuts.
void check_detected_distributions(const Matrix& u, const StateVectorDistribution& input, const Distribution& ideal) {
    using Maker = std::function<std::unique_ptr<Detector::ADetector>()>;
    const Maker layered = [] { return std::make_unique<Detector::BSLayeredDetector>(1, 0.5, "layered"); };
    const Maker lossy = [] { return lossy_detector(0.8); };
    const Maker wires = [] { return std::make_unique<Detector::PPNRDetector>(2, 0, 0.9, "wires"); };
    // The photon minimum comes on top of the photons the heralds ask for.
    struct Case {
        std::vector<Maker> detectors;
        StrongSimulator::Heralds heralds;
        int min_photons;
    };
    // The cases cover heralds of 1 and of 0 on threshold detectors, a herald of 0 on a lossy
    // detector, which cannot be turned into a mask condition, a herald of 1 on a lossy one, a
    // herald of 2 without detectors, and the photon filter alone behind losses.
    const std::vector<Case> cases{
        {{threshold_detector, threshold_detector, threshold_detector, threshold_detector}, {{3, 1}}, 1},
        {{threshold_detector, threshold_detector, threshold_detector, threshold_detector}, {{0, 0}}, 2},
        {{perfect_detector, threshold_detector, layered, lossy}, {{3, 0}}, 1},
        {{lossy, wires, lossy, layered}, {{0, 1}, {1, 0}}, 0},
        {{}, {{2, 2}}, 0},
        {{lossy, lossy, lossy, lossy}, {}, 2},
    };
    for (const auto& c : cases) {
        // This list serves the brute-force side only and has to stay alive while the raw pointers
        // are used. Each simulator below takes ownership of a list of its own.
        StrongSimulator::Detectors detectors = detectors_of(c.detectors);
        const Distribution detected = c.detectors.empty() ? ideal : strong_test::detect_all(ideal, raw(detectors));
        int herald_photons = 0;
        for (const auto& [mode, count] : c.heralds) herald_photons += count;
        // The filter looks at detected counts, not at the photons sent in. In the first case it
        // asks for 1 + 1 = 2: an output (0,0,0,3) reads as (0,0,0,1) on threshold detectors and
        // fails, although three photons arrived.
        const auto enough = [&](const std::vector<int>& counts) {
            int n = 0;
            for (int count : counts) n += count;
            return n >= c.min_photons + herald_photons;
        };
        // Includes the photon filter, so the heralded mass is a part of the mass that passes the
        // filter.
        const auto heralded = [&](const std::vector<int>& counts) {
            for (const auto& [mode, count] : c.heralds)
                if (counts[mode] != count) return false;
            return enough(counts);
        };
        // Both masses are taken from the law before it is renormalised, since conditioning erases
        // them.
        double enough_mass = 0, heralded_mass = 0;
        for (const auto& [counts, p] : detected) {
            enough_mass += enough(counts) ? p : 0;
            heralded_mass += heralded(counts) ? p : 0;
        }
        const Distribution expected = strong_test::conditioned(detected, heralded);
        // The distribution and the product of the two figures must not depend on this flag. With
        // it set, the physical figure is the mass passing the filter, which leaves heralded mass /
        // filtered mass for the logical one.
        for (const bool differentiate : {false, true}) {
            StrongSimulator sim(make_backend(Kind::SLOS_V2, u));
            sim.set_detectors(detectors_of(c.detectors));
            sim.set_heralds(c.heralds);
            sim.min_photons_filter = c.min_photons;
            sim.differentiate_perf = differentiate;
            strong_test::expect_same(sim.compute(input), expected, 1e-10);
            // Only the global performance is exact unless the figures are differentiated.
            EXPECT_NEAR(sim.get_physical_perf() * sim.get_logical_perf(), heralded_mass, 1e-10);
            if (differentiate) {
                EXPECT_NEAR(sim.get_physical_perf(), enough_mass, 1e-10);
            }
        }
    }
}

}  // namespace

// Detectors, heralds and the photon filter against the brute-force distribution mapped through them, for a
// single plain input (the shortcut) and for a mixture of a partially distinguishable input, a plain one and
// one with a photon fewer (the cache road, with masks of several selection counts).
TEST(StrongSimulatorDetectors, DetectedAndHeraldedDistributionsMatchBruteForce) {
    const Matrix u = slos_test::haar_unitary(4, 8);
    Distribution mixed;
    const Distribution partial = strong_test::convolve(strong_test::permanent_distribution(u, {1, 1, 0, 0}),
                                                       strong_test::permanent_distribution(u, {0, 0, 1, 0}));
    for (const auto& [counts, p] : partial) mixed[counts] += 0.6 * p;
    for (const auto& [counts, p] : strong_test::permanent_distribution(u, {1, 1, 0, 1})) mixed[counts] += 0.3 * p;
    for (const auto& [counts, p] : strong_test::permanent_distribution(u, {0, 1, 0, 1})) mixed[counts] += 0.1 * p;
    // Each input is paired with its law before detection. The mixture's last entry has two photons
    // where the others have three, so the photon filter and the selection counts treat its outputs
    // differently.
    const std::vector<std::pair<StateVectorDistribution, Distribution>> inputs{
        {StateVectorDistribution(fs({1, 1, 1, 0})), strong_test::permanent_distribution(u, {1, 1, 1, 0})},
        {mixture({{noisy({1, 1, 1, 0}, {0, 0, 1}), 0.6}, {fs({1, 1, 0, 1}), 0.3}, {fs({0, 1, 0, 1}), 0.1}}), mixed}};
    for (const auto& [input, ideal] : inputs) check_detected_distributions(u, input, ideal);
}
TEST(StrongSimulatorDetectors, HeraldsCanBeRemovedFromTheResults) {
    StrongSimulator sim(make_backend(Kind::SLOS_V2, slos_test::haar_unitary(3, 9)));
    sim.set_heralds({{0, 1}});
    sim.keep_heralds = false;
    // The herald wants 1 in mode 0. The first state passes and loses that mode, becoming |2,0>;
    // the second has 0 there and is dropped. The remaining 0.5 is scaled up to 1 and survives as
    // the logical performance.
    FockSpaceFunction f;
    f[fs({1, 2, 0})] = 0.5;
    f[fs({0, 2, 1})] = 0.5;
    const FockSpaceFunction result = sim.postselect_distribution(f);
    EXPECT_EQ(result.size(), 1u);
    EXPECT_DOUBLE_EQ(result.get(fs({2, 0})), 1.0);
    EXPECT_DOUBLE_EQ(sim.get_logical_perf(), 0.5);

    // Removing mode 0 from three modes leaves two counts, but this buffer has room for one. The
    // size is checked instead of writing past the end.
    std::vector<int> out(1, -1);
    EXPECT_THROW(sim.remove_heralds({1, 2, 0}, out), std::out_of_range);
    // The comparison is made on what a threshold detector would read: 2 photons in mode 0 read as
    // the expected 1, while an empty mode 0 does not.
    EXPECT_TRUE(sim.heralds_compatible_threshold(fs({2, 0, 0})));
    EXPECT_FALSE(sim.heralds_compatible_threshold(fs({0, 1, 1})));
}

// ---- Superposed inputs ------------------------------------------------------------------------------

namespace {

// The exact distribution of the input {a |1,1,0> + b |0,1,1>: weight, |2,0,0>: 1 - weight} through `u`, from
// hand-summed amplitudes.
Distribution superposition_beside_lone_state(const Matrix& u, std::complex<double> a, std::complex<double> b,
                                             double weight) {
    Distribution expected;
    // Two photons over three modes have 6 outputs, and each gets a value, zeros included.
    for (const auto& output : slos_test::all_counts(3, 2)) {
        // Inside the superposition the amplitudes are added before squaring, which is where
        // interference arises. The lone state joins afterwards as a probability.
        const std::complex<double> amplitude = a * slos_test::oracle_amplitude(u, {1, 1, 0}, output) +
                                               b * slos_test::oracle_amplitude(u, {0, 1, 1}, output);
        expected[output] = weight * std::norm(amplitude) +
                           (1.0 - weight) * std::norm(slos_test::oracle_amplitude(u, {2, 0, 0}, output));
    }
    return expected;
}

}  // namespace

// (a |1,1,0> + b |0,1,1>) with probability w beside |2,0,0> with 1 - w, the amplitudes summed by hand. The lone
// vector is its basic state with its whole probability whatever amplitude it was stored with, also when the
// superposition beside it sends everything through the amplitude road.
TEST(StrongSimulatorSuperposed, InterferenceMatchesHandSummedAmplitudes) {
    struct Case {
        unsigned seed;
        double weight;
        std::complex<double> lone_amplitude;
    };
    // Squared norms 0.36 + 0.64 = 1, so the weight in the mixture is the whole weight of the
    // superposition.
    const std::complex<double> a(0.6, 0.0), b(0.0, 0.8);
    for (const Case& c : {Case{10, 0.7, 1.0}, Case{18, 0.5, {0.3, -0.4}}}) {  // |0.3 - 0.4i|^2 = 0.25
        SCOPED_TRACE(c.seed);
        const Matrix u = slos_test::haar_unitary(3, c.seed);
        StateVector superposition = a * AnyFockState(fs({1, 1, 0}));
        superposition += b * AnyFockState(fs({0, 1, 1}));
        StateVectorDistribution input;
        input[superposition] = c.weight;
        // In the second case the stored amplitude has a squared norm of 0.25. If it were applied,
        // this state would weigh 0.125 instead of 0.5.
        input[c.lone_amplitude * AnyFockState(fs({2, 0, 0}))] = 1.0 - c.weight;

        const Distribution expected = superposition_beside_lone_state(u, a, b, c.weight);
        for (const Kind kind : all_kinds) {
            StrongSimulator sim(make_backend(kind, u));
            strong_test::expect_same(sim.compute(input), expected, 1e-10);
            EXPECT_NEAR(sim.get_logical_perf(), 1.0, 1e-12);
        }
    }
}

// Components that differ in the tag of one photon do not interfere: their outputs add as probabilities.
TEST(StrongSimulatorSuperposed, DifferentTagsDoNotInterfere) {
    const Matrix u = slos_test::haar_unitary(3, 11);
    // Both components send the same photons into the same modes; only the second photon's tag
    // differs. Their tagged outputs are distinct states, so each contributes half of the same
    // convolved law, and the halves add up to it.
    StateVector superposition = std::complex<double>(std::sqrt(0.5)) * AnyFockState(noisy({1, 1, 0}, {0, 1}));
    superposition += std::complex<double>(std::sqrt(0.5)) * AnyFockState(noisy({1, 1, 0}, {0, 2}));
    StateVectorDistribution input;
    input[superposition] = 1.0;
    const Distribution expected = strong_test::convolve(strong_test::permanent_distribution(u, {1, 0, 0}),
                                                        strong_test::permanent_distribution(u, {0, 1, 0}));
    StrongSimulator sim(make_backend(Kind::SLOS, u));
    strong_test::expect_same(sim.compute(input), expected, 1e-10);

    // Despite its name this vector holds plain states; the annotated one is added below. The
    // superposition is there to send the mixture down the amplitude road, which has to refuse
    // annotated states too.
    StateVector annotated = std::complex<double>(std::sqrt(0.5)) * AnyFockState(fs({1, 0, 0}));
    annotated += std::complex<double>(std::sqrt(0.5)) * AnyFockState(fs({0, 1, 0}));
    StateVectorDistribution with_annotated;
    with_annotated[annotated] = 0.5;
    with_annotated[AnyFockState(AnnotatedFockState("|{P:H},0,0>"))] = 0.5;
    EXPECT_EQ(message_of([&] { sim.compute(with_annotated); }),
              "Got an annotated fock state, which can't be simulated");
}

// ---- Photon source ----------------------------------------------------------------------------------

TEST(StrongSimulatorSource, MatchesTheSourceDistributionPushedThroughTheBackend) {
    const Matrix u = slos_test::haar_unitary(4, 12);
    const FockState expected_input = fs({1, 1, 0, 1});
    const Source source(0.9, 0.05, 0.85, 0.1, true);
    for (const int min_photons : {0, 2}) {
        StrongSimulator reference(make_backend(Kind::SLOS_V3, u));
        // A relative floor of 0 keeps the small inputs, so the reference covers the source's full
        // distribution.
        reference.rel_precision = 0;
        reference.min_photons_filter = min_photons;
        const FockSpaceDistribution expected = reference.compute(source.generate_distribution(expected_input, 0));
        for (const bool vector_cache : {false, true}) {
            StrongSimulator sim(make_backend(Kind::SLOS_V3, u));
            // Far below the default floor of 1e-6, so the inputs still left out fit within the
            // 1e-9 tolerance.
            sim.rel_precision = 1e-12;
            sim.min_photons_filter = min_photons;
            sim.use_vector_cache = vector_cache;
            strong_test::expect_same(sim.compute(source, expected_input), expected, 1e-9);
            // The floor only chose the inputs: their outputs were merged as an input distribution's are.
            EXPECT_EQ(sim.threshold, 1e-16);
            EXPECT_NEAR(sim.get_physical_perf(), reference.get_physical_perf(), 1e-9);
            EXPECT_NEAR(sim.get_logical_perf(), reference.get_logical_perf(), 1e-9);
        }
    }
}

TEST(StrongSimulatorSource, PerfectSourceIsOneComputationOfTheExpectedInput) {
    const Matrix u = slos_test::haar_unitary(3, 13);
    auto backend = counting_backend(u);
    StrongSimulator sim(backend);
    // This source yields just the expected input, so the run takes the same shortcut as a single
    // plain input.
    const FockSpaceDistribution result = sim.compute(Source(1, 0, 1, 0, false), fs({1, 1, 0}));
    EXPECT_EQ(backend->compute_distribution, 1);
    EXPECT_EQ(sim.get_physical_perf(), 1.0);
    strong_test::expect_same(result, strong_test::permanent_distribution(u, {1, 1, 0}), 1e-12);

    sim.set_detectors(detectors_of({threshold_detector, threshold_detector}));
    // The refused run must not overwrite the figures of the previous one, so the length check has
    // to come before they are reset.
    const double physical_before = sim.get_physical_perf();
    EXPECT_EQ(message_of([&] { sim.compute(Source(1, 0, 1, 0, false), fs({1, 1, 0})); }),
              "State length (3) and detector count (2) do not match");
    EXPECT_EQ(sim.get_physical_perf(), physical_before);
}

// ---- Performance figures, errors, progress ----------------------------------------------------------

TEST(StrongSimulatorPerf, HandWorkedCases) {
    const Matrix u = slos_test::haar_unitary(3, 14);
    StrongSimulator sim(make_backend(Kind::SLOS_V2, u));
    sim.min_photons_filter = 2;
    // Half of the weight has one photon and fails the filter of 2. That loss belongs to the
    // physical figure; the logical one refers to what is left and stays at 1.
    sim.compute(mixture({{fs({1, 1, 0}), 0.5}, {fs({1, 0, 0}), 0.5}}));
    EXPECT_NEAR(sim.get_physical_perf(), 0.5, 1e-15);
    EXPECT_NEAR(sim.get_logical_perf(), 1.0, 1e-12);

    // A herald expecting no photon in mode 2: the logical performance is the probability of that outcome.
    const Distribution ideal = strong_test::permanent_distribution(u, {1, 1, 0});
    double mode_2_empty = 0;
    for (const auto& [counts, p] : ideal) mode_2_empty += counts[2] == 0 ? p : 0;
    sim.min_photons_filter = 0;
    sim.set_heralds({{2, 0}});
    sim.compute(StateVectorDistribution(fs({1, 1, 0})));
    EXPECT_NEAR(sim.get_physical_perf(), 1.0, 1e-15);
    EXPECT_NEAR(sim.get_logical_perf(), mode_2_empty, 1e-12);

    // Nothing left: the final conversion fails; the figures keep what the run computed.
    sim.set_heralds({});
    // The input has two photons, so a filter of 3 removes all of it.
    sim.min_photons_filter = 3;
    EXPECT_EQ(message_of([&] { sim.compute(StateVectorDistribution(fs({1, 1, 0}))); }),
              "Unable to normalize an empty distribution");
    EXPECT_EQ(sim.get_physical_perf(), 0.0);
    EXPECT_EQ(sim.get_logical_perf(), 0.0);
}

TEST(StrongSimulatorErrors, InputsAreCheckedBeforeAnyWork) {
    auto backend = counting_backend(slos_test::haar_unitary(3, 15));
    StrongSimulator sim(backend);
    // An empty input says beside its message that it is empty. With detectors set it has no mode count (-1) to
    // match theirs, refused before the road resets the logical figure; without them its empty result is refused.
    sim.set_detectors(detectors_of({threshold_detector, threshold_detector}));
    EXPECT_EQ(explained_failure_of<std::invalid_argument>([&] { sim.compute(StateVectorDistribution()); }),
              "State length (-1) and detector count (2) do not match [the input distribution is empty]");
    EXPECT_EQ(sim.get_physical_perf(), 1.0);
    EXPECT_EQ(sim.get_logical_perf(), 1.0);
    sim.set_detectors({});
    EXPECT_EQ(explained_failure_of<std::runtime_error>([&] { sim.compute(StateVectorDistribution()); }),
              "Unable to normalize an empty distribution [the input distribution is empty]");
    EXPECT_EQ(sim.get_physical_perf(), 1.0);
    EXPECT_EQ(sim.get_logical_perf(), 0.0);

    // The matrix has modes 0 to 2, so mode 3 is one past the end. Heralds and post-selection
    // refuse it with different exception types, and both the plain and the source road are tried
    // for the heralds.
    sim.set_heralds({{3, 0}});
    EXPECT_THROW(sim.compute(StateVectorDistribution(fs({1, 1, 0}))), std::out_of_range);
    EXPECT_THROW(sim.compute(Source(1, 0, 1, 0, false), fs({1, 1, 0})), std::out_of_range);
    sim.set_heralds({});
    sim.postselect = PostSelect("[3] == 1");
    EXPECT_THROW(sim.compute(StateVectorDistribution(fs({1, 1, 0}))), std::invalid_argument);
    // None of the runs so far may have reached the back-end, which the counter shows for all of
    // them at once.
    EXPECT_EQ(backend->set_input_state, 0);
    sim.postselect = PostSelect();
    EXPECT_EQ(message_of([&] { sim.compute(StateVectorDistribution(AnnotatedFockState("|{P:H},1,0>"))); }),
              "Got an annotated fock state, which can't be simulated");
}

// The input's own checks (empty vectors, detector count) speak before the check of the herald modes.
TEST(StrongSimulatorErrors, InputChecksComeBeforeTheHeraldModeCheck) {
    auto backend = counting_backend(slos_test::haar_unitary(3, 19));
    StrongSimulator sim(backend);
    // This herald is invalid in all the runs below. A different message therefore proves that its
    // check ran first; once the detector count is right, the herald's own error appears.
    sim.set_heralds({{3, 0}});
    StateVectorDistribution empty_vector;
    empty_vector[StateVector()] = 1.0;
    EXPECT_EQ(message_of([&] { sim.compute(empty_vector); }), "Received empty state vector");
    sim.set_detectors(detectors_of({threshold_detector, threshold_detector}));
    EXPECT_EQ(message_of([&] { sim.compute(StateVectorDistribution(fs({1, 1, 0}))); }),
              "State length (3) and detector count (2) do not match");
    EXPECT_EQ(message_of([&] { sim.compute(Source(1, 0, 1, 0, false), fs({1, 1, 0})); }),
              "State length (3) and detector count (2) do not match");
    sim.set_detectors(detectors_of({threshold_detector, threshold_detector, threshold_detector}));
    EXPECT_THROW(sim.compute(StateVectorDistribution(fs({1, 1, 0}))), std::out_of_range);
    EXPECT_EQ(backend->set_input_state, 0);
}

TEST(StrongSimulatorProgress, StopRequestsCancelAtTheNextReport) {
    const StateVectorDistribution input = mixture({{noisy({1, 1, 0}, {0, 1}), 0.5}, {fs({1, 0, 1}), 0.5}});
    StrongSimulator sim(make_backend(Kind::SLOS_V2, slos_test::haar_unitary(3, 16)));
    // Without a minimum interval no report is skipped, so the callback's calls can be counted.
    sim.progress.interval_ms = 0;
    std::vector<std::string> messages;
    sim.progress.callback = [&](double, const std::string& message) {
        messages.push_back(message);
        // Returning true asks the run to stop; it happens at the third message.
        return messages.size() == 3;
    };
    EXPECT_EQ(message_of([&] { sim.compute(input); }), "Cancel requested.");
    EXPECT_EQ(messages.front(), "Computing probability distributions...");

    // A Ctrl-C stops the run at its first poll, before any report.
    sim.progress.callback = nullptr;
    EXPECT_EQ(message_of([&] { interrupt_test::run_after_ctrl_c([&] { sim.compute(input); }); }),
              "Process interrupted by user.");
    // The interrupt must be used up by the run it stopped: the same simulator runs normally
    // afterwards.
    EXPECT_NO_THROW(sim.compute(input));
}

// A callback that changes the back-end has the run's settings put back when it returns, and its own before its
// next call: the run sets its mask again before its next group and keeps the output list it loaded (it depends on
// the mask and the matrix's size only), and its result is that of a run without callback, to the bit. Once the run
// has returned, stopped or failed, the back-end holds what the callback last set; a callback that changes nothing
// costs one saved copy.
TEST(StrongSimulatorProgress, BackEndChangesFromTheCallbackWaitForTheRunsEnd) {
    const Matrix u = slos_test::haar_unitary(3, 18);
    // Four modes against the run's three, so the back-end's mode count tells which settings it
    // holds at a given moment.
    const Matrix other = slos_test::haar_unitary(4, 19);
    const StateVectorDistribution input = mixture({{noisy({1, 1, 0}, {0, 1}), 0.5}, {noisy({1, 0, 1}, {0, 1}), 0.5}});
    for (const bool vector_cache : {false, true}) {
        StrongSimulator reference(make_backend(Kind::SLOS_V2, u));
        reference.use_vector_cache = vector_cache;
        const FockSpaceDistribution expected = reference.compute(input);
        // The simulator on a counting back-end, its callback calling `meddle` on that back-end at every report.
        const auto run = [&](const std::function<void(strong_test::CountingBackend&)>& meddle) {
            auto backend = counting_backend(u);
            StrongSimulator sim(backend);
            sim.use_vector_cache = vector_cache;
            sim.progress.interval_ms = 0;
            sim.progress.callback = [&meddle, &backend](double, const std::string&) {
                meddle(*backend);
                return false;
            };
            // A tolerance of zero: restoring the back-end must not change even a rounding error.
            strong_test::expect_same(sim.compute(input), expected, 0.0);
            return backend;
        };

        int calls = 0;
        auto backend = run([&](strong_test::CountingBackend&) { ++calls; });
        EXPECT_EQ(calls, 5);  // before each of the 3 groups, after each of the 2 recombined inputs
        EXPECT_EQ(std::tuple(backend->set_mask, backend->get_fock_space, backend->save_settings,
                             backend->restore_settings),
                  std::tuple(1, 1, 1, 0));

        calls = 0;
        std::vector<int> seen;  // the back-end's size that the callback finds: the run's, then what it set last
        backend = run([&](strong_test::CountingBackend& shared) {
            seen.push_back(shared.outputModeCount());
            // The calls set 4, 3, 4, 3 and 4 modes in turn. The callback finds the run's 3 the
            // first time and then its own previous size, which gives the sequence checked below.
            shared.setUnitary(calls++ % 2 == 0 ? other : Matrix::Identity(3, 3));  // other last
        });
        EXPECT_EQ(seen, (std::vector<int>{3, 4, 3, 4, 3}));
        EXPECT_EQ(backend->compute_probabilities, 3);
        // Each group is preceded by a report that may have changed the back-end, so the mask is
        // set once per group instead of once per run.
        EXPECT_EQ(backend->set_mask, 3);
        // The output list is not loaded again, since the restored matrix size and the mask set
        // again are those it was made for.
        EXPECT_EQ(backend->get_fock_space, 1);
        // After each report, before each report but the first, and the callback's at the end.
        EXPECT_EQ(backend->restore_settings, 2 * calls);
        EXPECT_EQ(backend->outputModeCount(), 4);
    }

    // Stopped at the second report after a change at the first: the change is the back-end's again. A callback
    // that throws after a change leaves it in place.
    auto backend = counting_backend(u);
    StrongSimulator sim(backend);
    sim.progress.interval_ms = 0;
    int calls = 0;
    sim.progress.callback = [&](double, const std::string&) {
        // Changes the matrix in the first report only. The second asks to stop without touching
        // anything, so what the back-end holds at the end must come from the first.
        if (++calls == 1) backend->setUnitary(other);
        return calls == 2;
    };
    EXPECT_EQ(message_of([&] { sim.compute(input); }), "Cancel requested.");
    // Four restores: the run's settings after each of the two reports, the callback's before the
    // second one, and the callback's again at the end.
    EXPECT_EQ(std::tuple(backend->outputModeCount(), backend->restore_settings), std::tuple(4, 4));
    // The stopped run left the back-end with four modes, but the input has three.
    backend->setUnitary(u);
    sim.progress.callback = [&](double, const std::string&) -> bool {
        backend->setUnitary(other);
        throw std::logic_error("callback failed");
    };
    EXPECT_EQ(message_of([&] { sim.compute(input); }), "callback failed");
    // The counter runs on from the previous run, so an unchanged 4 means that the throwing run
    // restored nothing.
    EXPECT_EQ(std::tuple(backend->outputModeCount(), backend->restore_settings), std::tuple(4, 4));
}

// Changing the simulator from inside its own progress callback reaches the next run only.
TEST(StrongSimulatorProgress, RunsWorkOnTheConfigurationTheyStartedWith) {
    const Matrix u = slos_test::haar_unitary(3, 17);
    const StateVectorDistribution input = mixture({{noisy({1, 1, 0}, {0, 1}), 0.5}, {fs({1, 0, 1}), 0.5}});
    // The reference has the threshold detectors and none of the callback's changes, as it stands
    // for the configuration at the start of the run.
    StrongSimulator reference(make_backend(Kind::SLOS_V2, u));
    reference.set_detectors(detectors_of({threshold_detector, threshold_detector, threshold_detector}));
    const FockSpaceDistribution expected = reference.compute(input);

    StrongSimulator sim(make_backend(Kind::SLOS_V2, u));
    sim.set_detectors(detectors_of({threshold_detector, threshold_detector, threshold_detector}));
    sim.progress.interval_ms = 0;
    int calls = 0;
    sim.progress.callback = [&](double, const std::string&) {
        ++calls;
        sim.set_detectors({});
        sim.set_heralds({{0, 1}});
        sim.postselect = PostSelect("[1] == 1");
        sim.progress.callback = nullptr;  // the running callback is the run's own copy
        return false;
    };
    strong_test::expect_same(sim.compute(input), expected, 1e-15);
    // The callback clears itself on its first call. More than three calls show that the run keeps
    // using its own copy.
    EXPECT_GT(calls, 3);
    // After the run the simulator holds the callback's changes: they were made on the live object
    // and were not rolled back.
    EXPECT_TRUE(sim.get_detectors().empty());
    EXPECT_FALSE(sim.progress.callback);
}

// Probabilities that the distribution's own `sample` refuses are refused by every road, before any back-end work;
// zero probabilities take part as they always did.
TEST(StrongSimulatorErrors, ProbabilitiesThatCannotBeDrawnAreRefusedBeforeAnyWork) {
    const double bad_values[] = {-0.25, std::nan(""), INFINITY, -INFINITY};
    // Matched to the values by index. Minus infinity counts as negative, so the sign is tested
    // before infinity.
    const std::string verdicts[] = {"is negative", "is not a number", "is infinite", "is negative"};
    StateVector superposed(AnyFockState(fs({1, 0, 1})));
    superposed += StateVector(AnyFockState(fs({0, 1, 1})));
    // One vector for each kind of input, since plain, noisy and superposed ones take different
    // roads. All have two photons, so the filter of 2 among the settings does not remove them.
    const std::pair<const char*, StateVector> odd_ones[] = {
        {"plain", StateVector(AnyFockState(fs({1, 0, 1})))},
        {"noisy", StateVector(AnyFockState(noisy({1, 0, 1}, {0, 1})))},
        {"superposed", superposed},
    };
    // Each setting changes how a run prepares its masks, filters or detectors; the refusal must be
    // the same for all of them.
    const std::function<void(StrongSimulator&)> settings[] = {
        [](StrongSimulator&) {},
        [](StrongSimulator& sim) { sim.set_heralds({{2, 1}}); },
        [](StrongSimulator& sim) { sim.postselect = PostSelect("[0] < 2"); },
        [](StrongSimulator& sim) { sim.set_detectors(detectors_of({threshold_detector, threshold_detector,
                                                                   [] { return lossy_detector(0.9); }})); },
        [](StrongSimulator& sim) { sim.min_photons_filter = 2; },
    };
    const Matrix u = slos_test::haar_unitary(3, 23);
    for (const Kind kind : all_kinds) {
        // One back-end serves all combinations, 4 values x 3 vectors x 5 settings with two runs
        // each, so the counters checked after the loops cover 120 runs.
        auto backend = std::make_shared<strong_test::CountingBackend>(make_backend(kind, u));
        for (std::size_t value = 0; value < std::size(bad_values); ++value)
            for (const auto& [name, vector] : odd_ones)
                for (std::size_t setting = 0; setting < std::size(settings); ++setting) {
                    SCOPED_TRACE(fmt::format("{} {} {} setting {}", backend_test::name_of(kind), bad_values[value],
                                             name, setting));
                    StrongSimulator sim(backend);
                    settings[setting](sim);
                    // A lone entry could slip through the shortcut for single inputs, and one
                    // beside a valid entry through the general road, so both are tried.
                    StateVectorDistribution alone, beside_others;
                    alone[vector] = bad_values[value];
                    beside_others[StateVector(AnyFockState(fs({1, 1, 0})))] = 0.5;
                    beside_others[vector] = bad_values[value];
                    // The message names the offending vector, so in the mixture it must point at
                    // the bad entry and not at the valid one.
                    const std::string expected =
                        fmt::format("invalid_argument: Probability of {} {}", vector, verdicts[value]);
                    EXPECT_EQ(state_tests::failure_of([&] { sim.compute(alone); }), expected);
                    EXPECT_EQ(state_tests::failure_of([&] { sim.compute(beside_others); }), expected);
                }
        EXPECT_EQ(backend->set_input_state, 0);
        EXPECT_EQ(backend->compute_distribution + backend->compute_probabilities + backend->get_amplitudes, 0);

        // A zero probability is allowed and weighs nothing.
        StrongSimulator sim(make_backend(kind, u));
        const FockSpaceDistribution with_zero = sim.compute(mixture({{fs({1, 0, 1}), 0.0}, {fs({1, 1, 0}), 1.0}}));
        // Compared exactly, without a tolerance: the entry of probability 0 may not alter a single
        // bit of the result.
        EXPECT_TRUE(with_zero == sim.compute(mixture({{fs({1, 1, 0}), 1.0}})));
    }
}
