#include "backend/permanents/sub_permanents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "backend/permanents/gray_walk.hpp"
#include "backend/permanents/permanent_test_support.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/interrupt_test_support.hpp"

using namespace permanent_test;
using cx = std::complex<double>;
using cf = std::complex<float>;

namespace {

template <class T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

template <class T>
std::vector<T> minors(const std::vector<T>& matrix, unsigned n) {
    std::vector<T> out(n + 1);
    Backend::computeMinorPermanents<T>(matrix.data(), n, out.data());
    return out;
}

// A stopped run for the walks to poll.
using RaisedStopFlag = interrupt_test::StoppedRun;

struct InstructionSetScope {
    explicit InstructionSetScope(const char* name) : previous(Backend::gray::instruction_set()) {
        supported = Backend::gray::use_instruction_set(name);
    }
    ~InstructionSetScope() { Backend::gray::use_instruction_set(previous); }
    const char* previous;
    bool supported;
};

const char* const kInstructionSets[] = {"baseline", "avx2", "avx512"};

}  // namespace

// Every row-deleted permanent against its own sum over permutations, for each scalar type and
// instruction set, on both sides of the scalar/lane switch.
template <class T>
class MinorPermanents : public ::testing::Test {};
using MinorScalars = ::testing::Types<double, cx, cf>;
TYPED_TEST_SUITE(MinorPermanents, MinorScalars);

TYPED_TEST(MinorPermanents, AgainstPermutationSums) {
    using T = TypeParam;
    const double tolerance = std::is_same_v<T, cf> ? 2e-5 : 1e-11;
    for (unsigned n : {2u, 3u, 5u, 8u, 9u, 10u}) {
        const auto matrix = random_entries<T>(size_t(n + 1) * n, 100 + n);
        std::vector<double> magnitudes(matrix.size());
        for (size_t k = 0; k < matrix.size(); ++k) magnitudes[k] = std::abs(matrix[k]);
        std::vector<T> expected(n + 1);
        std::vector<double> scale(n + 1);
        for (unsigned r = 0; r <= n; ++r) {
            expected[r] = permutation_sum(matrix, n, n, r);
            scale[r] = std::max(1.0, permutation_sum(magnitudes, n, n, r));
        }
        for (const char* isa : kInstructionSets) {
            InstructionSetScope scope(isa);
            if (!scope.supported) continue;
            const auto out = minors(matrix, n);
            for (unsigned r = 0; r <= n; ++r)
                EXPECT_LE(std::abs(out[r] - expected[r]), tolerance * scale[r]) << isa << " n=" << n << " r=" << r;
        }
    }
}

TYPED_TEST(MinorPermanents, SmallOrdersNeedNoWalk) {
    using T = TypeParam;
    EXPECT_EQ(minors<T>({T(3)}, 0)[0], T(1));  // the 1 x 0 matrix: one empty minor
    const auto one = minors<T>({T(2), T(5)}, 1);
    EXPECT_EQ(one[0], T(5));
    EXPECT_EQ(one[1], T(2));
    const std::vector<T> m = {T(1), T(2), T(3), T(4), T(5), T(6)};  // rows (a, b), (c, d), (e, f)
    const auto two = minors(m, 2);
    EXPECT_EQ(two[0], T(3 * 6 + 4 * 5));
    EXPECT_EQ(two[1], T(1 * 6 + 2 * 5));
    EXPECT_EQ(two[2], T(1 * 4 + 2 * 3));
}

TYPED_TEST(MinorPermanents, AllOnesGiveFactorials) {
    using T = TypeParam;
    const double tolerance = std::is_same_v<T, cf> ? 1e-4 : 1e-12;  // 2^13 terms of 7^14 cancel to 14!
    double factorial = 1;
    for (unsigned n = 1; n <= 14; ++n) {
        factorial *= n;
        const auto out = minors(std::vector<T>(size_t(n + 1) * n, T(1)), n);
        for (unsigned r = 0; r <= n; ++r) EXPECT_NEAR(std::abs(out[r]) / factorial, 1.0, tolerance) << n;
    }
}

// Expanding per([M | c]) along its last column gives sum_r c_r * (minor r of M): an identity between the
// row-deleted walk and the plain Glynn walk over a matrix one column wider.
TEST(MinorPermanentsIdentity, LaplaceExpansionAlongTheLastColumn) {
    for (unsigned n : {6u, 12u, 15u}) {
        const auto m = random_entries<cx>(size_t(n + 1) * n, 300 + n);
        const auto c = random_entries<cx>(n + 1, 400 + n);
        RowMatrix<cx> extended(n + 1, n + 1);
        for (unsigned i = 0; i <= n; ++i) {
            for (unsigned j = 0; j < n; ++j) extended(i, j) = m[size_t(i) * n + j];
            extended(i, n) = c[i];
        }
        const auto out = minors(m, n);
        cx expansion{};
        for (unsigned r = 0; r <= n; ++r) expansion += c[r] * out[r];
        const cx direct = Backend::permanentGlynn<cx>(extended);
        EXPECT_NEAR(std::abs(expansion - direct), 0.0, 1e-10 * std::max(1.0, std::abs(direct))) << n;
    }
}

TEST(SubPermanents, ShapeIsChecked) {
    try {
        Backend::sub_permanents_fl(RowMatrix<double>::Ones(3, 3));
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Input should have size [N+1,N]");
    }
    EXPECT_THROW(Backend::sub_permanents_cx(RowMatrix<cx>::Ones(2, 3)), std::runtime_error);
    EXPECT_EQ(Backend::sub_permanents_cx(RowMatrix<cx>::Ones(1, 0)), Eigen::VectorXcd::Ones(1));
}

TEST(SubPermanents, RowsApartInMemoryAreReadThroughTheStride) {
    const unsigned n = 10;
    const RowMatrix<double> wide =
        Eigen::Map<const RowMatrix<double>>(random_entries<double>((n + 1) * (n + 4), 5).data(), n + 1, n + 4);
    const RowMatrix<double> contiguous = wide.leftCols(n);
    const Eigen::VectorXd strided = Backend::sub_permanents_fl(wide.leftCols(n));
    EXPECT_LE((strided - Backend::sub_permanents_fl(contiguous)).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(MinorPermanentsInterrupt, RaisedFlagStopsEveryWalkOfTwoColumnsOrMore) {
    RaisedStopFlag flag;
    for (unsigned n : {2u, 5u, 12u}) {
        const auto matrix = random_entries<cx>(size_t(n + 1) * n, 9);
        std::vector<cx> out(n + 1);
        try {
            Backend::computeMinorPermanents<cx>(matrix.data(), n, out.data(), flag.poll());
            ADD_FAILURE() << n;
        } catch (const KeyboardInterruptException& stop) {
            EXPECT_STREQ(stop.what(), "Process interrupted by user.");
        }
    }
    EXPECT_EQ(minors<cx>({cx(1), cx(2)}, 1)[0], cx(2));  // one column: no walk, no poll
}

TEST(MinorPermanentsInterrupt, StopsARunningWalkWithinMilliseconds) {
    const unsigned n = 27;  // seconds of work
    const auto matrix = random_entries<cx>(size_t(n + 1) * n, 10);
    std::vector<cx> out(n + 1);
    const InterruptSignalHandler::Run run{nullptr};
    auto walk = std::async(std::launch::async, [&] {
        Backend::computeMinorPermanents<cx>(matrix.data(), n, out.data(), InterruptSignalHandler::Poll(&run));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto raised = std::chrono::steady_clock::now();
    run.request_stop();
    EXPECT_THROW(walk.get(), KeyboardInterruptException);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_LT(std::chrono::duration<double>(stopped - raised).count(), 0.2);
}

TEST(MinorPermanentsThreads, ConcurrentCallsKeepTheirOwnState) {
    const unsigned n = 14;
    std::vector<std::vector<cx>> matrices, expected;
    for (unsigned task = 0; task < 6; ++task) {
        matrices.push_back(random_entries<cx>(size_t(n + 1) * n, 500 + task));
        expected.push_back(minors(matrices.back(), n));
    }
    std::vector<std::future<std::vector<cx>>> results;
    for (unsigned task = 0; task < 6; ++task)
        results.push_back(std::async(std::launch::async, [&, task] { return minors(matrices[task], n); }));
    for (unsigned task = 0; task < 6; ++task) EXPECT_EQ(results[task].get(), expected[task]);
}

namespace {

// An (n + 1) x n matrix of entries uniform in (-1, 1) (both parts when complex) times 2^e, e uniform in
// [-spread, spread], with a zero at a random place when `with_zero`.
template <class T>
RowMatrix<T> wide_ranging(unsigned n, int spread, bool with_zero, std::mt19937& generator) {
    std::uniform_int_distribution<int> exponent(-spread, spread);
    RowMatrix<T> m(n + 1, n);
    for (auto& entry : m.reshaped()) entry = random_entry<T>(generator) * std::ldexp(1.0, exponent(generator));
    if (with_zero) m(generator() % (n + 1), generator() % n) = T(0);
    return m;
}

// |value - exact| <= 1e-12 per(|minor|), all three exact or nearly so.
template <class T>
::testing::AssertionResult within_the_bound(const T& value, const std::vector<T>& entries, unsigned n, unsigned r) {
    const auto [real, imag] = exact_permanent(entries, n, r);
    std::vector<double> magnitudes(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) magnitudes[k] = std::abs(entries[k]);
    const double bound = 1e-12 * exact_permanent(magnitudes, n, r).first.to_double();
    const std::complex<double> z(value);
    const double error = std::hypot((Dyadic::of(z.real()) + (-real)).to_double(),
                                    (Dyadic::of(z.imag()) + (-imag)).to_double());
    if (error <= bound) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "minor " << r << ": " << value << " against " << real.to_double() << " + "
                                         << imag.to_double() << "i, error " << error << " above " << bound;
}

// The zero pattern of the first n columns of an (n + 1) x (n + 1) block-diagonal matrix with blocks of 1 to 3 rows,
// its rows shuffled, put on m: the shape of the transfer matrix of modes that mix in separate groups.
template <class T>
void keep_blocks(RowMatrix<T>& m, std::mt19937& generator) {
    const auto n = unsigned(m.cols());
    std::vector<unsigned> group(n + 1), order(n + 1);
    for (unsigned start = 0, label = 0; start <= n; ++label) {
        const unsigned size = std::min(n + 1 - start, 1 + unsigned(generator() % 3));
        for (unsigned k = start; k < start + size; ++k) group[k] = label;
        start += size;
    }
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), generator);
    for (unsigned i = 0; i <= n; ++i)
        for (unsigned j = 0; j < n; ++j)
            if (group[order[i]] != group[j]) m(i, j) = T(0);
}

// Every minor of m within_the_bound, on 1, 2 and 8 threads.
// sub_permanents_fl or sub_permanents_cx, as the scalar of m asks.
template <class T>
Eigen::Matrix<T, Eigen::Dynamic, 1> sub_permanents_of(const RowMatrix<T>& m) {
    if constexpr (std::is_same_v<T, double>)
        return Backend::sub_permanents_fl(m);
    else
        return Backend::sub_permanents_cx(m);
}

template <class T>
void expect_every_minor_accurate(const RowMatrix<T>& m, const std::string& context) {
    const auto n = unsigned(m.cols());
    const std::vector<T> entries(m.data(), m.data() + m.size());
    for (uint32_t threads : {1u, 2u, 8u}) {
        const ThreadCountScope scope(threads);
        const Eigen::Matrix<T, Eigen::Dynamic, 1> values = sub_permanents_of(m);
        for (unsigned r = 0; r <= n; ++r)
            EXPECT_TRUE(within_the_bound(values[r], entries, n, r)) << context << ", " << threads << " threads\n" << m;
    }
}

}  // namespace

// sub_permanents_fl and sub_permanents_cx, which scale a copy of the matrix: double and complex<double> only.
template <class T>
class ScaledSubPermanents : public ::testing::Test {};
using ScaledScalars = ::testing::Types<double, cx>;
TYPED_TEST_SUITE(ScaledSubPermanents, ScaledScalars);

// Every minor of matrices whose entries range over 2^(+-spread), with and without a zero, as accurate as its own
// permanent: error below 1e-12 times the permanent of its magnitudes, against exact sums over permutations, on any
// thread count. One scaling shared by all minors failed here: a minor whose column weight lies in its deleted row
// came out 0 or far off.
TYPED_TEST(ScaledSubPermanents, WideRangingEntriesKeepEveryMinorAccurate) {
    using T = TypeParam;
    const RowMatrix<double> example{{0, 0x1p60}, {0x1p60, 0}, {1, 0x1p-60}};
    const Eigen::VectorXd expected{{1.0, 0x1p60, 0x1p120}};
    EXPECT_EQ(Backend::sub_permanents_fl(example), expected);
    EXPECT_EQ(Backend::sub_permanents_cx(example.cast<cx>()), expected.cast<cx>());

    for (int spread : {20, 80, 160, 300}) {
        std::mt19937 generator(uint32_t(spread) + (std::is_same_v<T, cx> ? 1000u : 0u));
        const unsigned largest = std::min(5, 900 / spread);
        for (unsigned count = 0; count < 60; ++count) {
            const unsigned n = 2 + count % (largest - 1);
            expect_every_minor_accurate(wide_ranging<T>(n, spread, count % 3 == 0, generator),
                                        "spread 2^+-" + std::to_string(spread) + ", matrix " +
                                            std::to_string(count));
        }
    }
}

// As above with exact zeros, which the bound that spares most matrices a walk per minor has to route round: 1 to n of
// them at random places, or the pattern of shuffled blocks, over entries of one scale (spread 0) or ranging over
// 2^(+-spread). A bound that put weight on the zeros sent nearly every minor to a walk of its own, and one that cleared
// every minor lost those whose column weight lies in the deleted row.
TYPED_TEST(ScaledSubPermanents, WideRangingEntriesWithZerosKeepEveryMinorAccurate) {
    using T = TypeParam;
    for (int spread : {0, 20, 80, 160, 300}) {
        std::mt19937 generator(uint32_t(spread) + (std::is_same_v<T, cx> ? 2000u : 3000u));
        const unsigned largest = spread == 0 ? 6 : std::min(6, 900 / spread);
        for (unsigned count = 0; count < 60; ++count) {
            const unsigned n = 2 + count % (largest - 1);
            RowMatrix<T> m = wide_ranging<T>(n, spread, false, generator);
            if (count % 2 == 0) {
                for (unsigned zero = 1 + unsigned(generator() % n); zero > 0; --zero)
                    m(generator() % (n + 1), generator() % n) = T(0);
            } else {
                keep_blocks(m, generator);
            }
            expect_every_minor_accurate(m, "spread 2^+-" + std::to_string(spread) + ", matrix " +
                                               std::to_string(count));
        }
    }
}

// The integer Glynn walk of the exact minors against the exact sums over permutations, which share no code with it:
// real and complex, zeros, entries over 2^(+-80).
TEST(ExactMinors, AgreeWithPermutationSums) {
    std::mt19937 generator(7);
    for (unsigned n = 1; n <= 6; ++n)
        for (int spread : {0, 80}) {
            const auto agree = [&]<class T>() {
                RowMatrix<T> m = wide_ranging<T>(n, spread, true, generator);
                const std::vector<T> entries(m.data(), m.data() + m.size());
                const auto minors = exact_minors(entries, n);
                for (unsigned r = 0; r <= n; ++r) {
                    const auto [real, imag] = exact_permanent(entries, n, r);
                    EXPECT_EQ((minors[r].first + (-real)).to_double(), 0.0) << n << " " << r;
                    EXPECT_EQ((minors[r].second + (-imag)).to_double(), 0.0) << n << " " << r;
                }
            };
            agree.template operator()<double>();
            agree.template operator()<cx>();
        }
}

namespace {

// |value - exact| <= 1e-12 per(|minor|), against the exact minors of `exact_minors`.
::testing::AssertionResult within_the_bound(const std::complex<double>& value, const std::pair<Dyadic, Dyadic>& exact,
                                            const Dyadic& magnitude_permanent, unsigned r) {
    const double bound = 1e-12 * magnitude_permanent.to_double();
    const double error = std::hypot((Dyadic::of(value.real()) + (-exact.first)).to_double(),
                                    (Dyadic::of(value.imag()) + (-exact.second)).to_double());
    if (error <= bound) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "minor " << r << ": " << value << " against " << exact.first.to_double()
                                         << " + " << exact.second.to_double() << "i, error " << error << " above "
                                         << bound;
}

// The shapes of the table of matrices with zeros: entries uniform in (-1, 1) (both parts when complex) with a share
// of them 0 at random places, one zero a row, the zeros of shuffled blocks, a column whose weight lies in one row,
// and entries over 2^(+-20), the last two with 30% zeros.
enum class ZeroShape { share, one_a_row, blocks, column_in_one_row, wide };

template <class T>
RowMatrix<T> with_zeros(unsigned n, ZeroShape shape, double share, std::mt19937& generator) {
    RowMatrix<T> m = wide_ranging<T>(n, shape == ZeroShape::wide ? 20 : 0, false, generator);
    if (shape == ZeroShape::blocks) {
        keep_blocks(m, generator);
        return m;
    }
    if (shape == ZeroShape::one_a_row) {
        for (unsigned i = 0; i <= n; ++i) m(i, generator() % n) = T(0);
        return m;
    }
    std::vector<Eigen::Index> places(size_t(m.size()));
    std::iota(places.begin(), places.end(), Eigen::Index(0));
    std::shuffle(places.begin(), places.end(), generator);
    for (size_t k = 0; k < size_t(share * double(m.size())); ++k) m.data()[places[k]] = T(0);
    if (shape == ZeroShape::column_in_one_row) {  // the column's other entries 2^-40 to 2^-100 of it, none 0
        const unsigned column = generator() % n, row = generator() % (n + 1);
        for (unsigned i = 0; i <= n; ++i)
            m(i, column) = random_entry<T>(generator) * std::ldexp(1.0, i == row ? 0 : -int(40 + generator() % 61));
    }
    return m;
}

}  // namespace

// Every minor of matrices with exact zeros, orders 8 to 14, as accurate as its own permanent (error below 1e-12 times
// the permanent of its magnitudes, against exact integer sums): zero shares of 10% to 50%, one zero a row, blocks, a
// column whose weight lies in one row (whose minor without that row is walked alone), entries over 2^(+-20). The
// minors that the shared walk keeps, now that zeros no longer send them alone, are as accurate as those it always kept.
TYPED_TEST(ScaledSubPermanents, MatricesWithZerosKeepEveryMinorAccurateAtLargerOrders) {
    using T = TypeParam;
    const std::tuple<const char*, ZeroShape, double> shapes[] = {
        {"10% zeros", ZeroShape::share, 0.1},  {"30% zeros", ZeroShape::share, 0.3},
        {"50% zeros", ZeroShape::share, 0.5},  {"a zero a row", ZeroShape::one_a_row, 0},
        {"blocks", ZeroShape::blocks, 0},      {"a column in one row", ZeroShape::column_in_one_row, 0.3},
        {"2^(+-20)", ZeroShape::wide, 0.3}};
    std::mt19937 generator(std::is_same_v<T, cx> ? 4000u : 5000u);
    for (const auto& [name, shape, share] : shapes)
        for (unsigned n : {8u, 10u, 12u, 14u}) {
            // Order 14 (a quarter of a second of exact sums) for the shares of zeros only.
            const int count_of_order = n == 14 ? (shape == ZeroShape::share ? 1 : 0) : n == 12 ? 1 : 2;
            for (int count = 0; count < count_of_order; ++count) {
                const RowMatrix<T> m = with_zeros<T>(n, shape, share, generator);
                const std::vector<T> entries(m.data(), m.data() + m.size());
                std::vector<double> magnitudes(entries.size());
                for (size_t k = 0; k < entries.size(); ++k) magnitudes[k] = std::abs(entries[k]);
                const auto exact = exact_minors(entries, n);
                const auto exact_magnitudes = exact_minors(magnitudes, n);
                const Eigen::Matrix<T, Eigen::Dynamic, 1> values = sub_permanents_of(m);
                for (unsigned r = 0; r <= n; ++r)
                    EXPECT_TRUE(within_the_bound(values[r], exact[r], exact_magnitudes[r].first, r))
                        << name << ", order " << n << "\n" << m;
            }
        }
}
