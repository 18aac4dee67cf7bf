// The strong simulator over rectangular matrices: SLOS_V2 and SLOS_V3 take the output modes from the
// matrix's rows, so every road gives states of that many modes, and every setting that counts modes
// (detectors, heralds, post-selection, masks) counts output modes.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "backend/prob_backend_test_support.hpp"
#include "detector/ppnr_detector.hpp"
#include "simulators/strong_simulator.hpp"
#include "simulators/strong_simulator_test_support.hpp"
#include "source/source.hpp"

using strong_test::Distribution;

namespace {

using backend_test::Kind;
using backend_test::make_backend;

FockState fs(std::vector<int> counts) { return FockState(counts); }
NoisyFockState noisy(std::vector<int> counts, std::vector<unsigned char> tags) {
    return NoisyFockState(FockState(counts), tags, false);
}

using strong_test::message_of;

struct Shape {
    const char* name;
    Matrix u;
};

/// Tall isometries (first columns of Haar unitaries), a general non-unitary tall matrix and a wide one.
std::vector<Shape> shapes() {
    return {{"4x3", slos_test::haar_unitary(4, 21).leftCols(3)},
            {"6x4", slos_test::haar_unitary(6, 22).leftCols(4)},
            {"8x5", slos_test::haar_unitary(8, 23).leftCols(5)},
            {"5x3 general", 0.5 * slos_test::gaussian_matrix(5, 3, 24)},
            {"3x5 wide", slos_test::haar_unitary(5, 25).topRows(3)}};
}

/// `counts` over `m` modes, zeros after them.
std::vector<int> padded(std::vector<int> counts, int m) {
    counts.resize(static_cast<std::size_t>(m), 0);
    return counts;
}

/// The law of independent groups: the mode-wise convolution of each group's permanent law.
Distribution groups_law(const Matrix& u, const std::vector<std::vector<int>>& groups) {
    Distribution law{{std::vector<int>(static_cast<std::size_t>(u.rows()), 0), 1.0}};
    for (const auto& group : groups) law = strong_test::convolve(law, strong_test::permanent_distribution(u, group));
    return law;
}

/// sum_i weight_i law_i, renormalised (a non-unitary matrix loses mass; the simulator renormalises).
Distribution mixed(const std::vector<std::pair<double, Distribution>>& parts) {
    Distribution result;
    for (const auto& [weight, law] : parts)
        for (const auto& [counts, p] : law) result[counts] += weight * p;
    return strong_test::conditioned(result, [](const std::vector<int>&) { return true; });
}

}  // namespace

// A plain input, a noisy input of three tags and a mixture of plain and noisy inputs of two photon counts,
// on both back-ends that take rectangular matrices and with both caches, against the groups' permanent laws
// convolved mode by mode over the matrix's rows.
TEST(StrongSimulatorRectangular, InputMixturesFollowThePermanentsOverTheOutputModes) {
    for (const Shape& shape : shapes()) {
        const int k = static_cast<int>(shape.u.cols());
        const std::vector<int> plain = padded({1, 1, 0, 1}, k);
        const std::vector<std::pair<StateVectorDistribution, Distribution>> cases{
            {StateVectorDistribution(fs(plain)), mixed({{1.0, groups_law(shape.u, {plain})}})},
            {StateVectorDistribution(noisy(padded({2, 0, 1}, k), {0, 0, 1})),
             mixed({{1.0, groups_law(shape.u, {padded({2}, k), padded({0, 0, 1}, k)})}})},
            {StateVectorDistribution(noisy(padded({1, 1, 1}, k), {4, 2, 7})),
             mixed({{1.0, groups_law(shape.u, {padded({1}, k), padded({0, 1}, k), padded({0, 0, 1}, k)})}})},
            {[&] {
                 StateVectorDistribution input;
                 input[AnyFockState(fs(padded({1, 1, 1}, k)))] = 0.5;
                 input[AnyFockState(noisy(padded({1, 1, 1}, k), {0, 0, 3}))] = 0.3;
                 input[AnyFockState(fs(padded({0, 1, 1}, k)))] = 0.2;
                 return input;
             }(),
             mixed({{0.5, groups_law(shape.u, {padded({1, 1, 1}, k)})},
                    {0.3, groups_law(shape.u, {padded({1, 1}, k), padded({0, 0, 1}, k)})},
                    {0.2, groups_law(shape.u, {padded({0, 1, 1}, k)})}})}};
        for (const Kind kind : {Kind::SLOS_V2, Kind::SLOS_V3})
            for (const bool vector_cache : {false, true})
                for (std::size_t index = 0; index < cases.size(); ++index) {
                    SCOPED_TRACE(testing::Message() << shape.name << " " << backend_test::name_of(kind)
                                                    << " vector_cache=" << vector_cache << " case " << index);
                    StrongSimulator sim(make_backend(kind, shape.u));
                    sim.use_vector_cache = vector_cache;
                    const FockSpaceDistribution result = sim.compute(cases[index].first);
                    EXPECT_EQ(result.get_m(), static_cast<int>(shape.u.rows()));
                    strong_test::expect_same(result, cases[index].second, 1e-12);
                }
    }
}

// The source's events (groups over the expected input's modes) give states over the output modes; the law is
// that of the source's distribution, each of its noisy states split into groups and convolved by brute force.
TEST(StrongSimulatorRectangular, SourceEventsFollowThePermanentsOverTheOutputModes) {
    const Source source(0.9, 0.05, 0.85, 0.1, true);
    for (const Shape& shape : shapes()) {
        const int k = static_cast<int>(shape.u.cols());
        const FockState expected_input = fs(padded({1, 1, 0, 1}, k));
        std::vector<std::pair<double, Distribution>> parts;
        for (const auto& [vector, probability] : source.generate_distribution(expected_input, 0)) {
            std::vector<std::vector<int>> groups;
            const AnyFockState& state = vector.begin_unnormalized()->first;
            if (const auto* plain = std::get_if<FockState>(&state))
                groups.push_back(plain->to_vect());
            else
                for (const FockState& group : std::get<NoisyFockState>(state).separate_state())
                    groups.push_back(group.to_vect());
            parts.emplace_back(probability, groups_law(shape.u, groups));
        }
        const Distribution expected = mixed(parts);
        for (const Kind kind : {Kind::SLOS_V2, Kind::SLOS_V3})
            for (const bool vector_cache : {false, true}) {
                SCOPED_TRACE(testing::Message() << shape.name << " " << backend_test::name_of(kind)
                                                << " vector_cache=" << vector_cache);
                StrongSimulator sim(make_backend(kind, shape.u));
                sim.rel_precision = 1e-12;
                sim.use_vector_cache = vector_cache;
                strong_test::expect_same(sim.compute(source, expected_input), expected, 1e-9);
            }
    }
}

// (a |1,1,0> + b |0,1,1>) beside a noisy |1,0,1>: the amplitudes summed by hand over the output modes.
TEST(StrongSimulatorRectangular, SuperposedInputsInterfereOverTheOutputModes) {
    const std::complex<double> a(0.6, 0.0), b(0.0, 0.8);
    for (const Shape& shape : shapes()) {
        const int k = static_cast<int>(shape.u.cols());
        const int m = static_cast<int>(shape.u.rows());
        StateVector superposition = a * AnyFockState(fs(padded({1, 1, 0}, k)));
        superposition += b * AnyFockState(fs(padded({0, 1, 1}, k)));
        StateVectorDistribution input;
        input[superposition] = 0.7;
        input[AnyFockState(noisy(padded({1, 0, 1}, k), {0, 1}))] = 0.3;
        Distribution superposed;
        for (const auto& output : slos_test::all_counts(m, 2))
            superposed[output] = std::norm(a * slos_test::oracle_amplitude(shape.u, padded({1, 1, 0}, k), output) +
                                           b * slos_test::oracle_amplitude(shape.u, padded({0, 1, 1}, k), output));
        const Distribution expected =
            mixed({{0.7, superposed}, {0.3, groups_law(shape.u, {padded({1}, k), padded({0, 0, 1}, k)})}});
        for (const Kind kind : {Kind::SLOS_V2, Kind::SLOS_V3}) {
            SCOPED_TRACE(testing::Message() << shape.name << " " << backend_test::name_of(kind));
            StrongSimulator sim(make_backend(kind, shape.u));
            strong_test::expect_same(sim.compute(input), expected, 1e-10);
        }
    }
}

// Detectors, heralds, post-selection and masks count output modes: a herald on output mode 3 of a 4 x 3
// matrix, which the input does not have, restricts the back-end's outputs through a mask over 4 modes.
TEST(StrongSimulatorRectangular, SettingsCountOutputModes) {
    const Matrix u = slos_test::haar_unitary(4, 26).leftCols(3);
    const StateVectorDistribution plain(fs({1, 1, 1}));
    StateVectorDistribution noisy_input;
    noisy_input[AnyFockState(noisy({1, 1, 1}, {0, 0, 1}))] = 1.0;
    const Distribution plain_law = groups_law(u, {{1, 1, 1}});
    const Distribution noisy_law = groups_law(u, {{1, 1, 0}, {0, 0, 1}});
    const auto herald = [](const std::vector<int>& counts) { return counts[3] == 1; };
    for (const Kind kind : {Kind::SLOS_V2, Kind::SLOS_V3}) {
        SCOPED_TRACE(backend_test::name_of(kind));
        auto backend = std::make_shared<strong_test::CountingBackend>(make_backend(kind, u));
        StrongSimulator sim(backend);
        sim.set_heralds({{3, 1}});
        sim.init_use_mask(true);
        const auto mask = sim.make_mask(0, fs({1, 1, 1}));
        ASSERT_TRUE(mask);
        EXPECT_EQ(mask->conditions().front(), "   1");
        for (const auto& [input, law] : {std::pair(plain, plain_law), std::pair(noisy_input, noisy_law)}) {
            strong_test::expect_same(sim.compute(input), strong_test::conditioned(law, herald), 1e-12);
            ASSERT_TRUE(backend->last_mask);
            EXPECT_EQ(backend->last_mask->conditions().front(), "   1");
        }
        strong_test::expect_same(sim.compute(Source(1, 0, 1, 0, false), fs({1, 1, 1})),
                                 strong_test::conditioned(plain_law, herald), 1e-12);

        // The post-selection reads output mode 3; threshold detectors on the four output modes.
        sim.set_heralds({});
        sim.postselect = PostSelect("[3] == 0");
        const auto empty_last = [](const std::vector<int>& counts) { return counts[3] == 0; };
        strong_test::expect_same(sim.compute(noisy_input), strong_test::conditioned(noisy_law, empty_last), 1e-12);
        sim.postselect = PostSelect();
        StrongSimulator::Detectors detectors;
        for (int mode = 0; mode < 4; ++mode)
            detectors.push_back(std::make_unique<Detector::PPNRDetector>(0, 1, 1.0, "threshold"));
        sim.set_detectors(std::move(detectors));
        const std::vector<const Detector::ADetector*> raw(4, sim.get_detectors().front().get());
        strong_test::expect_same(sim.compute(noisy_input), strong_test::detect_all(noisy_law, raw), 1e-12);

        // Three detectors, one per input mode, are one too few for the outputs, on both request roads.
        StrongSimulator::Detectors three;
        for (int mode = 0; mode < 3; ++mode)
            three.push_back(std::make_unique<Detector::PPNRDetector>(0, 1, 1.0, "threshold"));
        sim.set_detectors(std::move(three));
        const int computed = backend->set_input_state;
        EXPECT_EQ(message_of([&] { sim.compute(plain); }), "State length (4) and detector count (3) do not match");
        EXPECT_EQ(message_of([&] { sim.compute(Source(1, 0, 1, 0, false), fs({1, 1, 1})); }),
                  "State length (4) and detector count (3) do not match");
        sim.set_detectors({});
        sim.set_heralds({{4, 0}});
        EXPECT_EQ(message_of([&] { sim.compute(plain); }), "invalid mode");
        EXPECT_EQ(backend->set_input_state, computed) << "refused before any back-end work";
    }
}

// Back-ends that cannot take a rectangular matrix refuse it: SLOS (square only) and SLAP (a tall matrix with
// orthonormal columns passes the unitarity test, so the shape is tested first).
TEST(StrongSimulatorRectangular, SquareOnlyBackEndsRefuseTheMatrix) {
    const Matrix tall = slos_test::haar_unitary(4, 27).leftCols(3);
    EXPECT_EQ(message_of([&] { make_backend(Kind::SLOS, tall); }), "Matrix/input state sizes mismatch");
    EXPECT_EQ(message_of([&] { make_backend(Kind::SLAP, tall); }), "Matrix is not unitary");
}
