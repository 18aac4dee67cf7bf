#include "backend/slos_v2.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <new>
#include <string>

#include "backend/slos_test_support.hpp"
#include "runtime/fork_test_support.hpp"
#include "runtime/memory_budget.hpp"

namespace {

using namespace slos_test;

Matrix beam_splitter() {
    Matrix u(2, 2);
    u << 1.0, 1.0, 1.0, -1.0;
    return u / std::sqrt(2.0);
}

FockState counts(std::vector<int> c) { return FockState(c); }

TEST(SLOS_V2, BeamSplitterAmplitudesInBothDirections) {
    for (bool backward : {false, true}) {
        Backend::SLOS_V2 backend;
        backend.backward = backward;
        backend.setUnitary(beam_splitter());
        backend.setInputState(counts({1, 1}));
        const auto& amplitudes = backend.getAmplitudes();
        ASSERT_EQ(amplitudes.size(), 3u);
        EXPECT_NEAR(std::abs(amplitudes[0] - std::sqrt(0.5)), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(amplitudes[1]), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(amplitudes[2] + std::sqrt(0.5)), 0.0, 1e-15);
    }
}

TEST(SLOS_V2, ForwardAndBackwardAgreeWithAndWithoutPredicate) {
    const Matrix u = haar_unitary(7, 3);
    const FockState input = counts({2, 0, 1, 0, 1, 1, 0});
    for (bool with_predicate : {false, true}) {
        std::vector<std::vector<Complex>> results;
        for (bool backward : {false, true}) {
            Backend::SLOS_V2 backend;
            if (with_predicate) backend.set_predicate([](const FockState& s) { return s[3] == 1 || s[0] == 2; });
            backend.backward = backward;
            backend.setUnitary(u);
            backend.setInputState(input);
            results.push_back(backend.getAmplitudes());
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        for (std::size_t i = 0; i < results[0].size(); ++i) EXPECT_NEAR(std::abs(results[0][i] - results[1][i]), 0.0, 1e-14);
    }
}

TEST(SLOS_V2, PredicateFiltersEveryLayerAndIndexesTheAcceptedStates) {
    Backend::SLOS_V2 backend;
    backend.setUnitary(haar_unitary(3, 1));
    backend.setInputState(counts({1, 1, 0}));
    EXPECT_EQ(backend.getFockSpace(), (std::vector<FockState>{counts({2, 0, 0}), counts({1, 1, 0}), counts({1, 0, 1}),
                                                               counts({0, 2, 0}), counts({0, 1, 1}), counts({0, 0, 2})}));
    backend.set_predicate([](const FockState& s) { return s[0] == 1; });
    backend.getAmplitudes();
    EXPECT_EQ(backend.getFockSpace(), (std::vector<FockState>{counts({1, 1, 0}), counts({1, 0, 1})}));
    EXPECT_EQ(backend.get_index(counts({1, 1, 0})), 0u);
    EXPECT_EQ(backend.get_index(counts({1, 0, 1})), 1u);
    EXPECT_EQ(backend.get_index(counts({2, 0, 0})), std::nullopt);
    EXPECT_EQ(backend.get_index(counts({1, 1, 0, 0})), std::nullopt);
    EXPECT_EQ(backend.get_index(counts({1, 0, 0})), std::nullopt);
    EXPECT_EQ(backend.getAmplitudes().size(), 2u);
}

TEST(SLOS_V2, EmptyResultsAreRecomputedOnEveryQuery) {
    Backend::SLOS_V2 backend;
    int calls = 0;
    backend.set_predicate([&calls](const FockState&) {
        ++calls;
        return false;
    });
    backend.setUnitary(haar_unitary(3, 1));
    backend.setInputState(FockState(3));
    EXPECT_TRUE(backend.getAmplitudes().empty());
    EXPECT_TRUE(backend.computeProbabilities().empty());
    EXPECT_EQ(backend.computeProbabilityDistribution().size(), 0u);
    EXPECT_TRUE(backend.getFockSpace().empty());
    EXPECT_EQ(calls, 1);  // the space is built once; the vacuum is rejected

    backend.setInputState(counts({1, 0, 1}));
    EXPECT_TRUE(backend.computeProbabilities().empty());
}

TEST(SLOS_V2, CachesFollowTheSetters) {
    Backend::SLOS_V2 backend;
    int calls = 0;
    backend.set_predicate([&calls](const FockState&) {
        ++calls;
        return true;
    });
    backend.setUnitary(haar_unitary(4, 1));
    backend.setInputState(counts({1, 0, 1, 0}));
    const Complex* storage = backend.getAmplitudes().data();
    const int built = calls;
    backend.setInputState(counts({1, 0, 1, 0}));
    EXPECT_EQ(backend.getAmplitudes().data(), storage);  // the same state keeps the amplitudes
    backend.backward = true;
    EXPECT_EQ(backend.getAmplitudes().data(), storage);  // the flag alone drops nothing

    backend.setUnitary(haar_unitary(4, 2));
    backend.setInputState(counts({0, 2, 0, 0}));
    backend.getAmplitudes();
    EXPECT_EQ(calls, built);  // same size, same photon count: the space is reused

    // An equal mask is not detected: every call rebuilds the space.
    const FsMask mask(4, 2, "*1**");
    backend.setMask(mask);
    const std::size_t masked = backend.getAmplitudes().size();
    backend.setMask(mask);
    EXPECT_TRUE(backend.get_index(counts({0, 1, 1, 0})) == std::nullopt);  // nothing compiled yet
    EXPECT_EQ(backend.getAmplitudes().size(), masked);
    EXPECT_EQ(backend.get_index(counts({0, 1, 1, 0})), 1u);
}

TEST(SLOS_V2, RectangularMatrixAndSizeMismatch) {
    const Matrix u = gaussian_matrix(3, 2, 9);
    Backend::SLOS_V2 backend;
    backend.setUnitary(u);
    backend.setInputState(counts({1, 1}));
    const std::vector<double> probabilities = backend.computeProbabilities();
    const auto outputs = all_counts(3, 2);
    ASSERT_EQ(probabilities.size(), outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const double expected = std::norm(oracle_amplitude(u, {1, 1}, outputs[i]));
        EXPECT_NEAR(probabilities[i], expected, 1e-11 * std::max(1.0, expected));
    }
    backend.setInputState(counts({1, 1, 0}));
    EXPECT_THROW(backend.getAmplitudes(), std::runtime_error);
    backend.setInputState(counts({1}));
    EXPECT_THROW(backend.compute(), std::runtime_error);
}

// 257 output modes and more are refused on every road, the block steps of C(258, 2) outputs, which build no
// state, included; the back-end serves a valid matrix afterwards.
TEST(SLOS_V2, MoreOutputModesThanAStateHoldsAreRefused) {
    for (const auto& [m, photons] : {std::pair{260, 1}, std::pair{257, 2}, std::pair{257, 0}}) {
        Backend::SLOS_V2 backend;
        backend.setUnitary(Matrix::Constant(m, std::max(photons, 1), Complex(1.0 / std::sqrt(m))));
        backend.setInputState(FockState(std::vector<int>(std::max(photons, 1), photons ? 1 : 0)));
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                backend.computeProbabilities();
                ADD_FAILURE() << m << " modes, " << photons << " photons answered";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Fock state size is capped from 0 to 256 modes");
            }
        }
        const Matrix u = haar_unitary(3, 5);
        backend.setUnitary(u);
        backend.setInputState(FockState(std::vector<int>{1, 0, 1}));
        EXPECT_EQ(backend.getFockSpace().size(), 6u);
        EXPECT_NEAR(std::abs(backend.getAmplitudes()[0] - oracle_amplitude(u, {1, 0, 1}, {2, 0, 0})), 0.0, 1e-14);
    }
}

TEST(SLOS_V2, FailedScalingLeavesNoAmplitudes) {
    // 171 photons in one output mode: the factorial product overflows in the final scaling.
    Backend::SLOS_V2 backend;
    backend.setUnitary(beam_splitter());
    backend.setInputState(counts({86, 85}));
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_THROW(backend.computeProbabilities(), std::overflow_error) << "attempt " << attempt;
    backend.set_predicate([](const FockState& s) { return s[0] < 100 && s[1] < 100; });
    const std::vector<double> probabilities = backend.computeProbabilities();
    EXPECT_EQ(probabilities.size(), backend.getFockSpace().size());
}

// Unfiltered layers that fit the amplitudes' storage are stepped in it: a recomputation of the same size takes no
// new memory for them, so a limit that leaves room for the probabilities but not for a second layer buffer builds
// them. 1,081,575 outputs: 17.3 MB of amplitudes, 8.7 MB of probabilities, 13 MB of room.
TEST(SLOS_V2, RecomputedLayersOverTheirOwnStorageAreNotRefused) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's shadow memory needs no limit";
    const int m = 18, n = 8;
    fork_test::ForkedChild child;
    if (child.in_child()) {
        Backend::SLOS_V2 backend;
        backend.setUnitary(fourier_matrix(m));
        std::vector<int> first(m, 0), second(m, 0);
        for (int mode = 0; mode < n; ++mode) ++first[mode], ++second[mode + 1];
        backend.setInputState(FockState(first));
        const std::size_t outputs = backend.getAmplitudes().size();
        backend.setInputState(FockState(second));
        if (!fork_test::limit_address_space(12 * outputs)) child.send({2});
        uint32_t built = 0;
        try {
            built = backend.computeProbabilities().size() == outputs;
        } catch (const std::bad_alloc&) {
        }
        child.send({built});
    }
    EXPECT_EQ(child.receive(), std::vector<uint32_t>{1});
}

// Under a filter the layers keep their full size, which the count table gives before the filter has tried a single
// output: layers that cannot be held are refused before it is tried, by a computation and by the check of a result
// alike, with the layers' message. 1,081,575 states a layer: the two layers take 34.6 MB, the limit leaves 16 MB.
TEST(SLOS_V2, FilteredLayersThatCannotBeHeldAreRefusedBeforeTheFilterIsTried) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's shadow memory needs no limit";
    const int m = 18, n = 8;
    const std::string message =
        "SLOS_V2 layers of 8 photons over 18 modes hold up to 1081575 states, about 3.46e+07 bytes";
    const std::function<void(Backend::SLOS_V2&)> requests[] = {
        [](Backend::SLOS_V2& backend) { backend.compute(); },
        [](Backend::SLOS_V2& backend) { backend.requireFits(Backend::IProbBackend::Result::Probabilities, 0.0); },
    };
    for (const auto& request : requests) {
        fork_test::ForkedChild child;
        if (child.in_child()) {
            std::vector<int> first(m, 0);
            for (int mode = 0; mode < n; ++mode) first[mode] = 1;
            const FockState input(first);
            Backend::SLOS_V2 backend;
            backend.setUnitary(fourier_matrix(m));
            backend.setInputState(input);
            uint32_t tried = 0;
            backend.set_predicate([&tried, &input](const FockState& state) { return ++tried, state == input; });
            if (!fork_test::limit_address_space(std::size_t(16) << 20)) child.send({});
            uint32_t refused = 0;
            try {
                request(backend);
            } catch (const Memory::TooLarge& refusal) {
                refused = std::string(refusal.what()).rfind(message, 0) == 0;
            }
            child.send({refused, tried});
        }
        EXPECT_EQ(child.receive(), (std::vector<uint32_t>{1, 0}));  // refused, the filter never tried
    }
}

}  // namespace
