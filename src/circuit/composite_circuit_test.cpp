/*
 * Exercises composites from the outside: what they compute, print, refuse, copy, merge and
 * flatten. Unitaries are compared with a reference built from full-size embeddings, a route apart
 * from the class's row-wise products. Differences are measured by norm, within 1e-15 for a few
 * entries and 1e-12 for random circuits, where rounding adds up. Refusals are compared as one text
 * holding exception type and message. Ownership shows in the component pointers: equal to the
 * source's after a merge, different after a copy or a flattening.
 */
#include "circuit/composite_circuit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "backend/unitary_check.hpp"
#include "circuit/circuit_test_support.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using namespace Circuit;
using circuit_test::embedded;
using state_tests::failure_of;

// The unitary of a composite computed independently: each entry's unitary embedded in an m x m
// identity, multiplied on the left in list order (nested composites through this same function).
Matrix product_of_embeddings(const CompositeCircuit& circuit) {
    const long m = circuit.m;
    Matrix product = Matrix::Identity(m, m);
    for (const auto& [position, component] : circuit.components()) {
        // Recursing here keeps a nested composite's own unitary() out of the reference, which
        // would otherwise rest on the very code under test.
        const auto* nested = dynamic_cast<const CompositeCircuit*>(component.get());
        const Matrix block = nested ? product_of_embeddings(*nested) : component->unitary();
        product = embedded(block, position, m) * product;
    }
    return product;
}

// Each call makes a separate object with a value and no name, for constructor slots that must not
// add a variable to the circuit.
std::shared_ptr<Symb::Parameter> fixed(double value) { return std::make_shared<Symb::Parameter>(value); }

TEST(CompositeCircuit, EmptyCompositeIsTheIdentity) {
    const CompositeCircuit empty(3, "");
    EXPECT_EQ(empty.unitary(), Matrix::Identity(3, 3));
    EXPECT_EQ(empty.describe(), "[ modes: 3\n]");
    const unsigned no_modes = 0;  // a literal 0 would also read as a null source circuit
    EXPECT_EQ(CompositeCircuit(no_modes, "").unitary().size(), 0);
}

// The two components do not commute, so a composite that applied its entries in reverse would fail
// both comparisons. Both composites share the same two component objects.
TEST(CompositeCircuit, FirstEntryActsFirst) {
    CompositeCircuit splitter_then_phase(2, ""), phase_then_splitter(2, "");
    const auto splitter = std::make_shared<BeamSplitter_Ry>(0.9);
    const auto phase = std::make_shared<PhaseShifter>(0.6);
    splitter_then_phase.add(0, splitter).add(0, phase);
    phase_then_splitter.add(0, phase).add(0, splitter);
    // The 1 x 1 phase becomes diag(e^(0.6i), 1), the size needed to multiply the splitter's 2 x 2
    // matrix.
    const Matrix placed_phase = embedded(phase->unitary(), 0, 2);
    EXPECT_LT((splitter_then_phase.unitary() - placed_phase * splitter->unitary()).norm(), 1e-15);
    EXPECT_LT((phase_then_splitter.unitary() - splitter->unitary() * placed_phase).norm(), 1e-15);
}

TEST(CompositeCircuit, RandomCircuitsEqualTheProductOfFullSizeEmbeddings) {
    circuit_test::RandomCircuits random(11);
    for (unsigned m : {2u, 3u, 5u, 8u}) {
        const auto circuit = random.circuit(m, 25, 2, true);
        const Matrix u = circuit->unitary();
        EXPECT_LT((u - product_of_embeddings(*circuit)).norm(), 1e-12) << m;
        // Placing unitary blocks and multiplying them must keep the result unitary, a property
        // checked here without the reference.
        EXPECT_TRUE(Backend::isUnitary(u, 1e-10)) << m;
    }
}

TEST(CompositeCircuit, DescribesItsEntriesLineByLine) {
    CompositeCircuit named(2, "c");
    named.add(0, std::make_shared<BeamSplitter_Rx>(1.5707963)).add(1, std::make_shared<PhaseShifter>(0.5));
    // Values print with the stream's default six significant digits, hence 1.5708 for 1.5707963.
    EXPECT_EQ(named.describe(),
              "[ modes: 2, name: c\nBeamSplitter_Rx(1.5708,0,0,0,0), h pos: 0\nPhaseShifter(0.5), h pos: 1\n]");
    auto outer = std::make_shared<CompositeCircuit>(3, "");
    // Entries are held through shared pointers, so the local composite is copied into one. The
    // copy keeps the name c, and its text appears unindented inside the outer one, followed by its
    // position.
    outer->add(1, std::make_shared<CompositeCircuit>(named));
    EXPECT_EQ(
        outer->describe(),
        "[ modes: 3\n[ modes: 2, name: c\nBeamSplitter_Rx(1.5708,0,0,0,0), h pos: 0\nPhaseShifter(0.5), h pos: 1\n], "
        "h pos: 1\n]");
}

// With k = 2 on three modes the last position that fits is 1, since 1 + 2 = 3.
TEST(CompositeCircuit, AddRefusesComponentsThatDoNotFit) {
    CompositeCircuit three(3, "");
    const auto splitter = std::make_shared<BeamSplitter_Rx>(0.2);
    EXPECT_NO_THROW(three.add(0, splitter));
    EXPECT_NO_THROW(three.add(1, splitter));
    EXPECT_EQ(failure_of([&] { three.add(2, splitter); }), "out_of_range: Cannot add a 2-mode component on mode 2");
    EXPECT_EQ(failure_of([&] { three.add(3, splitter); }), "out_of_range: Cannot add a 2-mode component on mode 3");
    // In 32 bits 4294967295 + 2 wraps to 1, which would pass a comparison with three modes, so the
    // check must not form the sum in that width.
    EXPECT_EQ(failure_of([&] { three.add(4294967295u, splitter); }),
              "out_of_range: Cannot add a 2-mode component on mode 4294967295");  // no wrap-around
    EXPECT_EQ(three.componentCount(), 2u);
}

// Builds the chain outer > inner > innermost, so that cycles can be tried at distance zero, one
// and two, through plain, merging and flattening adds.
TEST(CompositeCircuit, AddRefusesNullPolarizedAndCyclicComponents) {
    auto outer = std::make_shared<CompositeCircuit>(4, "outer");
    auto inner = std::make_shared<CompositeCircuit>(4, "inner");
    auto innermost = std::make_shared<CompositeCircuit>(4, "innermost");
    outer->add(0, inner);
    inner->add(0, innermost);
    const auto polarized = std::make_shared<Unitary>(Matrix::Identity(4, 4), "P", true);
    const struct {
        const char* name;
        std::function<void()> action;
        const char* failure;
    } cases[] = {
        {"null", [&] { outer->add(0, std::shared_ptr<ACircuit>()); }, "invalid_argument: Cannot add a null component"},
        {"null entry", [&] { outer->add(PositionedComponent{0, nullptr}); },
         "invalid_argument: Cannot add a null component"},
        {"null composite merged", [&] { outer->add(0, std::shared_ptr<CompositeCircuit>(), true); },
         "invalid_argument: Cannot add a null component"},
        {"null composite flattened", [&] { outer->addFlattenComponents(0, nullptr); },
         "invalid_argument: Cannot add a null component"},
        {"null source of a copy", [] { CompositeCircuit(std::shared_ptr<CompositeCircuit>(), true); },
         "invalid_argument: Cannot add a null component"},
        {"polarized unitary", [&] { outer->add(0, polarized); },
         "invalid_argument: Cannot add a component whose unitary is not k x k for its k modes"},
        {"itself", [&] { outer->add(0, outer); }, "invalid_argument: Cannot add a composite circuit into itself"},
        {"its parent", [&] { inner->add(0, outer); }, "invalid_argument: Cannot add a composite circuit into itself"},
        {"an ancestor two levels up", [&] { innermost->add(0, outer); },
         "invalid_argument: Cannot add a composite circuit into itself"},
        {"itself merged", [&] { outer->add(0, outer, true); },
         "invalid_argument: Cannot add a composite circuit into itself"},
        {"its parent merged", [&] { innermost->add(0, inner, true); },
         "invalid_argument: Cannot add a composite circuit into itself"},
        {"flattening a parent", [&] { innermost->addFlattenComponents(0, outer); },
         "invalid_argument: Cannot add a composite circuit into itself"},
    };
    // The cases share the three composites and run in order, so an entry wrongly accepted by one
    // of them would show in the counts below.
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.action), c.failure) << c.name;
    EXPECT_EQ(outer->componentCount(), 1u);
    EXPECT_EQ(inner->componentCount(), 1u);
    EXPECT_EQ(innermost->componentCount(), 0u);
    // The chain holds no leaf component, hence the identity; with a cycle in it this call would
    // recurse without end.
    EXPECT_EQ(outer->unitary(), Matrix::Identity(4, 4));
    // One component shared twice, and a composite twice in another, are no cycles.
    EXPECT_NO_THROW(outer->add(0, inner));
    const auto barrier = std::make_shared<Barrier>(4, true);
    EXPECT_NO_THROW(outer->add(0, barrier).add(0, barrier));
}

// Two distinct Parameter objects carry the name x, one per component. Merging goes by name, so
// they count as one variable and a single assignment must reach both; the four phases that already
// have values add none.
TEST(CompositeCircuit, SharedNamedParameterIsOneVariable) {
    const auto shared = std::make_shared<Symb::Parameter>("x");
    CompositeCircuit circuit(3, "");
    circuit.add(0, std::make_shared<BeamSplitter_Rx>(shared, fixed(0), fixed(0), fixed(0), fixed(0)));
    circuit.add(2, std::make_shared<PhaseShifter>(std::make_shared<Symb::Parameter>("x")));
    EXPECT_EQ(circuit.variableCount(), 1u);
    circuit.setVariableValue("x", 0.8);
    // The expected matrix is built from literal values and involves no variables. The phase
    // shifter was added second, so it stands on the left.
    const Matrix expected =
        embedded(PhaseShifter(0.8).unitary(), 2, 3) * embedded(BeamSplitter_Rx(0.8).unitary(), 0, 3);
    EXPECT_LT((circuit.unitary() - expected).norm(), 1e-15);
}

// Within the first component x comes before y although y is given first, as theta. The second
// component then adds only z, because its x joins the existing group, giving x, y, z.
TEST(CompositeCircuit, VariablesInAddOrderThenAscendingNamesWithinAComponent) {
    CompositeCircuit circuit(2, "");
    // Component 1 met x then y; component 2 met z then x.
    circuit.add(0, std::make_shared<BeamSplitter_H>(std::make_shared<Symb::Parameter>("y"), fixed(0), fixed(0),
                                                    std::make_shared<Symb::Parameter>("x"), fixed(0)));
    circuit.add(0, std::make_shared<BeamSplitter_H>(std::make_shared<Symb::Parameter>("z"), fixed(0), fixed(0),
                                                    std::make_shared<Symb::Parameter>("x"), fixed(0)));
    std::vector<std::string> order;
    for (const auto& group : circuit.variableManager()->variables()) order.push_back(group.front()->name());
    EXPECT_EQ(order, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(circuit.variableManager()->variables()[0].size(), 2u);
    // Values go to the groups in that order: x gets 0.1, y 0.2 and z 0.3, so theta of the first
    // component, named y, must read 0.2.
    circuit.setAllVariableValues({0.1, 0.2, 0.3});
    const auto& first = dynamic_cast<const BeamSplitter_H&>(*circuit.components().front().component);
    EXPECT_EQ(first.theta()->value(), 0.2);
    EXPECT_EQ(first.phi(ABeamSplitter::TopRight)->value(), 0.1);
}

TEST(CompositeCircuit, CopyKeepsTheNameAndSharesNothing) {
    auto source = std::make_shared<CompositeCircuit>(3, "src");
    const auto theta = std::make_shared<Symb::Parameter>("t");
    source->add(1, std::make_shared<BeamSplitter_Rx>(theta, fixed(0), fixed(0), fixed(0), fixed(0)));
    source->add(0, std::make_shared<PhaseShifter>(std::make_shared<Symb::Parameter>()));
    const CompositeCircuit copy(*source);
    EXPECT_EQ(copy.name(), "src");
    EXPECT_EQ(copy.componentCount(), 2u);
    EXPECT_NE(copy.components().front().component, source->components().front().component);
    // The texts are equal although the copy's anonymous phase has another name, because an
    // anonymous variable without a value prints as nothing.
    EXPECT_EQ(copy.describe(), source->describe());
    // The first copy is const, so a clone is taken to set a value on; the cast yields null unless
    // clone() returned a composite.
    auto mutable_copy = std::dynamic_pointer_cast<CompositeCircuit>(source->clone());
    mutable_copy->setVariableValue("t", 1.0);
    EXPECT_FALSE(theta->hasValue());
    EXPECT_EQ(mutable_copy->variableCount(), 1u);  // its anonymous phase is still open, under a new name
    EXPECT_EQ(source->variableCount(), 2u);
}

TEST(CompositeCircuit, FlatteningKeepsLeavesAtAbsolutePositions) {
    // A on four modes: (0, X) and (1, B), B holding (0, Y) and (1, Z) -> (0, X'), (1, Y'), (2, Z').
    auto b = std::make_shared<CompositeCircuit>(3, "B");
    const auto y = std::make_shared<PhaseShifter>(0.3);
    const auto z = std::make_shared<BeamSplitter_Ry>(0.4);
    b->add(0, y).add(1, z);
    auto a = std::make_shared<CompositeCircuit>(4, "A");
    const auto x = std::make_shared<BeamSplitter_Rx>(0.2);
    a->add(0, x).add(1, b);

    // Offsets add up on the way down: y sits at 0 in b and b at 1 in a, so y lands on 1, and z on
    // 1 + 1 = 2.
    const CompositeCircuit flat(a, true);
    EXPECT_EQ(flat.name(), "");
    ASSERT_EQ(flat.componentCount(), 3u);
    std::vector<unsigned> positions;
    std::vector<std::string> classes;
    for (const auto& [position, component] : flat.components()) {
        positions.push_back(position);
        classes.push_back(circuit_test::class_of(*component));
        EXPECT_NE(component, x);
        EXPECT_NE(component, y);
        EXPECT_NE(component, z);
    }
    EXPECT_EQ(positions, (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ(classes, (std::vector<std::string>{"BeamSplitter_Rx", "PhaseShifter", "BeamSplitter_Ry"}));
    EXPECT_LT((flat.unitary() - a->unitary()).norm(), 1e-15);

    // Without flattening the name is still dropped and the nested composite stays one entry, but
    // as a clone, not as b itself.
    const CompositeCircuit unflattened(a, false);
    EXPECT_EQ(unflattened.name(), "");
    EXPECT_EQ(unflattened.componentCount(), 2u);
    EXPECT_EQ(circuit_test::class_of(*unflattened.components().back().component), "CompositeCircuit");
    EXPECT_NE(unflattened.components().back().component, b);

    circuit_test::RandomCircuits random(5);
    const auto deep = random.circuit(6, 20, 3, true);
    const CompositeCircuit deep_flat(deep, true);
    for (const auto& entry : deep_flat.components())
        EXPECT_NE(circuit_test::class_of(*entry.component), "CompositeCircuit");
    EXPECT_LT((deep_flat.unitary() - deep->unitary()).norm(), 1e-12);
}

TEST(CompositeCircuit, MergingAddsOneLevelOfEntriesShared) {
    auto inner = std::make_shared<CompositeCircuit>(2, "inner");
    inner->add(0, std::make_shared<BeamSplitter_Rx>(0.5));
    auto middle = std::make_shared<CompositeCircuit>(3, "middle");
    const auto shifter = std::make_shared<PhaseShifter>(0.1);
    middle->add(2, shifter).add(1, inner);
    CompositeCircuit outer(5, "");
    // Positions are shifted by 2: the shifter goes from 2 to 4 and inner from 1 to 3. Entries keep
    // their order of addition, not of position, so the shifter stays in front.
    outer.add(2, middle, true);
    ASSERT_EQ(outer.componentCount(), 2u);
    EXPECT_EQ(outer.components().front().position, 4u);
    EXPECT_EQ(outer.components().front().component, shifter);  // shared, not cloned
    EXPECT_EQ(outer.components().back().position, 3u);
    EXPECT_EQ(outer.components().back().component, inner);  // the nested composite stays one entry
    CompositeCircuit as_one(5, "");
    as_one.add(2, middle, false);
    EXPECT_EQ(as_one.componentCount(), 1u);
    EXPECT_LT((as_one.unitary() - outer.unitary()).norm(), 1e-15);
}

// Names compare as text: "__10" precedes "__9" because 1 sorts before 9 at the third character.
// Spelling the names out, rather than drawing them, keeps the test independent of how many names
// were drawn before.
TEST(CompositeCircuit, AnonymousNamesOrderVariablesAsText) {
    // A component whose variables are named __9 (theta) and __10 (a phase) is ordered phase first.
    CompositeCircuit circuit(2, "");
    circuit.add(0, std::make_shared<BeamSplitter_Rx>(std::make_shared<Symb::Parameter>("__9"), fixed(0), fixed(0),
                                                     std::make_shared<Symb::Parameter>("__10"), fixed(0)));
    const auto& groups = circuit.variableManager()->variables();
    EXPECT_EQ(groups[0].front()->name(), "__10");
    EXPECT_EQ(groups[1].front()->name(), "__9");
}

}  // namespace
