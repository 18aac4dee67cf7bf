#include "backend/slos_layer_stepper.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "backend/instruction_set.hpp"
#include "backend/slos_common.hpp"
#include "backend/slos_test_support.hpp"
#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"

namespace {

using namespace slos_test;

// Runs the kernels with one instruction set, and puts the default back afterwards.
class InstructionSetScope {
public:
    explicit InstructionSetScope(const char* name)
        : previous_(Backend::instructionSetName(Backend::selectedInstructionSet())),
          supported_(Backend::useInstructionSet(name)) {}
    ~InstructionSetScope() { Backend::useInstructionSet(previous_); }
    bool supported() const { return supported_; }

private:
    const char* previous_;
    bool supported_;
};

bool same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0);
}

FockState spread_input(int columns, int n) {
    std::vector<int> counts(static_cast<std::size_t>(columns), 0);
    for (int photon = 0; photon < n; ++photon) ++counts[static_cast<std::size_t>((photon * 3) % columns)];
    return FockState(counts);
}

struct Space {
    int m, n, columns;
};

// Scales amplitudes of more than SLOSLayerStepper::kMaxScaledPhotons photons after the steps.
void scale_after(std::vector<Complex>& amplitudes, int m, int n) {
    const FockSpace space(m, n);
    for (NPhotonStates::Iterator it(space.FockStates(n)); it.valid; ++it)
        amplitudes[it.state.index] *= std::sqrt(it.state.prodnfact());
}

// The amplitudes of the layer steps alone, as SLOS_V2 and SLOS_V3 run them: photon k adds column p_k, every
// layer in the storage of the last one.
std::vector<Complex> stepped_amplitudes(const Matrix& u, const FockState& input, bool backward) {
    const int m = static_cast<int>(u.rows()), n = input.n();
    Backend::SLOSLayerStepper stepper(m, n);
    std::vector<Complex> amplitudes(3, Complex(5.0, 5.0));  // storage of another size, overwritten
    if (!Backend::stepDenseLayers(stepper, u, input, backward, amplitudes)) scale_after(amplitudes, m, n);
    return amplitudes;
}

// The same steps from one buffer to another.
std::vector<Complex> stepped_apart(const Matrix& u, const FockState& input, bool backward) {
    const int m = static_cast<int>(u.rows()), n = input.n();
    Backend::SLOSLayerStepper stepper(m, n);
    std::vector<Complex> current{1.0 / std::sqrt(input.prodnfact())}, next, column(static_cast<std::size_t>(m));
    const bool scale = n <= Backend::SLOSLayerStepper::kMaxScaledPhotons;
    const std::vector<unsigned char> photon_modes = Backend::layer_photon_modes(input);
    for (int k = 0; k < n; ++k) {
        for (int mode = 0; mode < m; ++mode) column[static_cast<std::size_t>(mode)] = u(mode, photon_modes[k]);
        next.assign(stepper.layer_size(k + 1), Complex());
        stepper.step(k, column.data(), current.data(), next.data(), !backward, scale && k == n - 1);
        current.swap(next);
    }
    if (!scale) scale_after(current, m, n);
    return current;
}

// The walks of SLOS_V2 over a filled space (a predicate accepting every state).
std::vector<Complex> walked_amplitudes(const Matrix& u, const FockState& input, bool backward) {
    Backend::SLOS_V2 walked;
    walked.set_predicate([](const FockState&) { return true; });
    walked.backward = backward;
    walked.setUnitary(u);
    walked.setInputState(input);
    return walked.getAmplitudes();
}

// Spaces whose layers stay within one block, span several blocks (and so take the split into sub-blocks), hold
// sub-blocks of one photon over many modes, many photons in few modes, more than 18 photons (scaled after the
// step), or come with a rectangular matrix.
const Space kSpaces[] = {{1, 4, 1},  {2, 3, 2},  {3, 2, 3},  {5, 4, 5}, {12, 6, 12}, {8, 8, 8},  {20, 4, 20},
                         {3, 70, 3}, {4, 21, 4}, {2, 30, 2}, {7, 5, 4}, {40, 3, 40}, {60, 3, 60}};

// The layer steps add the same products in the same order as the walks: equal bits, in both directions and
// with every instruction set.
TEST(SLOSLayerStepper, StepsGiveTheBitsOfTheWalks) {
    for (const char* isa : {"baseline", "avx2", "avx512"}) {
        InstructionSetScope scope(isa);
        if (!scope.supported()) continue;
        for (const Space& space : kSpaces) {
            const Matrix u = gaussian_matrix(space.m, space.columns, 7 * space.m + space.n);
            const FockState input = spread_input(space.columns, space.n);
            for (bool backward : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << isa << " m=" << space.m << " n=" << space.n << " backward=" << backward);
                const std::vector<Complex> walked = walked_amplitudes(u, input, backward);
                EXPECT_TRUE(same_bits(stepped_amplitudes(u, input, backward), walked));
                EXPECT_TRUE(same_bits(stepped_apart(u, input, backward), walked));
            }
        }
    }
}

// From 2^15 outputs on, SLOS_V2 without predicate and SLOS_V3's tables of a space without predicate step dense
// layers: the amplitudes of the walks and of transition lists, bit for bit.
TEST(SLOSLayerStepper, BackEndsStepLargeUnfilteredSpaces) {
    for (const Space& space : {Space{14, 7, 14}, Space{40, 4, 40}, Space{5, 30, 5}, Space{20, 5, 12}}) {
        const Matrix u = gaussian_matrix(space.m, space.columns, 11 * space.m + space.n);
        const FockState input = spread_input(space.columns, space.n);
        for (bool backward : {false, true}) {
            SCOPED_TRACE(testing::Message() << "m=" << space.m << " n=" << space.n << " backward=" << backward);
            const std::vector<Complex> walked = walked_amplitudes(u, input, backward);
            Backend::SLOS_V2 dense;
            Backend::SLOS_V3 dense_table, listed;
            listed.set_predicate([](const FockState&) { return true; });
            for (Backend::IProbBackend* backend :
                 {static_cast<Backend::IProbBackend*>(&dense), static_cast<Backend::IProbBackend*>(&dense_table),
                  static_cast<Backend::IProbBackend*>(&listed)}) {
                backend->setUnitary(u);
                backend->setInputState(input);
            }
            dense.backward = dense_table.backward = listed.backward = backward;
            EXPECT_TRUE(same_bits(dense.getAmplitudes(), walked)) << "SLOS_V2";
            EXPECT_TRUE(same_bits(dense_table.getAmplitudes(), listed.getAmplitudes())) << "SLOS_V3";
            EXPECT_EQ(dense_table.getFockSpace(), listed.getFockSpace());
            // Beyond 18 photons the two back-ends round their products of factorials differently.
            if (space.n <= Backend::SLOSLayerStepper::kMaxScaledPhotons) {
                EXPECT_TRUE(same_bits(dense_table.getAmplitudes(), walked)) << "SLOS_V3 vs the walks";
            }
        }
    }
}

// A SLOS_V2 and a SLOS_V3 that add in the same order.
struct DensePair {
    explicit DensePair(bool backward) { v2.backward = v3.backward = backward; }
    Backend::SLOS_V2 v2;
    Backend::SLOS_V3 v3;
};

// Gives both back-ends of `pair` the mask (when one is given), the unitary and the input, in that order.
void prepare(DensePair& pair, const Matrix& u, const FockState& input, const std::optional<FsMask>* mask = nullptr) {
    for (Backend::IProbBackend* backend :
         {static_cast<Backend::IProbBackend*>(&pair.v2), static_cast<Backend::IProbBackend*>(&pair.v3)}) {
        if (mask) backend->setMask(*mask);
        backend->setUnitary(u);
        backend->setInputState(input);
    }
}

// The dense back-ends compute every layer in the amplitudes' own storage: after another unitary, another photon
// count and back, each result is that of a new back-end, bit for bit.
TEST(SLOSLayerStepper, RecomputationsOverwriteTheAmplitudesStorage) {
    const std::vector<std::pair<Matrix, FockState>> runs = {{haar_unitary(15, 1), spread_input(15, 7)},
                                                            {haar_unitary(15, 2), spread_input(15, 7)},
                                                            {haar_unitary(15, 3), spread_input(15, 8)},
                                                            {haar_unitary(15, 4), spread_input(15, 7)}};
    for (bool backward : {false, true}) {
        DensePair kept(backward);
        for (const auto& [u, input] : runs) {
            DensePair fresh(backward);
            prepare(kept, u, input);
            prepare(fresh, u, input);
            SCOPED_TRACE(testing::Message() << "n=" << input.n() << " backward=" << backward);
            EXPECT_TRUE(same_bits(kept.v2.getAmplitudes(), fresh.v2.getAmplitudes()));
            EXPECT_TRUE(same_bits(kept.v3.getAmplitudes(), fresh.v3.getAmplitudes()));
            EXPECT_TRUE(same_bits(kept.v2.getAmplitudes(), kept.v3.getAmplitudes()));
        }
    }
}

FockState first_modes(int m, int n) {
    std::vector<int> counts(static_cast<std::size_t>(m), 0);
    for (int mode = 0; mode < n; ++mode) counts[static_cast<std::size_t>(mode)] = 1;
    return FockState(counts);
}

// A new mask keeps the amplitudes' storage: a dense computation of the same size then writes over the last
// result, a masked one over a larger one, and the next unmasked one grows it again. Each result is that of a new
// back-end given the same mask, bit for bit.
TEST(SLOSLayerStepper, MaskChangesKeepTheAmplitudesStorage) {
    const Matrix u = haar_unitary(15, 5);
    const std::optional<FsMask> none;
    const std::optional<FsMask> some(FsMask(15, 7, "1*0************"));
    const std::vector<std::pair<std::optional<FsMask>, FockState>> runs = {
        {none, spread_input(15, 7)}, {none, spread_input(15, 7)}, {none, first_modes(15, 7)},
        {some, spread_input(15, 7)}, {none, spread_input(15, 7)}};
    for (bool backward : {false, true}) {
        DensePair kept(backward);
        kept.v2.setUnitary(u);
        kept.v3.setUnitary(u);
        for (std::size_t run = 0; run < runs.size(); ++run) {
            const auto& [mask, input] = runs[run];
            DensePair fresh(backward);
            prepare(kept, u, input, &mask);
            prepare(fresh, u, input, &mask);
            SCOPED_TRACE(testing::Message() << "run " << run << " backward=" << backward);
            EXPECT_TRUE(same_bits(kept.v2.getAmplitudes(), fresh.v2.getAmplitudes()));
            EXPECT_TRUE(same_bits(kept.v3.getAmplitudes(), fresh.v3.getAmplitudes()));
            EXPECT_EQ(kept.v3.computeProbabilities(), fresh.v3.computeProbabilities());
            EXPECT_EQ(kept.v3.getFockSpace(), fresh.v3.getFockSpace());
        }
    }
}

// A dense table lists its output states only when asked; get_index reads positions off the count table.
TEST(SLOSLayerStepper, DenseTablesIndexStatesWithoutListingThem) {
    Backend::SLOS_V3 backend;
    backend.setUnitary(haar_unitary(14, 3));
    backend.setInputState(spread_input(14, 7));
    backend.getAmplitudes();
    const FockState probe(std::vector<int>{0, 2, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 0});
    const std::optional<std::size_t> before = backend.get_index(probe);
    const std::vector<FockState> states = backend.getFockSpace();
    ASSERT_EQ(states.size(), 77520u);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(states[*before], probe);
    for (std::size_t i = 0; i < states.size(); i += 97) ASSERT_EQ(backend.get_index(states[i]), i);
    EXPECT_EQ(backend.get_index(states.back()), states.size() - 1);
    EXPECT_EQ(backend.get_index(FockState(std::vector<int>(14, 0))), std::nullopt);
    EXPECT_EQ(backend.get_index(FockState(std::vector<int>{7, 0, 0})), std::nullopt);
}

}  // namespace
