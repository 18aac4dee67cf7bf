#include "backend/slos_layer_stepper.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "backend/instruction_set.hpp"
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

// Spaces whose layers stay within one block, span several blocks (and so take the split into sub-blocks),
// have many photons in few modes, more than 18 photons (scaled after the step), or a rectangular matrix.
const Space kSpaces[] = {{1, 4, 1},  {2, 3, 2},  {3, 2, 3},  {5, 4, 5},  {12, 6, 12}, {8, 8, 8},
                         {20, 4, 20}, {3, 70, 3}, {4, 21, 4}, {2, 30, 2}, {7, 5, 4},   {40, 3, 40}};

// Without a predicate the layers are dense and go through the layer stepper; a predicate accepting every state
// takes the walks over the filled space. Both add the same products in the same order: equal bits, in both
// directions and with every instruction set.
TEST(SLOSLayerStepper, DenseLayersGiveTheBitsOfTheWalks) {
    for (const char* isa : {"baseline", "avx2", "avx512"}) {
        InstructionSetScope scope(isa);
        if (!scope.supported()) continue;
        for (const Space& space : kSpaces) {
            const Matrix u = gaussian_matrix(space.m, space.columns, 7 * space.m + space.n);
            const FockState input = spread_input(space.columns, space.n);
            for (bool backward : {false, true}) {
                SCOPED_TRACE(testing::Message() << isa << " m=" << space.m << " n=" << space.n << " backward="
                                                << backward);
                Backend::SLOS_V2 dense, walked;
                walked.set_predicate([](const FockState&) { return true; });
                for (Backend::SLOS_V2* backend : {&dense, &walked}) {
                    backend->backward = backward;
                    backend->setUnitary(u);
                    backend->setInputState(input);
                }
                EXPECT_TRUE(same_bits(dense.getAmplitudes(), walked.getAmplitudes())) << "SLOS_V2";
                // SLOS_V3: a dense table against transition lists.
                Backend::SLOS_V3 dense_table, listed;
                listed.set_predicate([](const FockState&) { return true; });
                for (Backend::SLOS_V3* backend : {&dense_table, &listed}) {
                    backend->backward = backward;
                    backend->setUnitary(u);
                    backend->setInputState(input);
                }
                EXPECT_TRUE(same_bits(dense_table.getAmplitudes(), listed.getAmplitudes())) << "SLOS_V3";
                // Beyond 18 photons the two back-ends round their products of factorials differently.
                if (space.n <= Backend::SLOSLayerStepper::kMaxScaledPhotons) {
                    EXPECT_TRUE(same_bits(dense_table.getAmplitudes(), dense.getAmplitudes())) << "SLOS_V3 vs V2";
                }
                EXPECT_EQ(dense_table.getFockSpace(), listed.getFockSpace());
            }
        }
    }
}

}  // namespace
