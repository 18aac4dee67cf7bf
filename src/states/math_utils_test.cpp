/*
 * Checks the counting functions against numbers obtained another way: comb against a Pascal table,
 * partitions against brute-force enumeration, and state_count against comb while the result fits
 * 64 bits and against lgamma beyond. The two helpers share no code with the functions they check.
 * Fixed values then pin the edges, such as zero arguments and the last central coefficient that
 * fits.
 */
#include "states/math_utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using MathUtils::comb;
using MathUtils::partitions;

namespace {

// Pascal's rule gives an independent table of exact coefficients (as long as they fit 64 bits).
std::vector<std::vector<unsigned __int128>> pascal_triangle(unsigned rows) {
    std::vector<std::vector<unsigned __int128>> table(rows + 1);
    for (unsigned n = 0; n <= rows; ++n) {
        // Both ends of a row stay 1, so the inner loop fills only k = 1..n-1; row 0 skips it and
        // never looks at a row above.
        table[n].assign(n + 1, 1);
        for (unsigned k = 1; k < n; ++k) table[n][k] = table[n - 1][k - 1] + table[n - 1][k];
    }
    return table;
}

}  // namespace

TEST(Comb, MatchesPascalTriangleWhereverTheResultFits) {
    // Row 70 lies past the 64-bit limit, so both branches below run: C(67, 33) fits, C(68, 34)
    // does not.
    const auto table = pascal_triangle(70);
    for (unsigned n = 0; n <= 70; ++n)
        for (unsigned k = 0; k <= n; ++k) {
            if (table[n][k] > UINT64_MAX) {
                EXPECT_THROW(comb(n, k), std::overflow_error) << n << " " << k;
            } else {
                EXPECT_EQ(comb(n, k), static_cast<uint64_t>(table[n][k])) << n << " " << k;
            }
        }
}

TEST(Comb, SmallValuesAndEmptyRange) {
    EXPECT_EQ(comb(5, 2), 10u);
    EXPECT_EQ(comb(5, 0), 1u);
    EXPECT_EQ(comb(0, 0), 1u);
    EXPECT_EQ(comb(2, 3), 0u);
    EXPECT_EQ(comb(62, 31), 465428353255261088ull);  // beyond the reach of signed 64-bit intermediates
    EXPECT_EQ(comb(4000000000u, 1), 4000000000u);
    EXPECT_EQ(comb(67, 33), 14226520737620288370ull);  // largest central coefficient that fits
    EXPECT_THROW(comb(68, 34), std::overflow_error);
}

namespace {
// Brute force: count non-increasing sequences of parts <= k summing to n.
int count_partitions(int n, int largest) {
    if (n == 0) return 1;
    int total = 0;
    // Each part caps the next, so 2+1 and 1+2 count once. For (5, 2), first part 2 gives 2+2+1 and
    // 2+1+1+1, first part 1 gives five ones: 3 in all.
    for (int part = std::min(n, largest); part >= 1; --part) total += count_partitions(n - part, part);
    return total;
}
}  // namespace

TEST(Partitions, MatchesBruteForceAndBaseValues) {
    for (int n = 0; n <= 25; ++n)
        for (int k = 1; k <= 25; ++k) EXPECT_EQ(partitions(n, k), count_partitions(n, k)) << n << " " << k;
    EXPECT_EQ(partitions(5, 2), 3);
    EXPECT_EQ(partitions(30, 30), 5604);
    EXPECT_EQ(partitions(-1, 3), 0);
    EXPECT_EQ(partitions(3, 0), 0);
    EXPECT_EQ(partitions(0, 0), 0);
    EXPECT_EQ(partitions(0, 5), 1);
}

TEST(MathUtils, StateCountIsTheBinomialCoefficientAndStaysFiniteBeyondSixtyFourBits) {
    struct Case {
        int m, n;
    };
    for (const Case& c : {Case{1, 0}, Case{1, 7}, Case{7, 0}, Case{2, 3}, Case{18, 9}, Case{20, 12}, Case{256, 8},
                          Case{30, 15}, Case{35, 33}}) {
        const auto exact = MathUtils::comb(static_cast<unsigned>(c.m + c.n - 1), static_cast<unsigned>(c.n));
        // Both sides round the same 64-bit integer, so exact equality holds even for C(67, 33),
        // which is above 2^53.
        EXPECT_EQ(MathUtils::state_count(c.m, c.n), static_cast<double>(exact)) << c.m << " modes, " << c.n;
    }
    // C(299, 100) is about 1.7e81: rounded, never an overflow.
    const double large = MathUtils::state_count(200, 100);
    // lgamma(x + 1) is ln x!, so this is ln 299! - ln 100! - ln 199!.
    const double logarithm = std::lgamma(300.0) - std::lgamma(101.0) - std::lgamma(200.0);
    EXPECT_NEAR(std::log(large), logarithm, 1e-9);
    EXPECT_EQ(MathUtils::state_count(0, 0), 1.0);
    EXPECT_EQ(MathUtils::state_count(0, 3), 0.0);
}
