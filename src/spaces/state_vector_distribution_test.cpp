/*
 * Exercises mixed-state distributions: lookup and erase, tensor products and powers, in-place
 * products, normalisation and sampling. Small helpers turn lists of vector and weight into
 * distributions, and `expect_entries` compares a result with such a list. Products with a
 * threshold are checked against `brute_force`, which expands each tuple of entries and applies the
 * threshold at the end, so it shares none of the pruning it checks. `n_max` is asserted
 * separately, because it is stored beside the entries and not derived from them on demand.
 * Sampling goes through the thread's `RNG::rng`, which is seeded first where a test needs
 * repeatable random draws.
 */
#include "spaces/state_vector_distribution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/rng.hpp"
#include "spaces/fs_array.hpp"
#include "spaces/weight_scale_test_support.hpp"
#include "states/state_test_helpers.hpp"

using state_tests::failure_of;

namespace {

using Amplitude = std::complex<double>;
using Weights = std::vector<std::pair<StateVector, double>>;

// Wraps plain mode counts, so the overloads that take `AnyFockState` are the ones exercised.
AnyFockState any(const std::vector<int>& counts) { return FockState(counts); }
StateVector vec(const std::vector<int>& counts) { return StateVector(any(counts)); }

// |counts_a> + i |counts_b>, unnormalised.
StateVector superposition(const std::vector<int>& counts_a, const std::vector<int>& counts_b) {
    // Both amplitudes have magnitude 1, so the squared norm is 2. The vector can still serve as a
    // lookup key, because key equality ignores scale.
    return StateVector(FockState(counts_a)) + Amplitude(0, 1) * AnyFockState(FockState(counts_b));
}

// `n_max` must be passed in because filling through `operator[]` leaves it at 0. It is stored as
// given, so a caller may pass a value larger than the vectors need.
StateVectorDistribution distribution(const Weights& weights, int n_max) {
    StateVectorDistribution d;
    // Adding rather than assigning lets weights of vectors that compare equal pile up in one
    // entry, as the products do.
    for (const auto& [vector, probability] : weights) d[vector] += probability;
    d.n_max = n_max;
    return d;
}

// The size check catches surplus entries, which the lookups below cannot see. The expected list
// must therefore name each vector once. A tolerance of 0.0 demands exactly equal probabilities.
void expect_entries(const StateVectorDistribution& actual, const Weights& expected, double tolerance = 1e-12) {
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto& [vector, probability] : expected) {
        const auto it = actual.find(vector);
        if (it == actual.end()) {
            // A non-fatal failure followed by `continue` reports the other entries too and keeps
            // the end iterator from being dereferenced below.
            ADD_FAILURE() << "missing " << fmt::format("{}", vector);
            continue;
        }
        EXPECT_NEAR(it->second, probability, tolerance) << fmt::format("{}", vector);
    }
}

// The oracle: every tuple of one entry per factor, probability multiplied in list order, kept when its
// magnitude reaches the threshold, equal vectors added up. No pruning.
void brute_force(const std::vector<StateVectorDistribution>& factors, std::size_t depth, const StateVector& vector,
                 double probability, double threshold, Weights& result) {
    // The threshold is compared with the finished product of one tuple, before equal vectors are
    // joined. Two tuples of 0.04 each are thus both dropped at 0.05, although their sum would
    // pass.
    if (depth == factors.size()) {
        if (std::abs(probability) < threshold) return;
        for (auto& entry : result)
            if (entry.first == vector) {
                // The linear search uses `operator==` alone, so a mistake in the hash of the
                // tested map cannot be repeated here.
                entry.second += probability;
                return;
            }
        result.emplace_back(vector, probability);
        return;
    }
    for (const auto& [factor_vector, factor_probability] : factors[depth])
        brute_force(factors, depth + 1, vector * factor_vector, factor_probability * probability, threshold, result);
}

// The recursion starts from the vector without modes, which acts as the unit of the tensor
// product, and from probability 1. An empty factor list would therefore yield one entry here,
// unlike `tensor_product`, which is why that case is tested on its own.
Weights brute_force(const std::vector<StateVectorDistribution>& factors, double threshold) {
    Weights result;
    brute_force(factors, 0, StateVector(), 1.0, threshold, result);
    return result;
}

// These two are shared by many tests and stay const; the in-place tests work on copies.
const StateVectorDistribution two_modes = distribution({{vec({1, 0}), 0.5}, {vec({0, 1}), 0.5}}, 1);
const StateVectorDistribution one_mode = distribution({{vec({1}), 0.9}, {vec({0}), 0.1}}, 1);

}  // namespace

TEST(StateVectorDistribution, LookupsAndErase) {
    StateVectorDistribution d(any({1, 1}));
    EXPECT_EQ(d.n_max, 2);
    EXPECT_NE(d.find(any({1, 1})), d.end());
    EXPECT_EQ(d.find(vec({1, 1}) * Amplitude(2, 0))->second, 1.0);  // equal up to scale
    EXPECT_EQ(d.find(vec({2, 0})), d.end());
    EXPECT_EQ(d.size(), 1u);
    // The subscript first inserts |2,0> at 0 and then adds 0.5, giving a second entry.
    d[any({2, 0})] += 0.5;
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d.n_max, 2);
    const auto next = d.erase(d.find(vec({1, 1})));
    // The map's order is unspecified, so the erased entry may have been the last one or may have
    // been followed by |2,0>.
    EXPECT_TRUE(next == d.end() || next->first == vec({2, 0}));
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.n_max, 2);
    // The maximum runs over components: |1,0> has 1 photon and |2,1> has 3.
    EXPECT_EQ(max_photon_count(superposition({1, 0}, {2, 1})), 3);
    EXPECT_EQ(max_photon_count(StateVector()), 0);
}

TEST(StateVectorDistribution, PairProductKeepsProbabilitiesAtTheThreshold) {
    const Weights kept{{vec({1, 0, 1}), 0.45}, {vec({0, 1, 1}), 0.45}};
    const auto product = tensor_product(two_modes, one_mode, 0.1);
    expect_entries(product, kept);
    EXPECT_EQ(product.n_max, 2);
    expect_entries(tensor_product(std::vector{two_modes, one_mode}, 0.1), kept);
    expect_entries(two_modes * one_mode, brute_force({two_modes, one_mode}, 0.0));
    EXPECT_EQ((two_modes * one_mode).size(), 4u);
    // Halving 0.9 is exact in binary floating point and gives the same double as the literal 0.45,
    // so this hits the inclusive bound precisely.
    expect_entries(tensor_product(two_modes, one_mode, 0.45), kept);  // equal to the threshold stays

    const StateVectorDistribution empty;
    const auto right_empty = two_modes * empty;
    EXPECT_EQ(right_empty.size(), 0u);
    EXPECT_EQ(right_empty.n_max, 1);  // the sum of both
    // With the empty operand on the left, `n_max` is 0 and not the sum 0 + 1. Swapping the
    // operands changes this value.
    const auto left_empty = empty * two_modes;
    EXPECT_EQ(left_empty.size(), 0u);
    EXPECT_EQ(left_empty.n_max, 0);
}

TEST(StateVectorDistribution, ListProductsMatchTheBruteForceOracle) {
    // The fixed seed gives the same weights on each run.
    std::mt19937 generator(3);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const std::vector<StateVector> pool{vec({1, 0}), vec({0, 1}), superposition({1, 0}, {0, 1}), vec({0, 0}),
                                        superposition({2, 0}, {0, 2})};
    for (int trial = 0; trial < 30; ++trial) {
        std::vector<StateVectorDistribution> factors;
        for (int i = 0; i < 3; ++i) {
            Weights weights;
            // Steps of two around a pool of five pick three different vectors per factor. Trial 0,
            // for example, uses indices 0, 2 and 4 for the first factor and 1, 3 and 0 for the
            // second.
            for (std::size_t k = 0; k < 3; ++k)
                weights.emplace_back(pool[(trial + i + 2 * k) % pool.size()], uniform(generator));
            factors.push_back(distribution(weights, 2));
        }
        for (const double threshold : {0.0, 0.01, 0.05, 0.2}) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " threshold " << threshold);
            const auto product = tensor_product(factors, threshold);
            expect_entries(product, brute_force(factors, threshold));
            // The sum of the stored values, 2 + 2 + 2, is expected even where a factor holds no
            // two-photon vector, such as the one made of |0,1>, |0,0> and |1,0>.
            EXPECT_EQ(product.n_max, 6);
            expect_entries(tensor_product(factors[0], factors[1], threshold),
                           brute_force({factors[0], factors[1]}, threshold));
        }
    }
}

TEST(StateVectorDistribution, CollidingProductsAccumulate) {
    // Mixed mode counts make different pairs tensor into one vector: |1>|0,1> = |1,0>|1> = |1,0,1>.
    const auto left = distribution({{vec({1}), 0.5}, {vec({1, 0}), 0.25}}, 1);
    // |1,0,1> collects 0.5 * 2 from one pair and 0.25 * 4 from the other, giving 2. The weights
    // are powers of two, so the sums are exact and a zero tolerance is fair.
    const auto right = distribution({{vec({0, 1}), 2.0}, {vec({1}), 4.0}}, 1);
    const Weights expected{{vec({1, 0, 1}), 2.0}, {vec({1, 1}), 2.0}, {vec({1, 0, 0, 1}), 0.5}};
    expect_entries(left * right, expected, 0.0);
    expect_entries(tensor_product(std::vector{left, right}, 0.0), expected, 0.0);
}

TEST(StateVectorDistribution, ListEdgeCases) {
    const StateVectorDistribution empty;
    // The empty factor is tried in the middle, first and last. The list form reports `n_max` 0 in
    // each position, whereas the pair product with an empty right side keeps the left one's.
    for (const auto& factors : {std::vector<StateVectorDistribution>{}, std::vector{two_modes, empty, one_mode},
                                std::vector{empty, one_mode}, std::vector{one_mode, empty}}) {
        const auto product = tensor_product(factors, 0.0);
        EXPECT_EQ(product.size(), 0u);
        EXPECT_EQ(product.n_max, 0);
    }
    const auto copy = tensor_product(std::vector{one_mode}, 0.5);  // no threshold for one factor
    expect_entries(copy, {{vec({1}), 0.9}, {vec({0}), 0.1}}, 0.0);
    EXPECT_EQ(copy.n_max, 1);

    // The products do not renormalise.
    const auto half = distribution({{vec({1}), 0.25}, {vec({0}), 0.25}}, 1);
    // The weights of `half` add up to 0.5, so those of its square add up to 0.25.
    double total = 0.0;
    for (const auto& entry : half.pow(2)) total += entry.second;
    EXPECT_DOUBLE_EQ(total, 0.25);

    // An all-zero factor keeps its zero products at threshold 0 (no 0/0 bound) and none above it.
    const auto zeros = distribution({{vec({1}), 0.0}, {vec({0}), 0.0}}, 1);
    EXPECT_EQ(tensor_product(std::vector{one_mode, zeros, one_mode}, 0.0).size(), 8u);
    EXPECT_EQ(tensor_product(std::vector{one_mode, zeros, one_mode}, 0.01).size(), 0u);
}

TEST(StateVectorDistribution, Powers) {
    // The zeroth power has no entry at all; it is not a one-entry distribution that would act as a
    // unit.
    const auto zero = two_modes.pow(0);
    EXPECT_EQ(zero.size(), 0u);
    EXPECT_EQ(zero.n_max, 0);
    const auto first = two_modes.pow(1);
    expect_entries(first, {{vec({1, 0}), 0.5}, {vec({0, 1}), 0.5}}, 0.0);
    EXPECT_EQ(first.n_max, 1);
    const StateVectorDistribution one_photon(any({1}));
    const auto squared = one_photon.pow(2);
    expect_entries(squared, {{vec({1, 1}), 1.0}}, 0.0);
    EXPECT_EQ(squared.n_max, 2);
    expect_entries(two_modes.pow(3), brute_force({two_modes, two_modes, two_modes}, 0.0));
}

TEST(StateVectorDistribution, ProductsWithOneVectorOrState) {
    const StateVector v = superposition({0, 1}, {2, 0});
    const auto right = two_modes * v;
    expect_entries(right, {{vec({1, 0}) * v, 0.5}, {vec({0, 1}) * v, 0.5}}, 0.0);
    // The largest component of `v` is |2,0>, so `n_max` becomes 1 + 2.
    EXPECT_EQ(right.n_max, 3);
    const auto left = v * two_modes;
    expect_entries(left, {{v * vec({1, 0}), 0.5}, {v * vec({0, 1}), 0.5}}, 0.0);
    EXPECT_EQ(left.n_max, 3);
    const AnyFockState s = any({0, 2});
    expect_entries(two_modes * s, {{vec({1, 0, 0, 2}), 0.5}, {vec({0, 1, 0, 2}), 0.5}}, 0.0);
    expect_entries(s * two_modes, {{vec({0, 2, 1, 0}), 0.5}, {vec({0, 2, 0, 1}), 0.5}}, 0.0);
    EXPECT_EQ((s * two_modes).n_max, 3);
    // An empty distribution keeps `n_max` at 0 and does not take over the 2 photons of `v`.
    const auto from_empty = StateVectorDistribution() * v;
    EXPECT_EQ(from_empty.size(), 0u);
    EXPECT_EQ(from_empty.n_max, 0);
}

TEST(StateVectorDistribution, InPlaceProducts) {
    auto d = two_modes;
    d *= one_mode;
    expect_entries(d, brute_force({two_modes, one_mode}, 0.0));
    EXPECT_EQ(d.n_max, 2);
    d *= vec({1});
    EXPECT_EQ(d.n_max, 3);
    // The modes add up as 2 + 1 + 1.
    EXPECT_EQ(d.begin()->first.modeCount(), 4);
    auto self = two_modes;
    // Both operands are the same object, so the product has to be complete before the receiver's
    // entries are replaced.
    self *= self;
    expect_entries(self, brute_force({two_modes, two_modes}, 0.0));

    // A failing product leaves the operand as it was.
    const auto heavy = distribution({{StateVector(FockState(1, 200)), 1.0}}, 200);
    // Forty factors of 200 photons in one mode are accepted; one more, 8200 photons, is refused
    // below.
    auto grown = heavy.pow(40);  // 8000 photons
    EXPECT_EQ(grown.n_max, 8000);
    // The copy supplies the expected key after the failed product, so the check covers the entry
    // itself as well as the size and `n_max`.
    const auto before = grown;
    EXPECT_EQ(failure_of([&] { grown *= heavy; }), "runtime_error: CodeBuffer limited to 0x1FF");
    expect_entries(grown, {{before.begin()->first, 1.0}}, 0.0);
    EXPECT_EQ(grown.n_max, 8000);
}

TEST(StateVectorDistribution, NormalizeKeepsSigns) {
    // The plain sum is 0, but the magnitudes sum to 4, so the results are 2/4 and -2/4.
    auto d = distribution({{vec({1}), 2.0}, {vec({0}), -2.0}}, 1);
    d.normalize();
    expect_entries(d, {{vec({1}), 0.5}, {vec({0}), -0.5}}, 0.0);
    auto zero = distribution({{vec({1}), 0.0}}, 1);
    zero.normalize();  // only logs
    expect_entries(zero, {{vec({1}), 0.0}}, 0.0);
    StateVectorDistribution empty;
    empty.normalize();
    EXPECT_EQ(empty.size(), 0u);
}

TEST(StateVectorDistribution, SamplingFollowsTheProbabilities) {
    const StateVector mixed = superposition({1, 0}, {0, 1});
    const auto d = distribution({{vec({0, 0}), 0.2}, {vec({1, 0}), 0.3}, {mixed, 0.5}}, 1);
    constexpr unsigned long draws = 30000;
    RNG::rng.seed(11);
    const auto samples = d.sample(draws);
    ASSERT_EQ(samples.size(), draws);
    // The text form serves as the key in both maps, so the counts can be matched without relying
    // on the hash of the vectors.
    std::map<std::string, double> expected{
        {fmt::format("{}", vec({0, 0})), 0.2}, {fmt::format("{}", vec({1, 0})), 0.3}, {fmt::format("{}", mixed), 0.5}};
    std::map<std::string, int> counts;
    for (const auto& vector : samples) ++counts[fmt::format("{}", vector)];
    double chi_square = 0.0;
    for (const auto& [text, probability] : expected) {
        // The means are 6000, 9000 and 15000 draws.
        const double mean = probability * draws;
        chi_square += (counts[text] - mean) * (counts[text] - mean) / mean;
    }
    // The subscript in the loop above adds an absent text with count 0, so this check catches
    // unexpected vectors. A vector that was not drawn adds its whole mean, at least 6000, to the
    // statistic instead.
    EXPECT_EQ(counts.size(), 3u);
    EXPECT_LT(chi_square, 13.82);  // 99.9% quantile, 2 degrees of freedom

    const auto without_vacuum = d.sample(2000, vec({0, 0}));
    for (const auto& vector : without_vacuum) EXPECT_NE(vector, vec({0, 0}));
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d.find(vec({0, 0}))->second, 0.2);
}

TEST(StateVectorDistribution, SamplingEdgeCases) {
    const StateVectorDistribution single(any({1, 0}));
    EXPECT_EQ(single.sample(3), std::vector<StateVector>(3, vec({1, 0})));
    EXPECT_TRUE(single.sample(0).empty());
    EXPECT_EQ(failure_of([] { StateVectorDistribution().sample(1); }),
              "runtime_error: Unable to sample from empty distribution");
    // Leaving out the sole entry gives the same error as having none.
    EXPECT_EQ(failure_of([&] { single.sample(1, vec({1, 0})); }),
              "runtime_error: Unable to sample from empty distribution");
    // Excluding a vector that has no entry changes nothing about the draw.
    EXPECT_EQ(single.sample(2, vec({0, 0})).size(), 2u);
}

TEST(StateVectorDistribution, PowersOfAMillionFactorsWalkWithoutDeepRecursion) {
    const StateVectorDistribution vacuum{AnyFockState(FockState(1))};
    // A walk using one stack frame per factor would need a million of them here. The probability
    // is a product of ones, so it can be compared exactly.
    const auto power = vacuum.pow(1'000'000);
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power.begin()->first.modeCount(), 1'000'000);
    EXPECT_EQ(power.begin()->second, 1.0);
}

TEST(StateVectorDistribution, SamplingRefusesWeightsThatAreNotProbabilities) {
    // Probabilities are stored as given; the draw must not pick a vector that cannot occur.
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        const char* name;
        Weights weights;
        std::string failure;
    };
    // `distribution` stores these weights without complaint; the refusal comes when `sample` is
    // called.
    for (const Case& test_case : std::vector<Case>{
             {"NaN",
              {{vec({1, 0}), nan}, {vec({0, 1}), 1.0}},
              "invalid_argument: Probability of |1,0> is not a number"},
             {"negative",
              {{vec({1, 0}), 1.0}, {vec({0, 1}), -0.5}},
              "invalid_argument: Probability of |0,1> is negative"},
             {"infinite", {{vec({1, 0}), inf}}, "invalid_argument: Probability of |1,0> is infinite"},
             {"all zero",
              {{vec({1, 0}), 0.0}, {vec({0, 1}), 0.0}},
              "runtime_error: Unable to sample from empty distribution"},
         })
        EXPECT_EQ(failure_of([&] { distribution(test_case.weights, 1).sample(1); }), test_case.failure)
            << test_case.name;
    // The total weight is 1, but once the vacuum is left out only a weight of 0 remains, which
    // counts as empty.
    const auto only_vacuum_weighs = distribution({{vec({0, 0}), 1.0}, {vec({1, 0}), 0.0}}, 1);
    EXPECT_EQ(failure_of([&] { only_vacuum_weighs.sample(1, vec({0, 0})); }),
              "runtime_error: Unable to sample from empty distribution");
    // The weights are checked even when no draw is asked for.
    EXPECT_EQ(failure_of([&] { distribution({{vec({1, 0}), nan}}, 1).sample(0); }),
              "invalid_argument: Probability of |1,0> is not a number");

    RNG::rng.seed(5);
    // Weights need not sum to 1. The entry of weight 0 must not turn up in any of the fifty draws.
    EXPECT_EQ(distribution({{vec({1, 0}), 0.0}, {vec({0, 1}), 2.0}}, 1).sample(50),
              std::vector<StateVector>(50, vec({0, 1})));
}

TEST(StateVectorDistribution, NormalizeTakesFiniteProbabilitiesOfAnyScale) {
    // Sums that overflowed used to divide every probability into 0.
    FsArray states(4, 2);  // ten states
    // Weights are assigned to states by index, so a scaled list and its reference get the same
    // keys.
    const auto over_states = [&states](const std::vector<double>& weights) {
        StateVectorDistribution d;
        for (std::size_t index = 0; index < weights.size(); ++index)
            d[StateVector(AnyFockState(states[index]))] = weights[index];
        return d;
    };
    auto pairs = weight_scale_test::scaled_pairs(states.count());
    // Ten magnitudes of 1e308 sum to 1e309, beyond the largest double of about 1.8e308.
    std::vector<double> signed_weights(states.count(), -1e308);  // signs kept, magnitudes summed
    signed_weights[0] = 1e308;
    pairs.push_back({"signed", signed_weights, weight_scale_test::times_power_of_two(signed_weights, -1000)});
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        StateVectorDistribution scaled = over_states(pair.scaled), reference = over_states(pair.reference);
        scaled.normalize();
        reference.normalize();
        ASSERT_EQ(scaled.size(), reference.size());
        double magnitudes = 0.0;
        for (const auto& [vector, probability] : reference) {
            // Exact equality is possible because scaling by a power of two changes the exponent
            // alone, leaving the digits and hence the rounding of each quotient as they were.
            EXPECT_EQ(scaled.find(vector)->second, probability) << fmt::format("{}", vector);
            magnitudes += std::abs(probability);
        }
        EXPECT_NEAR(magnitudes, 1.0, 1e-12);
    }
    // An infinite probability is no scale's to mend: the plain division leaves NaN beside zeros, as NaN leaves NaN.
    auto infinite = distribution({{vec({1}), INFINITY}, {vec({0}), 1.0}}, 1);
    infinite.normalize();
    EXPECT_TRUE(std::isnan(infinite.find(vec({1}))->second));
    EXPECT_EQ(infinite.find(vec({0}))->second, 0.0);
}
