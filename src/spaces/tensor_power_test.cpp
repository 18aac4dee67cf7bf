/*
 * Compares the containers' tensor powers with two references: the same power taken by walking a
 * list of k factors, and plain left-to-right multiplication loops. Results must agree bit for bit,
 * and refusals must carry the same message, so a shortcut may change the cost of a power but not
 * its outcome. The helpers build states past the constructors' caps, run the walk and compare
 * weight maps, state vectors and their distributions. Later tests turn to exponents too large to
 * walk, where the expected message, size or value is written out instead.
 */
#include "spaces/tensor_power.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "spaces/fs_distribution.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_products.hpp"
#include "spaces/state_vector.hpp"
#include "spaces/state_vector_distribution.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using state_tests::failure_of;
using state_tests::fock;
using Amplitude = std::complex<double>;

// Expected texts for exponents above UINT32_MAX, which FockState::pow cannot receive as an
// unsigned int; up to that bound the text is taken from the state's own failure.
const std::string code_limit = "runtime_error: CodeBuffer limited to 0x1FF";
const std::string mode_overflow = "runtime_error: FockState mode count overflow";

// A state with `photons` photons in mode 0 of one mode, beyond the constructors' 256-photon cap.
FockState crowded(int photons) {
    // The code holds one mode index per photon, so filling it with zero bytes puts the photons in
    // mode 0, the one mode of the state.
    CodeBuffer code(static_cast<std::size_t>(photons));
    std::memset(code.data(), 0, static_cast<std::size_t>(photons));
    return FockState(1, std::move(code));
}

// The state of `m` empty modes, beyond the constructors' 256-mode cap.
FockState empty_modes(int m) { return FockState(m, CodeBuffer()); }

// Stricter than ==: it tells 0.0 from -0.0 and accepts a NaN against a NaN of the same bits. Both
// matter here, since an underflowing power of a negative number keeps a sign.
template <typename Number>
bool same_bits(Number a, Number b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The walk that the containers' powers took for every exponent: a list of k references, threshold 0.
template <typename Container>
Container walked_power(const Container& container, std::size_t k) {
    // The k references name one container, so the operand itself is not copied k times; the walk
    // still goes k levels deep, which limits this reference to small exponents.
    const std::vector<std::reference_wrapper<const Container>> factors(k, std::cref(container));
    return tensor_product(factors, 0.0);
}

// Equal sizes plus finding each expected key prove that the key sets match, so no second pass over
// the actual map is needed. ASSERT_NE leaves the function before a missing entry would be
// dereferenced.
void expect_identical(const FsWeightMap& actual, const FsWeightMap& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [state, weight] : expected) {
        const auto it = actual.find(state);
        ASSERT_NE(it, actual.end()) << state;
        EXPECT_TRUE(same_bits(it->second, weight)) << state << ": " << it->second << " vs " << weight;
    }
}

// Mode count and normalisation flag are compared on their own because equal components do not
// imply them: a vector with no component left still has a mode count.
void expect_identical(const StateVector& actual, const StateVector& expected) {
    EXPECT_EQ(actual.modeCount(), expected.modeCount());
    EXPECT_EQ(actual.isNormalized(), expected.isNormalized());
    ASSERT_EQ(actual.size(), expected.size());
    for (auto it = expected.begin_unnormalized(); it != expected.end(); ++it) {
        // Checked first so that at() is asked only for a component that exists.
        ASSERT_TRUE(actual.hasComponent(it->first));
        EXPECT_TRUE(same_bits(actual.at(it->first), it->second)) << actual.at(it->first) << " vs " << it->second;
    }
}

void expect_identical(const StateVectorDistribution& actual, const StateVectorDistribution& expected) {
    EXPECT_EQ(actual.n_max, expected.n_max);
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [vector, probability] : expected) {
        const auto it = actual.find(vector);
        ASSERT_NE(it, actual.end());
        // Finding the key shows only that the two vectors are equal as map keys; this compares
        // their flags and amplitude bits as well. A failed ASSERT inside it ends that inner call
        // alone, so the probability below is still compared.
        expect_identical(it->first, vector);
        EXPECT_TRUE(same_bits(it->second, probability)) << it->second << " vs " << probability;
    }
}

}  // namespace

TEST(TensorPower, RepeatedProductsAreTheLeftToRightProducts) {
    const double tiny = std::numeric_limits<double>::denorm_min(), inf = INFINITY;
    // Chosen for where the product settles. For -0.7 the magnitude shrinks to denorm_min, and 0.7
    // of that rounds back up to it, so it stays there while the sign still follows the parity of
    // k. For 0.3 it reaches zero, for 2.5 infinity, and for 1.0 it stops at the first step.
    const double weights[] = {0.3, -0.7, 1.0, -1.0, 0.0, -0.0, 0.999999, -1.0000001, 2.5, 1e-300, -tiny, inf, -inf};
    const std::uint64_t exponents[] = {1, 2, 3, 7, 64, 1000, 1075, 100'000};
    for (const double weight : weights)
        for (const std::uint64_t k : exponents) {
            double product = weight;
            for (std::uint64_t copy = 1; copy < k; ++copy) product = weight * product;
            EXPECT_TRUE(same_bits(TensorPower::repeated_weight(weight, k), product)) << weight << " ** " << k;
        }
    // The amplitude i runs through i, -1, -i, 1, so neighbouring products differ and the early
    // stop must not trigger; the shrinking ones do settle.
    const Amplitude amplitudes[] = {{0.6, 0.8}, {0.0, 1.0}, {-1.0, 0.0}, {0.7, -0.1}, {1e-200, 3e-200}, {2.0, 0.5}};
    for (const Amplitude amplitude : amplitudes)
        for (const std::uint64_t k : exponents) {
            Amplitude product = amplitude;
            for (std::uint64_t copy = 1; copy < k; ++copy) product = product * amplitude;
            EXPECT_TRUE(same_bits(TensorPower::repeated_amplitude(amplitude, k), product)) << amplitude << " ** " << k;
        }
}

TEST(TensorPower, PowersWithOneEntryTakingPartMatchTheWalk) {
    // Built at once rather than walked, with the same bits: states, weights, amplitudes, flags and n_max.
    const double nan = std::nan("");
    const std::vector<FockSpaceFunction> functions{
        FockSpaceFunction(fock({1, 0}), 0.3),
        FockSpaceFunction(fock({0, 2, 1}), -0.7),
        FockSpaceFunction(FockState(3), 1.0000001),
        FockSpaceFunction({{fock({0, 1}), nan}, {fock({1, 0}), 0.9}}, false),  // the NaN entry takes no part
        FockSpaceFunction({{fock({5, 5}), nan}}, false),
        FockSpaceFunction(),
    };
    // Each vector below has at most one component, so a mixture with one entry taking part has a
    // single branch to build.
    StateVector phased(AnyFockState(fock({0, 1})));
    phased *= Amplitude(0.6, 0.8);
    StateVector normalised(AnyFockState(AnyFSUtils::parse("|{1},0>")));
    normalised *= Amplitude(0.0, 2.0);
    normalised.normalize();
    StateVector emptied(AnyFockState(fock({1, 0})));
    emptied *= Amplitude(0.0, 0.0);
    emptied._eraseNullAmplitudeComponents();  // no component left, two modes
    std::vector<StateVectorDistribution> mixtures(5);
    mixtures[0][phased] = 0.7;
    mixtures[1][normalised] = -0.4;
    mixtures[1].n_max = 1;
    mixtures[2][emptied] = 0.5;
    mixtures[3][phased] = nan;  // nothing takes part: an empty result that keeps the summed n_max
    mixtures[3].n_max = 2;
    // Two entries, of which one takes part: the choice must rest on the entries without NaN, not
    // on the size of the map.
    mixtures[4][phased] = nan;
    mixtures[4][normalised] = 0.2;
    for (const std::size_t k : {2u, 3u, 5u, 17u, 60u}) {
        for (std::size_t i = 0; i < functions.size(); ++i) {
            expect_identical(functions[i].pow(k).map(), walked_power(functions[i], k).map());
            // The size test comes first so that begin() is not dereferenced on an empty function;
            // a NaN weight fails the comparison and is skipped too.
            if (functions[i].size() == 1 && functions[i].begin()->second > 0) {  // a distribution's weight
                const FockSpaceDistribution distribution = functions[i].toFSD(0.0);
                expect_identical(distribution.pow(k).map(), walked_power(distribution, k).map());
            }
        }
        for (const auto& mixture : mixtures) expect_identical(mixture.pow(k), walked_power(mixture, k));
    }
}

TEST(TensorPower, ContainerPowersAreRefusedAsTheStatePowerIs) {
    // Whatever the exponent, before anything is built, with the message of the state's own power.
    const std::uint64_t exponents[] = {129,        300,        1'000'000,  100'000'000, 1ull << 31,
                                       UINT32_MAX, 1ull << 32, 1ull << 63, UINT64_MAX};
    for (const FockState& state : {fock({1, 0}), fock({0, 0, 1}), fock({2}), fock({0, 0}), FockState(1)}) {
        const FockSpaceDistribution distribution(state);
        const FockSpaceFunction function(state, 0.5);
        const StateVectorDistribution mixture{AnyFockState(state)};
        const StateVector vector{AnyFockState(state)};
        for (const std::uint64_t k : exponents) {
            // The cast is made only where k fits: 2^32 would become 0 and ask for another power.
            // Beyond that, a state with photons must hit the code limit and a photonless one the
            // mode count.
            const std::string expected = k <= UINT32_MAX ? failure_of([&] { state.pow(static_cast<unsigned int>(k)); })
                                                         : (state.n() ? code_limit : mode_overflow);
            if (expected == "no exception") continue;  // a photonless power that can be held
            const std::string context = fmt::format("{} ** {}", state, k);
            EXPECT_EQ(failure_of([&] { distribution.pow(k); }), expected) << context;
            EXPECT_EQ(failure_of([&] { function.pow(k); }), expected) << context;
            EXPECT_EQ(failure_of([&] { mixture.pow(k); }), expected) << context;
            // Larger exponents are left out because a state vector has its own out-of-range
            // message for them, shown in the last test.
            if (k <= UINT32_MAX) {
                EXPECT_EQ(failure_of([&] { vector.pow(k); }), expected) << context;
            }
        }
    }
}

TEST(TensorPower, RefusalsOfSeveralEntriesAreThoseOfTheWalk) {
    // The walk refused a power at the first branch that broke a rule; the check finds the worst branch at once.
    std::vector<int> far(201, 0);
    far[200] = 1;  // a photon in mode 200
    const auto function = [](FsWeightMap map) { return FockSpaceFunction(std::move(map), true); };
    // The worst branch puts the widest states first and the photon last: with 200 modes and a
    // photon in mode 0, it lands in mode 200 for k = 2 and 400 for k = 3. For the mode count,
    // twice 2^30 is 2^31, one past INT_MAX, while twice 2^30 - 1 is 2^31 - 2 and fits.
    const struct {
        const char* name;
        FockSpaceFunction base;
        std::size_t k;
    } cases[] = {
        {"photon placed after a wide empty state", function({{fock({1}), 0.5}, {FockState(200), 0.5}}), 2},
        {"two wide empty states before a photon", function({{fock({1}), 0.5}, {FockState(200), 0.5}}), 3},
        {"far photon, second copy", function({{fock(far), 0.5}, {fock({1}), 0.5}}), 2},
        {"modes beyond the int range", function({{empty_modes(1 << 30), 0.5}, {FockState(1), 0.5}}), 2},
        {"modes within the int range", function({{empty_modes((1 << 30) - 1), 0.5}, {FockState(1), 0.5}}), 2},
        {"crowded entry, 8192 photons", function({{crowded(4096), 0.5}, {fock({1}), 0.5}}), 2},
        {"crowded entry, 8190 photons", function({{crowded(4095), 0.5}, {fock({1}), 0.5}}), 2},
        {"a NaN entry is never built", function({{fock(far), std::nan("")}, {fock({1}), 0.5}}), 3},
    };
    for (const auto& c : cases) {
        FockSpaceFunction walked;
        const std::string walk_failure = failure_of([&] { walked = walked_power(c.base, c.k); });
        FockSpaceFunction checked;
        EXPECT_EQ(failure_of([&] { checked = c.base.pow(c.k); }), walk_failure) << c.name;
        // After a refusal both functions are still the empty defaults, so comparing them would
        // prove nothing.
        if (walk_failure == "no exception") expect_identical(checked.map(), walked.map());
    }
}

TEST(TensorPower, PowersWithMoreTermsThanMemoryAreRefusedAsTooLarge) {
    FsWeightMap ten_states;
    // Ten distinct states of 9 photons in two modes. Their 100th power has 900 photons and 200
    // modes, which the state rules let through, so the refusal has to come from the number of
    // terms.
    for (int photons = 0; photons < 10; ++photons) ten_states.emplace(fock({photons, 9 - photons}), 0.1);
    const FockSpaceDistribution distribution(ten_states, false, 0.0);
    const StateVector pair = StateVector(AnyFockState(fock({1, 0}))) + AnyFockState(fock({0, 1}));
    StateVectorDistribution two_vectors;
    two_vectors[StateVector(AnyFockState(fock({1, 0})))] = 0.5;
    two_vectors[StateVector(AnyFockState(fock({0, 1})))] = 0.5;
    // One entry holding a superposition: the mixture has a single branch, yet its vector's power
    // has 2^100 components, so the check must look inside the entry.
    StateVectorDistribution one_pair;
    one_pair[pair] = 1.0;
    const struct {
        const char* name;
        std::function<void()> power;
        std::string message;
    } cases[] = {
        {"distribution", [&] { distribution.pow(100); }, "Tensor power 100 of 10 entries gives up to 10^100 entries"},
        {"function", [&] { distribution.toFockSpaceFunction().pow(100); }, "Tensor power 100 of 10 entries"},
        {"state vector", [&] { pair.pow(100); }, "Tensor power 100 of 2 components gives up to 2^100 components"},
        {"mixture of vectors", [&] { two_vectors.pow(100); }, "Tensor power 100 of 2 state vectors gives up"},
        {"mixture of one superposition", [&] { one_pair.pow(100); }, "Tensor power 100 of 2 components gives up"},
        // Products are counted before equal states merge: these 2^100 products hold only 101 distinct states.
        {"photonless, mixed mode counts",
         [] { FockSpaceFunction({{FockState(1), 1.0}, {FockState(2), 1.0}}, true).pow(100); },
         "Tensor power 100 of 2 entries gives up to 2^100 entries"},
    };
    for (const auto& c : cases) {
        const std::string failure = failure_of(c.power);
        // rfind with position 0 can match only at the start, making this a prefix test; the rest
        // of the message depends on the memory of the machine.
        EXPECT_EQ(failure.rfind("bad_alloc: " + c.message, 0), 0u) << c.name << ": " << failure;
        EXPECT_NE(failure.find("more than the"), std::string::npos) << failure;
    }
    // Callers that catch std::bad_alloc must also catch this refusal.
    EXPECT_THROW(distribution.pow(100), std::bad_alloc);
    // Small powers of the same operands still come out in full.
    EXPECT_EQ(distribution.pow(4).size(), 10'000u);
    // Each choice of factors gives a different sequence of two-mode blocks, so no products merge
    // and the size is exactly 2^10, as it is 10^4 above.
    EXPECT_EQ(pair.pow(10).size(), 1024u);
}

TEST(TensorPower, PhotonlessPowersOfOneEntryNeedNoMemoryPerFactor) {
    // The walk kept k levels: these took gigabytes, or more than the address space, for a one-state result.
    const FockSpaceDistribution pair_of_modes(FockState(2));
    // Two modes times 10^8 copies make 200,000,000, within the int range; 2^30 copies, tried
    // below, make 2^31 and overflow it by one.
    const auto wide = pair_of_modes.pow(100'000'000);
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(wide.get(empty_modes(200'000'000)), 1.0);
    // With neither photons nor modes there is nothing to overflow, so even an exponent beyond 32
    // bits gives the empty state with weight 1.
    EXPECT_EQ(FockSpaceDistribution(FockState()).pow(1ull << 63).get(FockState()), 1.0);
    EXPECT_EQ(failure_of([&] { pair_of_modes.pow(1ull << 30); }), mode_overflow);

    // (-0.5)^k underflows to -0.0 after 1075 copies; added to the entry's 0.0 it is +0.0, as in the walk.
    const auto halves = FockSpaceFunction(FockState(1), -0.5).pow(INT_MAX);
    ASSERT_EQ(halves.size(), 1u);
    EXPECT_TRUE(same_bits(halves.map().begin()->second, 0.0));
    // One mode per copy reaches the largest count an int can hold, so this exponent is the last
    // one accepted for a one-mode state.
    EXPECT_EQ(halves.map().begin()->first.m(), INT_MAX);

    StateVectorDistribution vacuum{AnyFockState(FockState(1))};
    vacuum.n_max = 0;
    const auto mixture = vacuum.pow(100'000'000);
    ASSERT_EQ(mixture.size(), 1u);
    EXPECT_EQ(mixture.begin()->first.modeCount(), 100'000'000);
    EXPECT_EQ(mixture.begin()->second, 1.0);
    // The state rules accept 0 modes at any exponent, but the power of the entry's state vector
    // stops at 2^32 - 1, so here the mixture refuses what the distribution above accepts.
    EXPECT_EQ(failure_of([] { StateVectorDistribution{AnyFockState(FockState())}.pow(1ull << 32); }),
              "overflow_error: Power 4294967296 is out of range for a state vector of 0 modes");
}
