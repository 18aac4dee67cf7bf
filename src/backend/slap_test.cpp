// SLAP beyond the contract it shares with the SLOS family: larger photon counts, the Steiner walk, masks,
// feed-forward against a brute-force reference that builds the effective matrix each output selects, and
// the lifecycle of the computed amplitudes.

#include "backend/slap.hpp"

#include <gtest/gtest.h>

#include <numbers>

#include "backend/instruction_set.hpp"
#include "backend/slos_test_support.hpp"
#include "backend/slos_v3.hpp"
#include "backend/unitary_check.hpp"
#include "runtime/fork_test_support.hpp"
#include "spaces/fs_array.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using namespace slos_test;
using state_tests::failure_of;

FockState spread_input(int m, int n, int stride) {
    std::vector<int> counts(static_cast<std::size_t>(m), 0);
    for (int photon = 0; photon < n; ++photon) counts[static_cast<std::size_t>((photon * stride) % m)] += 1;
    return FockState(counts);
}

Matrix phase(double angle) { return Matrix::Constant(1, 1, std::polar(1.0, angle)); }

/// The effective matrix that output `t` selects: `u`, then every entry in list order, a configurator
/// contributing the matrix stored under the counts of `t` on its measured modes.
Matrix effective_matrix(const Matrix& u, const std::vector<Backend::FeedForwardEntry>& entries,
                        const std::vector<int>& t) {
    Matrix w = u;
    for (const Backend::FeedForwardEntry& entry : entries) {
        Matrix block;
        int first = 0;
        if (const auto* component = std::get_if<std::pair<Matrix, int>>(&entry)) {
            block = component->first;
            first = component->second;
        } else {
            const ConfiguratorMap& configurator = std::get<ConfiguratorMap>(entry);
            const std::vector<int> measure(t.begin() + configurator.first_measured_mode,
                                           t.begin() + configurator.last_measured_mode + 1);
            block = configurator[measure];
            first = configurator.first_configured_mode;
        }
        const Matrix rows = w.middleRows(first, block.rows());
        w.middleRows(first, block.rows()) = block * rows;
    }
    return w;
}

/// Compares every amplitude of `slap` (already configured) with the permanent of the effective matrix.
void expect_feed_forward_amplitudes(Backend::SLAP& slap, const Matrix& u,
                                    const std::vector<Backend::FeedForwardEntry>& entries, const FockState& input,
                                    const std::optional<FsMask>& mask = std::nullopt) {
    slap.setMask(mask);
    slap.setInputState(input);
    const std::vector<Complex>& amplitudes = slap.getAmplitudes();
    const std::vector<FockState> states = slap.getFockSpace();
    ASSERT_EQ(amplitudes.size(), states.size());
    ASSERT_EQ(states.size(), FsArray(static_cast<int>(u.cols()), input.n(), mask).count());
    for (std::size_t i = 0; i < states.size(); ++i) {
        const std::vector<int> output = states[i].to_vect();
        const Complex expected = oracle_amplitude(effective_matrix(u, entries, output), input.to_vect(), output);
        ASSERT_NEAR(std::abs(amplitudes[i] - expected), 0.0, 1e-11) << input << " -> " << states[i];
    }
}

TEST(SLAP, GenericUpdateMatchesThePermanentAboveFourPhotons) {
    for (auto [m, n] : {std::pair(4, 5), std::pair(5, 6), std::pair(3, 7), std::pair(6, 5)}) {
        const Matrix u = haar_unitary(m, 40 + m + n);
        for (int stride : {1, 2}) {
            const FockState input = spread_input(m, n, stride);
            Backend::SLAP slap;
            slap.setUnitary(u);
            slap.setInputState(input);
            const std::vector<Complex> amplitudes = slap.getAmplitudes();
            const auto outputs = all_counts(m, n);
            ASSERT_EQ(amplitudes.size(), outputs.size());
            for (std::size_t i = 0; i < outputs.size(); ++i)
                ASSERT_NEAR(std::abs(amplitudes[i] - oracle_amplitude(u, input.to_vect(), outputs[i])), 0.0, 1e-11)
                    << input << " -> " << FockState(outputs[i]);
        }
    }
}

TEST(SLAP, AgreesWithSlosV3OnLargerInputsWithAndWithoutMasks) {
    struct Case {
        int m, n;
        std::optional<FsMask> mask;
    };
    const std::vector<Case> cases = {{12, 6, std::nullopt},
                                     {8, 8, std::nullopt},
                                     {20, 4, std::nullopt},
                                     {12, 6, FsMask(12, 6, std::list<std::string>{"1***********", "**0*0*******"})},
                                     {9, 7, FsMask(9, 7, "0*1*0*2**")}};
    for (const Case& c : cases) {
        const Matrix u = haar_unitary(c.m, 7 * c.m + c.n);
        const FockState input = spread_input(c.m, c.n, 3);
        Backend::SLAP slap;
        Backend::SLOS_V3 reference;
        for (Backend::IProbBackend* backend :
             {static_cast<Backend::IProbBackend*>(&slap), static_cast<Backend::IProbBackend*>(&reference)}) {
            backend->setUnitary(u);
            backend->setMask(c.mask);
            backend->setInputState(input);
        }
        const std::vector<Complex> expected = reference.getAmplitudes();
        const std::vector<Complex> amplitudes = slap.getAmplitudes();
        ASSERT_EQ(amplitudes.size(), expected.size()) << c.m << ", " << c.n;
        EXPECT_EQ(slap.getFockSpace(), reference.getFockSpace());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(std::abs(amplitudes[i] - expected[i]), 0.0, 1e-11) << c.m << ", " << c.n << ": " << i;
    }
}

TEST(SLAP, SteinerWalkGivesThePlainAmplitudesInTheSameOrder) {
    for (auto [m, n] :
         {std::pair(3, 2), std::pair(5, 4), std::pair(6, 6), std::pair(4, 9), std::pair(2, 14), std::pair(7, 5)}) {
        const Matrix u = haar_unitary(m, 3 * m + n);
        const FockState input = spread_input(m, n, 1);
        Backend::SLAP plain, steiner;
        for (Backend::SLAP* slap : {&plain, &steiner}) {
            slap->setUnitary(u);
            slap->setInputState(input);
        }
        steiner.setSteiner(true);
        const std::vector<Complex>& expected = plain.getAmplitudes();
        const std::vector<Complex>& amplitudes = steiner.getAmplitudes();
        ASSERT_EQ(amplitudes.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(std::abs(amplitudes[i] - expected[i]), 0.0, 1e-12) << m << ", " << n << ": " << i;
    }
}

TEST(SLAP, BeamSplitterExampleAndVacuum) {
    Matrix u(2, 2);
    const double h = std::numbers::sqrt2 / 2;
    u << h, Complex(0, h), Complex(0, h), h;
    Backend::SLAP slap;
    slap.setUnitary(u);
    slap.setInputState(FockState(std::vector<int>{1, 1}));
    const std::vector<Complex>& amplitudes = slap.getAmplitudes();
    ASSERT_EQ(amplitudes.size(), 3u);
    EXPECT_NEAR(std::abs(amplitudes[0] - Complex(0, h)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(amplitudes[1]), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(amplitudes[2] - Complex(0, h)), 0.0, 1e-15);

    // No photon: the vacuum with amplitude 1, whatever the feed-forward list; a mask rejecting the vacuum
    // leaves no output, as in getFockSpace.
    slap.addFfUnitary({phase(0.3), 0});
    slap.setInputState(FockState(2));
    EXPECT_EQ(slap.getAmplitudes(), std::vector<Complex>{1.0});
    slap.setMask(FsMask(2, 0, "1*"));
    EXPECT_TRUE(slap.getAmplitudes().empty());
    EXPECT_TRUE(slap.getFockSpace().empty());
    EXPECT_TRUE(slap.computeProbabilities().empty());
}

TEST(SLAP, MaskAcceptingNothingAndMaskWithSteiner) {
    Backend::SLAP slap;
    slap.setUnitary(haar_unitary(4, 2));
    slap.setInputState(FockState(std::vector<int>{1, 1, 1, 0}));
    const std::vector<Complex> full = slap.getAmplitudes();
    slap.setMask(FsMask(4, 3, "4***"));
    EXPECT_TRUE(slap.getAmplitudes().empty());
    EXPECT_TRUE(slap.getFockSpace().empty());
    // The mask wins over the Steiner flag; the outputs are the masked subset in natural order.
    slap.setSteiner(true);
    const FsMask mask(4, 3, "*1**");
    slap.setMask(mask);
    const std::vector<FockState> states = slap.getFockSpace();
    const std::vector<Complex> amplitudes = slap.getAmplitudes();
    ASSERT_EQ(amplitudes.size(), states.size());
    const FsArray everything(4, 3);
    for (std::size_t i = 0; i < states.size(); ++i)
        EXPECT_EQ(amplitudes[i], full[everything.find_idx(states[i])]) << states[i];
}

TEST(SLAP, AmplitudesStayUntilAnInputTheyDependOnChanges) {
    Backend::SLAP slap;
    slap.setUnitary(haar_unitary(3, 1));
    const FockState input(std::vector<int>{1, 0, 1});
    slap.setInputState(input);
    const Complex* computed = slap.getAmplitudes().data();
    slap.setInputState(input);
    slap.setMask(std::nullopt);
    slap.setSteiner(true);
    EXPECT_EQ(slap.getAmplitudes().data(), computed) << "equal settings keep the amplitudes";
    slap.setMask(FsMask(3, 2, "***"));
    computed = slap.getAmplitudes().data();
    slap.setMask(FsMask(3, 2, "***"));
    EXPECT_EQ(slap.getAmplitudes().data(), computed) << "an equal mask keeps the amplitudes";

    // Feed-forward changes drop the amplitudes: the next read is the new circuit's.
    Backend::SLAP reference;
    const Matrix u = haar_unitary(3, 1);
    Matrix shifted = u;
    shifted.row(1) *= std::polar(1.0, 0.4);
    slap.setMask(std::nullopt);
    const std::vector<Complex> before = slap.getAmplitudes();
    slap.addFfUnitary({phase(0.4), 1});
    reference.setUnitary(shifted);
    reference.setInputState(input);
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_NEAR(std::abs(slap.getAmplitudes()[i] - reference.getAmplitudes()[i]), 0.0, 1e-15) << i;
    slap.resetFfMap();
    EXPECT_EQ(slap.getAmplitudes(), before);
    slap.addFfMap(ConfiguratorMap(0, 0, 1, {}, phase(0.4)));
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_NEAR(std::abs(slap.getAmplitudes()[i] - reference.getAmplitudes()[i]), 0.0, 1e-15) << i;
    slap.resetFfMap();
    slap.setInputState(FockState(std::vector<int>{0, 1, 1}));
    reference.setUnitary(u);
    reference.setInputState(FockState(std::vector<int>{0, 1, 1}));
    EXPECT_EQ(slap.getAmplitudes(), reference.getAmplitudes());
}

TEST(SLAP, RefusedSettingsAndFailedComputations) {
    Backend::SLAP slap;
    Matrix not_unitary = Matrix::Identity(3, 3);
    not_unitary(0, 1) = 0.5;
    EXPECT_EQ(failure_of([&] { slap.setUnitary(not_unitary); }), "runtime_error: Matrix is not unitary");
    const Matrix u = haar_unitary(3, 9);
    slap.setUnitary(u);
    slap.setInputState(FockState(std::vector<int>{1, 1, 0}));
    const std::vector<Complex> amplitudes = slap.getAmplitudes();
    EXPECT_THROW(slap.setUnitary(not_unitary), std::runtime_error);
    EXPECT_EQ(slap.getAmplitudes(), amplitudes) << "a refused matrix changes nothing";
    // A tall matrix with orthonormal columns passes the unitarity test, but its last row is an output mode
    // that the walks, over as many modes as columns, would leave out.
    const Matrix tall = haar_unitary(4, 2).leftCols(3);
    ASSERT_TRUE(Backend::isUnitary(tall, 1e-6));
    EXPECT_EQ(failure_of([&] { slap.setUnitary(tall); }), "runtime_error: Matrix is not unitary");
    EXPECT_EQ(slap.getAmplitudes(), amplitudes) << "a refused matrix changes nothing";
    EXPECT_EQ(slap.outputModeCount(), 3);

    slap.setInputState(FockState(std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(failure_of([&] { slap.getAmplitudes(); }), "runtime_error: Matrix/input state sizes mismatch");
    slap.setInputState(FockState(std::vector<int>{1, 1}));
    EXPECT_EQ(failure_of([&] { slap.getAmplitudes(); }), "out_of_range: invalid mode");
    slap.setInputState(FockState(std::vector<int>{31, 0, 0}));
    EXPECT_EQ(failure_of([&] { slap.getAmplitudes(); }),
              "length_error: SLAP coefficients are limited to 30 photons, got 31");

    // A failure leaves nothing behind: every read computes again and fails again.
    slap.setInputState(FockState(std::vector<int>{1, 1, 0}));
    slap.setMask(FsMask(4, 2, "****"));
    const std::string mask_error = "runtime_error: FsMask::match(): incoherent sizes: FsMask m = 4 / FockState m = 3";
    EXPECT_EQ(failure_of([&] { slap.getAmplitudes(); }), mask_error);
    EXPECT_EQ(failure_of([&] { slap.computeProbabilities(); }), mask_error);
    EXPECT_EQ(failure_of([&] { slap.getFockSpace(); }), mask_error);
}

TEST(SLAPFeedForward, FixedComponentsAndConfiguratorsMatchTheBruteForceReference) {
    const Matrix u = haar_unitary(5, 21);
    const Matrix block2 = haar_unitary(2, 22);
    const Matrix block3 = haar_unitary(3, 23);
    const Matrix other2 = haar_unitary(2, 24);
    struct Case {
        const char* name;
        std::vector<Backend::FeedForwardEntry> entries;
    };
    const std::vector<Case> cases = {
        {"one fixed component", {std::pair(block3, 1)}},
        {"a configurator without keys acts as its default", {ConfiguratorMap(0, 0, 1, {}, block2)}},
        {"one measured mode", {ConfiguratorMap(0, 0, 1, {{{1}, block2}, {{2}, other2}}, Matrix::Identity(2, 2))}},
        {"three measured modes, one configured mode",
         {ConfiguratorMap(0, 2, 3, {{{2, 0, 0}, phase(0.7)}, {{1, 1, 0}, phase(-1.1)}, {{0, 0, 1}, phase(2.0)}},
                          phase(0.0))}},
        {"configurators and components in sequence",
         {ConfiguratorMap(0, 1, 2, {{{1, 0}, block3}, {{0, 1}, haar_unitary(3, 25)}}, haar_unitary(3, 26)),
          std::pair(other2, 3),
          ConfiguratorMap(2, 2, 3, {{{0}, block2}, {{1}, haar_unitary(2, 27)}}, Matrix::Identity(2, 2))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Backend::SLAP slap;
        slap.setUnitary(u);
        for (const Backend::FeedForwardEntry& entry : c.entries) {
            if (const auto* component = std::get_if<std::pair<Matrix, int>>(&entry))
                slap.addFfUnitary(*component);
            else
                slap.addFfMap(std::get<ConfiguratorMap>(entry));
        }
        // Unrolled (up to four photons) and generic (five and more) level updates.
        for (const FockState& input :
             {spread_input(5, 2, 1), spread_input(5, 3, 2), FockState(std::vector<int>{2, 0, 1, 0, 1}),
              spread_input(5, 5, 1), spread_input(5, 6, 3)})
            expect_feed_forward_amplitudes(slap, u, c.entries, input);
    }
}

// A mask that rejects every node with a photon right after the measured modes: the configurator must still
// be triggered by the first node beyond them.
TEST(SLAPFeedForward, TriggerUnderAMaskThatSkipsTheNextMode) {
    const Matrix u = haar_unitary(5, 31);
    const std::vector<Backend::FeedForwardEntry> entries = {ConfiguratorMap(0, 1, 2,
                                                                            {{{1, 0}, haar_unitary(3, 32)},
                                                                             {{0, 1}, haar_unitary(3, 33)},
                                                                             {{1, 1}, haar_unitary(3, 34)},
                                                                             {{2, 0}, haar_unitary(3, 35)}},
                                                                            haar_unitary(3, 36))};
    Backend::SLAP slap;
    slap.setUnitary(u);
    slap.addFfMap(std::get<ConfiguratorMap>(entries[0]));
    for (int n : {3, 5}) {
        const FockState input = spread_input(5, n, 2);
        expect_feed_forward_amplitudes(slap, u, entries, input, FsMask(5, n, "**0**"));
        expect_feed_forward_amplitudes(slap, u, entries, input, FsMask(5, n, std::list<std::string>{"1*0**", "**00*"}));
    }
}

TEST(SLAPFeedForward, RefusedEntriesLeaveTheListUnchanged) {
    const Matrix two = haar_unitary(2, 1);
    Backend::SLAP fresh;
    EXPECT_EQ(failure_of([&] { fresh.addFfMap(ConfiguratorMap(0, 0, 1, {}, two)); }),
              "runtime_error: The main unitary must be set before setting feed-forward");
    EXPECT_EQ(failure_of([&] { fresh.addFfUnitary({two, 0}); }),
              "runtime_error: The main unitary must be set before setting feed-forward");

    const Matrix u = haar_unitary(4, 2);
    Backend::SLAP slap;
    slap.setUnitary(u);
    slap.setInputState(FockState(std::vector<int>{1, 0, 1, 0}));
    const std::vector<Complex> plain = slap.getAmplitudes();
    Matrix not_unitary = Matrix::Identity(2, 2);
    not_unitary(1, 1) = 2.0;
    Matrix tall = Matrix::Zero(3, 2);  // orthonormal columns pass the unitarity test
    tall(0, 0) = tall(1, 1) = 1.0;
    const std::vector<std::pair<std::string, std::function<void()>>> refused = {
        {"runtime_error: Matrix is not unitary", [&] { slap.addFfUnitary({not_unitary, 0}); }},
        {"runtime_error: Matrix is too big for the given circuit", [&] { slap.addFfUnitary({two, 3}); }},
        {"runtime_error: Matrix is too big for the given circuit",
         [&] { slap.addFfMap(ConfiguratorMap(0, 0, 3, {}, two)); }},
        {"runtime_error: Matrix is too big for the given circuit",
         [&] { slap.addFfMap(ConfiguratorMap(0, 0, 2, {{{1}, haar_unitary(3, 3)}}, two)); }},
        // A block past the last mode is refused as too big before its shape is looked at, in both forms.
        {"runtime_error: Matrix is too big for the given circuit", [&] { slap.addFfUnitary({tall, 3}); }},
        {"runtime_error: Matrix is too big for the given circuit",
         [&] { slap.addFfMap(ConfiguratorMap(0, 0, 3, {}, tall)); }},
        {"runtime_error: Matrix is too big for the given circuit",
         [&] { slap.addFfMap(ConfiguratorMap(0, 0, 3, {{{1}, tall}}, haar_unitary(1, 5))); }},
        {"runtime_error: Feed-forward matrix must be square", [&] { slap.addFfUnitary({tall, 0}); }},
        {"runtime_error: Feed-forward matrix must be square",
         [&] { slap.addFfMap(ConfiguratorMap(0, 0, 1, {{{1}, tall}}, two)); }},
        {"runtime_error: Feed-forward block must start at a mode of at least 0", [&] { slap.addFfUnitary({two, -1}); }},
        {"runtime_error: Feed-forward block must start at a mode of at least 0",
         [&] { slap.addFfMap(ConfiguratorMap(0, 0, -1, {}, two)); }},
        {"runtime_error: Measured modes must lie within the circuit",
         [&] { slap.addFfMap(ConfiguratorMap(3, 4, 0, {}, two)); }},
        {"runtime_error: Measured modes must lie within the circuit",
         [&] { slap.addFfMap(ConfiguratorMap(-1, 0, 1, {}, two)); }},
    };
    for (const auto& [expected, action] : refused) EXPECT_EQ(failure_of(action), expected);
    EXPECT_EQ(slap.getAmplitudes(), plain) << "no refused entry joined the list";

    // Only a fixed component is tested for unitarity; a configurator's matrices need only fit.
    EXPECT_EQ(failure_of([&] { slap.addFfMap(ConfiguratorMap(0, 0, 1, {{{1}, not_unitary}}, not_unitary)); }),
              "no exception");
    slap.resetFfMap();

    // Entries checked again when a computation starts: a smaller main unitary no longer holds the block.
    slap.addFfUnitary({two, 2});
    slap.setUnitary(haar_unitary(3, 4));
    slap.setInputState(FockState(std::vector<int>{1, 0, 1}));
    EXPECT_EQ(failure_of([&] { slap.getAmplitudes(); }), "runtime_error: Matrix is too big for the given circuit");
    slap.resetFfMap();
    EXPECT_EQ(slap.getAmplitudes().size(), 6u);
}

// The walk reads the rows up to the last measured mode before the measured counts are final: a configured
// block over, at or before the measured modes is refused, and the entries already in the list still give
// the amplitudes of their own effective matrices.
TEST(SLAPFeedForward, BlocksNotAfterTheMeasuredModesAreRefused) {
    const Matrix u = haar_unitary(5, 41);
    const Matrix one = haar_unitary(1, 42), two = haar_unitary(2, 43), three = haar_unitary(3, 44);
    const std::vector<Backend::FeedForwardEntry> accepted = {
        ConfiguratorMap(0, 1, 2, {{{1, 0}, haar_unitary(2, 45)}, {{0, 1}, haar_unitary(2, 46)}}, two),
        std::pair(haar_unitary(2, 47), 3), ConfiguratorMap(3, 3, 4, {{{1}, haar_unitary(1, 48)}}, one)};
    Backend::SLAP slap;
    slap.setUnitary(u);
    slap.addFfMap(std::get<ConfiguratorMap>(accepted[0]));
    slap.addFfUnitary(std::get<std::pair<Matrix, int>>(accepted[1]));
    const FockState input(std::vector<int>{1, 1, 0, 1, 0});
    slap.setInputState(input);
    const std::vector<Complex> before = slap.getAmplitudes();

    const std::string after = "runtime_error: Configured modes must lie after the measured modes: ";
    struct Refusal {
        ConfiguratorMap configurator;
        std::string expected;
    };
    const std::vector<Refusal> refused = {
        // The block starts at the measured mode.
        {ConfiguratorMap(0, 0, 0, {{{1}, two}}, two), after + "mode 0 is measured, the block starts at mode 0"},
        {ConfiguratorMap(1, 1, 1, {}, two), after + "mode 1 is measured, the block starts at mode 1"},
        {ConfiguratorMap(1, 2, 2, {{{1, 0}, two}}, two),
         after + "modes 1 to 2 are measured, the block starts at mode 2"},
        // The block covers measured modes and more.
        {ConfiguratorMap(2, 2, 1, {{{1}, two}}, two), after + "mode 2 is measured, the block starts at mode 1"},
        {ConfiguratorMap(1, 1, 0, {{{0}, three}}, three), after + "mode 1 is measured, the block starts at mode 0"},
        {ConfiguratorMap(0, 3, 1, {}, two), after + "modes 0 to 3 are measured, the block starts at mode 1"},
        // The block lies wholly before the measured modes, also when they reach the last mode.
        {ConfiguratorMap(2, 2, 0, {{{1}, two}}, Matrix::Identity(2, 2)),
         after + "mode 2 is measured, the block starts at mode 0"},
        {ConfiguratorMap(3, 4, 0, {{{0, 1}, three}}, three),
         after + "modes 3 to 4 are measured, the block starts at mode 0"},
        {ConfiguratorMap(4, 4, 3, {}, one), after + "mode 4 is measured, the block starts at mode 3"},
        // Earlier checks keep their place: a block past the last mode, measured modes outside the circuit.
        {ConfiguratorMap(4, 4, 4, {}, two), "runtime_error: Matrix is too big for the given circuit"},
        {ConfiguratorMap(3, 5, 0, {}, two), "runtime_error: Measured modes must lie within the circuit"},
    };
    for (const Refusal& refusal : refused) {
        SCOPED_TRACE(refusal.expected);
        EXPECT_EQ(failure_of([&] { slap.addFfMap(refusal.configurator); }), refusal.expected);
        EXPECT_EQ(slap.getAmplitudes(), before) << "the refused configurator joined the list";
    }
    // Entries added after the refusals follow the ones before them.
    slap.addFfMap(std::get<ConfiguratorMap>(accepted[2]));
    expect_feed_forward_amplitudes(slap, u, accepted, input);
    expect_feed_forward_amplitudes(slap, u, accepted, FockState(std::vector<int>{2, 0, 1, 1, 1}));
}

TEST(ConfiguratorMap, ValidationAndLookups) {
    const Matrix d = haar_unitary(2, 1), u0 = haar_unitary(2, 2), u1 = haar_unitary(2, 3);
    const ConfiguratorMap configurator(0, 0, 1, {{{1}, u1}, {{0}, u0}}, d);
    EXPECT_FALSE(configurator.is_default({1}));
    EXPECT_TRUE(configurator.is_default({2}));
    EXPECT_EQ(configurator[{2}], d);
    EXPECT_EQ(configurator[{0}], u0);
    EXPECT_EQ(configurator.map.size(), 2u) << "lookups never insert";
    EXPECT_EQ(failure_of([&] { ConfiguratorMap(2, 1, 0, {}, d); }),
              "invalid_argument: The last configured mode must be greater or equal to the first measured mode");
    EXPECT_EQ(failure_of([&] { ConfiguratorMap(0, 1, 2, {{{1}, d}}, d); }),
              "invalid_argument: All measures must have a size of the number of modes");
    EXPECT_EQ(failure_of([&] { ConfiguratorMap(0, 0, 0, {}, d); }), "no exception");
}

TEST(UnitaryProvider, RecomputesFromTheChangedComponentOnly) {
    const Matrix main = haar_unitary(4, 5).leftCols(3);
    const Matrix first = haar_unitary(2, 6), second = haar_unitary(2, 7);
    const std::vector<Backend::FeedForwardEntry> entries = {
        std::pair(first, 0), ConfiguratorMap(0, 0, 2, {{{1}, second}}, Matrix::Identity(2, 2))};
    Backend::UnitaryProvider provider(main, entries);
    Matrix expected = main;
    expected.topRows(2) = first * main.topRows(2);
    EXPECT_TRUE(provider.current().isApprox(expected));
    provider.update_unitary({1, 0, 0, 0}, 0);  // still on the measured mode: nothing happens
    EXPECT_TRUE(provider.current().isApprox(expected));
    provider.update_unitary({1, 1, 0, 0}, 1);  // first node beyond the measured mode
    Matrix configured = expected;
    configured.bottomRows(2) = second * expected.bottomRows(2);
    EXPECT_TRUE(provider.current().isApprox(configured));
    provider.update_unitary({0, 0, 1, 0}, 2);  // measure {0}: back to the default
    EXPECT_TRUE(provider.current().isApprox(expected));
}

}  // namespace

namespace {

// A large space without mask or feed-forward (20 modes, 6 photons: 177,100 outputs) takes the layer steps of
// SLOS_V3: the amplitudes of SLOS_V3's forward tables bit for bit, and those of the walk (here through a mask
// that accepts everything) up to rounding.
TEST(SLAP, LargeSpacesWithoutMaskTakeTheLayerSteps) {
    const Matrix u = haar_unitary(20, 12);
    const FockState input(std::vector<int>{1, 0, 2, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0});
    Backend::SLAP slap, walked;
    Backend::SLOS_V3 layers;  // forward, the order of additions SLAP's layer steps take
    slap.setUnitary(u);
    walked.setUnitary(u);
    layers.setUnitary(u);
    walked.setMask(FsMask(20, 6, std::string(20, '*')));
    for (Backend::IProbBackend* backend : {static_cast<Backend::IProbBackend*>(&slap),
                                           static_cast<Backend::IProbBackend*>(&walked),
                                           static_cast<Backend::IProbBackend*>(&layers)})
        backend->setInputState(input);
    const std::vector<Complex>& amplitudes = slap.getAmplitudes();
    ASSERT_EQ(amplitudes, layers.getAmplitudes());
    const std::vector<Complex>& walk = walked.getAmplitudes();
    ASSERT_EQ(walk.size(), amplitudes.size());
    for (std::size_t i = 0; i < walk.size(); ++i) ASSERT_NEAR(std::abs(walk[i] - amplitudes[i]), 0.0, 1e-15) << i;
    // A new unitary reuses the storage of the amplitudes it replaces.
    const Complex* storage = amplitudes.data();
    slap.setUnitary(haar_unitary(20, 13));
    EXPECT_EQ(slap.getAmplitudes().data(), storage);
}

}  // namespace

namespace {

// The leaves below a node of n - 1 photons are summed for all their modes at once (vector loops of every
// instruction set); a mask that accepts everything makes the walk update each leaf on its own. Same bits.
TEST(SLAP, LeafRunsGiveTheBitsOfLeafByLeafUpdates) {
    const char* previous = Backend::instructionSetName(Backend::selectedInstructionSet());
    for (const char* isa : {"baseline", "avx2", "avx512"}) {
        if (!Backend::useInstructionSet(isa)) continue;
        for (int n : {5, 6}) {
            const Matrix u = haar_unitary(11, 20 + n);
            Backend::SLAP runs, single;
            runs.setUnitary(u);
            single.setUnitary(u);
            single.setMask(FsMask(11, n, std::string(11, '*')));
            std::vector<int> counts(11, 0);
            for (int photon = 0; photon < n; ++photon) ++counts[static_cast<std::size_t>((3 * photon) % 11)];
            runs.setInputState(FockState(counts));
            single.setInputState(FockState(counts));
            EXPECT_EQ(runs.getAmplitudes(), single.getAmplitudes()) << isa << " n=" << n;
        }
    }
    Backend::useInstructionSet(previous);
}

// A configurator whose selected matrix cannot be copied during the walk (memory ran out) ends the computation with
// std::bad_alloc, and the next one gives the amplitudes. The matrix installed before, a smaller one, used to stay on
// freed storage, freed again with the walk's matrices.
TEST(SLAPFeedForward, AMatrixThatCannotBeInstalledEndsTheComputationWithBadAlloc) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's shadow memory needs no limit";
    constexpr int kBlock = 255;
    // Two photons over the block's modes and one more, measured: one photon there installs the block.
    const auto configure = [](Backend::SLAP& slap) {
        slap.setUnitary(Matrix::Identity(kBlock + 1, kBlock + 1));
        std::vector<int> counts(kBlock + 1, 0);
        counts[0] = counts[1] = 1;
        slap.setInputState(FockState(counts));
        slap.addFfMap(ConfiguratorMap(0, 0, 1, {{{1}, Matrix::Identity(kBlock, kBlock)}}, phase(0.0)));
    };
    fork_test::ForkedChild child;
    if (child.in_child()) {
        fork_test::map_large_blocks_alone();
        std::vector<uint32_t> figures;
        {
            Backend::SLAP slap;
            configure(slap);
            // Room for the amplitudes (half the block's size), not for the block.
            figures.push_back(fork_test::runs_out_of_memory(kBlock * kBlock * sizeof(Complex) * 3 / 4,
                                                            [&] { slap.getAmplitudes(); }));
            Backend::SLAP fresh;
            configure(fresh);
            figures.push_back(slap.getAmplitudes() == fresh.getAmplitudes());
        }  // destroyed before the child ends
        child.send(figures);
    }
    EXPECT_EQ(child.receive(), (std::vector<uint32_t>{1, 1}));
}

}  // namespace
