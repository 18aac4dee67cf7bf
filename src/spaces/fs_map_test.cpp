/*
 * Checks the table that links two neighbouring photon layers: for a state of the parent layer and
 * a mode, it gives the position in the current layer of that state with one more photon there.
 * Lookups are compared with a brute-force search and with hand-worked positions, and the tests
 * also pin the entry width, the refusals and the table's independence from its arrays. The last
 * two tests run the layer step that reads the table, first once against its defining sum, then
 * chained from the vacuum upwards and compared with permanents.
 */
#include "spaces/fs_map.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <tuple>

#include "spaces/spaces_test_helpers.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using state_tests::failure_of;
using Complex = std::complex<double>;

// Every entry equals the position, found by brute force in the listed current layer, of the parent state
// plus one photon; none where the current layer lacks that state. Either layer may be masked.
TEST(FsMap, EntriesAreTheSuccessorPositions) {
    std::mt19937 generator(5);
    for (int m = 1; m <= 5; ++m) {
        for (int n = 1; n <= 5; ++n) {
            std::string condition;
            // The remainder is 0 to 3, so the literal's terminating zero is never picked. One
            // character in four on average leaves its mode free.
            for (int mode = 0; mode < m; ++mode) condition += "*012"[generator() % 4];
            const FsMask mask(m, n, condition);
            // Masking only the current layer makes some successors absent, so `fs_npos` entries
            // appear; masking only the parent drops rows while the current positions stay those of
            // the full layer.
            for (const auto& [current_masked, parent_masked] : {std::pair{false, false}, std::pair{true, true},
                                                                 std::pair{true, false}, std::pair{false, true}}) {
                SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n << " mask=" << condition << " on current "
                                                << current_masked << " on parent " << parent_masked);
                const FsArray current = current_masked ? FsArray(m, n, mask) : FsArray(m, n);
                // The same mask object, built for n photons, is also applied to the layer of n - 1
                // photons.
                const FsArray parent = parent_masked ? FsArray(m, n - 1, mask) : FsArray(m, n - 1);
                const FsMap map(current, parent, false);
                // One row per parent state. The fatal check comes first because the loop below
                // asks for rows up to `parent.count()`.
                ASSERT_EQ(map.count(), parent.count());
                EXPECT_EQ(map.m(), m);
                EXPECT_EQ(map.n(), n - 1);
                // The size is in bytes: rows times modes times bytes per entry.
                EXPECT_EQ(map.size(), map.count() * m * map.width());

                std::vector<std::vector<int>> listed;
                for (const FockState& state : current) listed.push_back(state.to_vect());
                for (unsigned long i = 0; i < parent.count(); ++i) {
                    const std::vector<int> counts = parent[i].to_vect();
                    for (int mode = 0; mode < m; ++mode) {
                        std::vector<int> successor = counts;
                        ++successor[mode];
                        // The search reports an absent successor as a negative number, which has
                        // to be turned into `fs_npos` before the comparison with the unsigned
                        // entry.
                        const long long expected = spaces_test::position_in(listed, successor);
                        EXPECT_EQ(map.get(i, mode), expected < 0 ? fs_npos : static_cast<unsigned long long>(expected));
                    }
                }
            }
        }
    }
}

TEST(FsMap, ThreeModesFromOneToTwoPhotons) {
    // The expected positions follow from the order |2,0,0>, |1,1,0>, |1,0,1>, |0,2,0>, |0,1,1>,
    // |0,0,2> of the current layer and |1,0,0>, |0,1,0>, |0,0,1> of the parent. For example,
    // parent 2 plus a photon in mode 0 is |1,0,1>, position 2.
    const FsArray current(3, 2), parent(3, 1);
    const FsMap map(current, parent, true);
    EXPECT_EQ(map.width(), 1);
    EXPECT_EQ(map.count(), 3u);
    EXPECT_EQ(map.n(), 1);
    EXPECT_EQ(map.size(), 9u);
    EXPECT_EQ(map.get(0, 0), 0u);
    EXPECT_EQ(map.get(0, 1), 1u);
    EXPECT_EQ(map.get(1, 1), 3u);
    EXPECT_EQ(map.get(2, 0), 2u);
    EXPECT_EQ(map.get(2, 2), 5u);

    // The vacuum is the only parent here, and adding a photon to mode k gives the one-photon state
    // at position k.
    const FsArray one(3, 1), vacuum(3, 0);
    const FsMap first(one, vacuum, false);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(first.n(), 0);
    for (int mode = 0; mode < 3; ++mode) EXPECT_EQ(first.get(0, mode), static_cast<unsigned long long>(mode));

    // The condition asks for a photon in mode 0, which a state of zero photons cannot have, so the
    // parent layer is empty. A map without rows is still valid and takes 0 bytes.
    const FsArray no_vacuum(3, 0, FsMask(3, 0, std::string("1**")));
    const FsMap orphan(one, no_vacuum, false);
    EXPECT_EQ(orphan.count(), 0u);
    EXPECT_EQ(orphan.size(), 0u);
}

TEST(FsMap, GetRefusesModeFirstThenIndex) {
    const FsArray current(3, 2), parent(3, 1);
    const FsMap map(current, parent, false);
    const auto message_of = [&](unsigned long long idx, int mode) {
        return failure_of([&] { map.get(idx, mode); });
    };
    // The parent has three states, so 3 is the first index out of range.
    EXPECT_EQ(message_of(3, 0), "out_of_range: idx too large");
    EXPECT_EQ(message_of(0, 3), "out_of_range: mode id too large");
    // With both arguments out of range the mode is the one reported, which fixes the order of the
    // two checks.
    EXPECT_EQ(message_of(3, 3), "out_of_range: mode id too large");
    EXPECT_EQ(message_of(0, -1), "out_of_range: mode id too large");
}

// The entry width is the fewest bytes that hold the current count + 1; it is fixed at construction, so
// arrays too wide to list still show it.
TEST(FsMap, WidthGrowsWithTheCurrentCount) {
    struct Case {
        int m, n;
        unsigned long count;
        int width;
    };
    // One photon in m modes has m states and n photons in two modes have n + 1, so each count can
    // be hit exactly. The pairs straddle the limits: 254 + 1 = 255 still fits one byte and 255 + 1
    // = 256 does not; 65534 + 1 = 65535 fits two and 65536 needs three.
    for (const Case& c : {Case{254, 1, 254, 1}, Case{255, 1, 255, 2}, Case{2, 65533, 65534, 2},
                          Case{2, 65534, 65535, 3}, Case{2, 16777213, 16777214, 3}, Case{2, 16777214, 16777215, 4}}) {
        const FsArray current(c.m, c.n), parent(c.m, c.n - 1);
        ASSERT_EQ(current.count(), c.count);
        EXPECT_EQ(FsMap(current, parent, false).width(), c.width) << c.count;
    }
    // A two-byte table reads its little-endian entries back.
    const FsArray current(255, 1), parent(255, 0);
    // 255 one-photon states make the entries two bytes wide. A reader that took a wrong stride
    // would already fail at mode 1.
    const FsMap map(current, parent, true);
    for (int mode : {0, 1, 200, 254}) EXPECT_EQ(map.get(0, mode), static_cast<unsigned long long>(mode));
}

TEST(FsMap, RefusesAParentThatIsNotTheLayerBelow) {
    const FsArray current(3, 2);
    // In turn: the same layer, two photons fewer, one mode too many and one mode too few.
    for (const FsArray& parent : {FsArray(3, 2), FsArray(3, 0), FsArray(4, 1), FsArray(2, 1)}) {
        EXPECT_EQ(failure_of([&] { FsMap(current, parent, false); }),
                  fmt::format("invalid_argument: FsMap: the parent array must be the layer with one photon fewer "
                              "over the same modes (current m=3 n=2, parent m={} n={})",
                              parent.m(), parent.n()));
    }
}

TEST(FsMap, TableOutlivesItsArrays) {
    std::unique_ptr<FsMap> map;
    {
        const FsArray current(4, 3), parent(4, 2);
        // Both arrays are destroyed at the end of this block, so the lookups below can rely only
        // on what the map itself holds.
        map = std::make_unique<FsMap>(current, parent, true);
    }
    EXPECT_EQ(map->get(0, 0), 0u);
    // Two photons in four modes have 10 states and three photons have 20, so this is the last row
    // and the last position.
    EXPECT_EQ(map->get(9, 3), 19u);  // |0,0,0,2> + mode 3 = |0,0,0,3>, the last state
}

std::vector<Complex> random_matrix(int m, std::mt19937& generator) {
    std::normal_distribution<double> normal;
    // Row-major storage: row r, column c sits at r * m + c. The cast makes the product a
    // `std::size_t` one.
    std::vector<Complex> matrix(static_cast<std::size_t>(m) * m);
    for (Complex& entry : matrix) entry = Complex(normal(generator), normal(generator));
    return matrix;
}

// Permanent by summing over all permutations.
Complex permanent(const std::vector<std::vector<Complex>>& rows) {
    std::vector<int> order(rows.size());
    // `std::next_permutation` returns false after the last order in sorted sequence, so starting
    // from the ascending order is what makes the loop visit every permutation.
    std::iota(order.begin(), order.end(), 0);
    Complex total = 0.0;
    do {
        Complex product = 1.0;
        for (std::size_t r = 0; r < rows.size(); ++r) product *= rows[r][order[r]];
        total += product;
    } while (std::next_permutation(order.begin(), order.end()));
    return rows.empty() ? Complex(1.0) : total;
}

// One step against its definition, for one-, two- and three-byte tables.
TEST(FsMap, SlosLayerStepMatchesItsDefinition) {
    std::mt19937 generator(3);
    std::normal_distribution<double> normal;
    // The layers hold 20, 11480 and 88560 states, which need one, two and three bytes per entry.
    for (const auto& [m, n, width] : {std::tuple{4, 3, 1}, std::tuple{40, 3, 2}, std::tuple{80, 3, 3}}) {
        const FsArray current(m, n), parent(m, n - 1);
        const FsMap map(current, parent, false);
        ASSERT_EQ(map.width(), width);
        const std::vector<Complex> U = random_matrix(m, generator);
        std::vector<Complex> in(parent.count());
        for (Complex& value : in) value = Complex(normal(generator), normal(generator));
        const unsigned col = 2;
        // Two entries more than the layer has, prefilled with a value that is not zero: the step
        // must clear the whole output range it is given, as `expected` is zero in the surplus
        // entries, and must not add to old contents.
        std::vector<Complex> out(current.count() + 2, Complex(9.0, 9.0));
        map.compute_slos_layer(U.data(), m, col, out.data(), out.size(), in.data(), in.size());

        std::vector<Complex> expected(out.size(), 0.0);
        for (unsigned long i = 0; i < parent.count(); ++i)
            for (int mode = 0; mode < m; ++mode) {
                std::vector<int> counts = parent[i].to_vect();
                ++counts[mode];
                // Contributions accumulate because several parents can lead to one state:
                // |1,1,0,...> is reached from |1,0,0,...> through mode 1 and from |0,1,0,...>
                // through mode 0.
                expected[current.find_idx(FockState(counts))] += in[i] * U[mode * m + col];
            }
        for (std::size_t e = 0; e < out.size(); ++e) {
            // Fatal checks end the test at the first wrong entry instead of reporting up to tens
            // of thousands of them.
            ASSERT_NEAR(out[e].real(), expected[e].real(), 1e-12) << m << " " << e;
            ASSERT_NEAR(out[e].imag(), expected[e].imag(), 1e-12) << m << " " << e;
        }

        std::vector<Complex> untouched(3, Complex(5.0, 5.0));
        // With an input length of 0 nothing is added, yet the two entries within the output length
        // become zero; the third lies beyond that length and keeps its value.
        map.compute_slos_layer(U.data(), m, col, untouched.data(), 2, in.data(), 0);
        EXPECT_EQ(untouched, (std::vector<Complex>{0.0, 0.0, Complex(5.0, 5.0)}));
    }
}

// Adding the photons of input modes t_1..t_n one layer at a time gives, for each output s, the path sum
// perm(U[s, t]) / prod_j s_j!, the permanent of the rows of s's photons and the columns of the inputs.
TEST(FsMap, ChainedStepsGiveThePermanentPathSums) {
    std::mt19937 generator(17);
    const int m = 3;
    const std::vector<Complex> U = random_matrix(m, generator);
    // Mode 2 receives two photons, so the matrix whose permanent is taken has two equal columns.
    const std::vector<unsigned> inputs = {0, 2, 2};
    std::vector<FsArray> layers;
    for (int n = 0; n <= 3; ++n) layers.emplace_back(m, n);
    // Layer 0 holds just the vacuum, with amplitude 1.
    std::vector<Complex> amplitudes = {1.0};
    for (int n = 1; n <= 3; ++n) {
        const FsMap map(layers[n], layers[n - 1], false);
        std::vector<Complex> next(layers[n].count());
        map.compute_slos_layer(U.data(), m, inputs[n - 1], next.data(), next.size(), amplitudes.data(),
                               amplitudes.size());
        // This output is the input of the next step, so its length must match the next parent
        // layer: 1, 3, 6, then 10 entries.
        amplitudes = next;
    }
    for (unsigned long e = 0; e < layers[3].count(); ++e) {
        const FockState output = layers[3][e];
        std::vector<std::vector<Complex>> rows;
        for (int p = 0; p < output.n(); ++p) {
            std::vector<Complex> row;
            // A mode holding several photons repeats its row: output |2,0,1> gives the rows 0, 0
            // and 2.
            for (unsigned input : inputs) row.push_back(U[output.photon2mode(p) * m + input]);
            rows.push_back(row);
        }
        // Permuting equal rows repeats the same product, while the chain counts such a path once.
        // For |3,0,0> the chain has the single path U[0,0] U[0,2] U[0,2], and the permanent sums
        // 3! = 6 copies of it.
        const Complex expected = permanent(rows) / output.prodnfact();
        EXPECT_NEAR(amplitudes[e].real(), expected.real(), 1e-12) << output;
        EXPECT_NEAR(amplitudes[e].imag(), expected.imag(), 1e-12) << output;
    }

    const FsArray one(2, 1), vacuum(2, 0);
    const std::vector<Complex> two_by_two = {Complex(1, 2), Complex(3, 4), Complex(5, 6), Complex(7, 8)};
    const Complex unit = 1.0;
    std::vector<Complex> column(2);
    FsMap(one, vacuum, false).compute_slos_layer(two_by_two.data(), 2, 0, column.data(), 2, &unit, 1);
    // From the vacuum with amplitude 1 the step copies column 0 of the matrix, entries 0 and 2 in
    // row-major order. No rounding occurs, so exact equality can be asked for.
    EXPECT_EQ(column, (std::vector<Complex>{two_by_two[0], two_by_two[2]}));
}

}  // namespace
