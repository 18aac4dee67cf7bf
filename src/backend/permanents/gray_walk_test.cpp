#include "backend/permanents/gray_walk.hpp"

#include <gtest/gtest.h>

#include <complex>

#include "backend/permanents/permanent_test_support.hpp"

using namespace permanent_test;
using cx = std::complex<double>;

namespace {

struct InstructionSetScope {
    explicit InstructionSetScope(const char* name) : previous(Backend::gray::instruction_set()) {
        supported = Backend::gray::use_instruction_set(name);
    }
    ~InstructionSetScope() { Backend::gray::use_instruction_set(previous); }
    const char* previous;
    bool supported;
};

// Lane sums of a walk over [0, pairs) and over the same range cut at `cuts`, added chunk by chunk; they
// agree up to rounding relative to `scale`, the size of the largest terms.
template <class Walk>
void expect_chunks_add_up(const Walk& walk, uint64_t pairs, size_t values, std::initializer_list<uint64_t> cuts,
                          double scale) {
    std::vector<cx> whole(values), total(values), part(values);
    walk(0, pairs, whole.data());
    uint64_t first = 0;
    std::vector<uint64_t> bounds(cuts);
    bounds.push_back(pairs);
    for (uint64_t last : bounds) {
        walk(first, last, part.data());
        for (size_t k = 0; k < values; ++k) total[k] += part[k];
        first = last;
    }
    for (size_t k = 0; k < values; ++k) EXPECT_NEAR(std::abs(total[k] - whole[k]), 0.0, 1e-13 * scale) << k;
}

}  // namespace

// A walk started inside the Gray code (as a task's chunk starts) must pick up the signs there: the
// chunks of a split walk add up to the whole walk, for both kernels and every instruction set.
TEST(GrayWalk, ChunksStartingAnywhereAddUpToTheWholeWalk) {
    for (const char* isa : {"baseline", "avx2", "avx512"}) {
        InstructionSetScope scope(isa);
        if (!scope.supported) continue;
        const unsigned n = 12;
        const auto matrix = random_entries<cx>((n + 1) * n, 8);
        double scale = 1;  // prod_i sum_j |a_ij|: no term of either walk is larger
        for (unsigned i = 0; i <= n; ++i) {
            double row = 0;
            for (unsigned j = 0; j < n; ++j) row += std::abs(matrix[i * n + j]);
            scale *= row;
        }

        const unsigned product_bits = Backend::gray::product_lane_bits<cx>();
        const auto ryser = Backend::gray::ryser_plan(matrix.data(), n, n, product_bits);
        expect_chunks_add_up([&](uint64_t first, uint64_t last,
                                 cx* sums) { Backend::gray::product_walk(ryser, first, last, sums); },
                             ryser.pair_count(), size_t(1) << product_bits, {1, 6, 7, 20}, scale);

        const unsigned minor_bits = Backend::gray::minor_lane_bits<cx>();
        const auto glynn = Backend::gray::glynn_plan(matrix.data(), n + 1, n, n, minor_bits);
        expect_chunks_add_up([&](uint64_t first, uint64_t last,
                                 cx* sums) { Backend::gray::minor_walk(glynn, first, last, sums); },
                             glynn.pair_count(), size_t(n + 1) << minor_bits, {3, 4, 9}, scale);
    }
}

TEST(GrayWalk, LaneSignsAndPlans) {
    const double values[] = {1, 2, 4, 8};  // lanes 1 and 2 carry one lane column, lane 3 two
    EXPECT_EQ(Backend::gray::combine_lanes(values, 2), 1 - 2 - 4 + 8);
    EXPECT_EQ(Backend::gray::gray_code(5), 7u);

    const double a[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 3 x 3
    const auto glynn = Backend::gray::glynn_plan(a, 3, 3, 3, 1);
    EXPECT_EQ(glynn.walk_columns, 1u);  // column 2 keeps its sign, column 1 is the lane column
    EXPECT_EQ(glynn.base, (std::vector<double>{3, 7.5, 12}));
    EXPECT_EQ(glynn.column(1)[2], -8);
    EXPECT_EQ(glynn.flip(0, false)[1], 4);
    EXPECT_EQ(glynn.zero()[0], 0);
}
