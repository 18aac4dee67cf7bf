// The component root's variable operations, the phase shifter, the barrier and the visitor dispatch.

#include "circuit/circuit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <sstream>

#include "circuit/circuit_test_support.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using namespace Circuit;
using state_tests::failure_of;

// Variables are grouped by symbol, not by object: two separate parameters named "a" count as one
// variable, the anonymous one is the second, and the two built from 0.0 count as none.
TEST(ACircuit, SetVariableValueReachesEverySharedParameterOfTheSymbol) {
    const auto shared = std::make_shared<Symb::Parameter>("a");
    const auto anonymous = std::make_shared<Symb::Parameter>();
    BeamSplitter_Rx splitter(shared, std::make_shared<Symb::Parameter>(0.0), anonymous,
                             std::make_shared<Symb::Parameter>("a"), std::make_shared<Symb::Parameter>(0.0));
    EXPECT_EQ(splitter.variableCount(), 2u);
    splitter.setVariableValue("a", 1.0);
    EXPECT_EQ(shared->value(), 1.0);
    EXPECT_EQ(splitter.phi(ABeamSplitter::TopRight)->value(), 1.0);
    // The count covers symbols still without a value, so setting "a" takes it from 2 to 1.
    EXPECT_EQ(splitter.variableCount(), 1u);
    splitter.setVariableValue(anonymous->name(), 0.5);
    EXPECT_EQ(splitter.variableCount(), 0u);
    EXPECT_EQ(failure_of([&] { splitter.setVariableValue("b", 1.0); }),
              "runtime_error: ACircuit::setVariableValue: symbol 'b' not found");

    // Fixed parameters never register, so even the empty name is unknown.
    BeamSplitter_H fixed(0.3);
    EXPECT_EQ(failure_of([&] { fixed.setVariableValue("", 1.0); }),
              "runtime_error: ACircuit::setVariableValue: symbol '' not found");
}

TEST(ACircuit, SetAllVariableValuesTakesOneValuePerSymbolGroup) {
    BeamSplitter_Ry fixed(1.0);
    // With no variables the list must hold exactly zero values: the empty one passes and a single
    // value is refused.
    EXPECT_NO_THROW(fixed.setAllVariableValues({}));
    EXPECT_EQ(failure_of([&] { fixed.setAllVariableValues({1.0}); }),
              "runtime_error: ACircuit::setAllVariableValues: invalid values size");

    const auto theta = std::make_shared<Symb::Parameter>("t");
    const auto phase = std::make_shared<Symb::Parameter>("p");
    BeamSplitter_Ry splitter(theta, phase, std::make_shared<Symb::Parameter>(0.0),
                             std::make_shared<Symb::Parameter>(0.0), std::make_shared<Symb::Parameter>(0.0));
    // Three values meet two groups. The size is checked before anything is assigned, so `t` is
    // still unset after the throw.
    EXPECT_EQ(failure_of([&] { splitter.setAllVariableValues({1.0, 2.0, 3.0}); }),
              "runtime_error: ACircuit::setAllVariableValues: invalid values size");
    EXPECT_FALSE(theta->hasValue());            // nothing changed
    splitter.setAllVariableValues({1.0, 2.0});  // group order: t, then p
    EXPECT_EQ(theta->value(), 1.0);
    EXPECT_EQ(phase->value(), 2.0);
    // Groups whose parameters all have values still take a value, and replace it.
    splitter.setAllVariableValues({3.0, 4.0});
    EXPECT_EQ(theta->value(), 3.0);
    // The count is 0 although the call above needed two values, so `variableCount()` cannot be
    // used to size the list.
    EXPECT_EQ(splitter.variableCount(), 0u);
}

// A barrier brings no parameters of its own, so an empty list after `addParameter(nullptr)` shows
// that the null was not stored.
TEST(ACircuit, NullParametersAreIgnoredNullComponentsRefused) {
    Barrier barrier(2, true);
    barrier.addParameter(nullptr);
    EXPECT_TRUE(barrier.parameters().empty());
    EXPECT_EQ(failure_of([&] { barrier.mergeVariables(nullptr); }),
              "invalid_argument: Cannot merge the variables of a null component");
}

TEST(PhaseShifter, UnitaryDescribeAndClone) {
    const PhaseShifter pi(std::numbers::pi);
    EXPECT_EQ(pi.m, 1u);
    EXPECT_EQ(pi.describe(), "PhaseShifter(3.14159)");
    const PhaseShifter shifter(0.7);
    // One mode gives a 1 x 1 matrix holding e^(0.7i); the tolerance leaves room for rounding.
    EXPECT_NEAR(std::abs(shifter.unitary()(0, 0) - std::polar(1.0, 0.7)), 0.0, 1e-15);

    const auto phi = std::make_shared<Symb::Parameter>("phi");
    const PhaseShifter variable(phi);
    EXPECT_EQ(variable.describe(), "PhaseShifter(\"phi\")");
    // A symbolic shifter can be built and described, but its matrix needs a number, so the
    // parameter's own error comes through.
    EXPECT_EQ(failure_of([&] { (void)variable.unitary(); }), "runtime_error: Parameter has no value");
    EXPECT_EQ(variable.variableCount(), 1u);
    const auto copy = variable.clone();
    copy->setVariableValue("phi", 1.0);
    EXPECT_FALSE(phi->hasValue());  // the clone shares nothing
    // Once a value is set, the description shows it in place of the quoted symbol; an anonymous
    // parameter without a value prints as nothing.
    EXPECT_EQ(copy->describe(), "PhaseShifter(1)");
    EXPECT_EQ(PhaseShifter(std::make_shared<Symb::Parameter>()).describe(), "PhaseShifter()");
    // Unlike `addParameter`, which skips null, the constructor throws.
    EXPECT_EQ(failure_of([] { PhaseShifter(std::shared_ptr<Symb::Parameter>()); }),
              "invalid_argument: Cannot build a component from a null parameter");
}

TEST(Barrier, IdentityAndDescription) {
    const Barrier hidden(3, false), visible(3, true);
    EXPECT_EQ(hidden.describe(), "Barrier(3, 0)");
    EXPECT_EQ(visible.describe(), "Barrier(3, 1)");
    EXPECT_EQ(hidden.unitary(), Matrix::Identity(3, 3));
    // `clone()` returns a base pointer, so the cast is needed to reach `isVisible()`, and the
    // ASSERT ends the test before a failed cast could be dereferenced.
    const auto copy = std::dynamic_pointer_cast<Barrier>(visible.clone());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isVisible());
    EXPECT_EQ(copy->m, 3u);
    // Zero modes are accepted and give an empty matrix.
    EXPECT_EQ(Barrier(0, true).unitary().size(), 0);
}

TEST(ICircuitVisitor, EachClassReachesItsOwnOverload) {
    const struct {
        std::shared_ptr<ACircuit> component;
        const char* overload;
    } cases[] = {
        {std::make_shared<BeamSplitter_Rx>(0.1), "BeamSplitter_Rx"},
        {std::make_shared<BeamSplitter_Ry>(0.1), "BeamSplitter_Ry"},
        {std::make_shared<BeamSplitter_H>(0.1), "BeamSplitter_H"},
        {std::make_shared<PhaseShifter>(0.1), "PhaseShifter"},
        {std::make_shared<CompositeCircuit>(2, "c"), "CompositeCircuit"},
        {std::make_shared<Unitary>(Matrix::Identity(2, 2), "U", false), "Unitary"},
        {std::make_shared<Permutation>(std::vector<int>{1, 0}), "Permutation"},  // not the Unitary overload
        {std::make_shared<Barrier>(2, true), "Barrier"},
    };
    for (const auto& c : cases) {
        // The check runs through a base reference, so a derived class that inherited `accept` or
        // `clone` from its parent would show up here under the parent's name.
        EXPECT_EQ(circuit_test::class_of(*c.component), c.overload);
        EXPECT_EQ(circuit_test::class_of(*c.component->clone()), c.overload);  // clones keep their class
    }
    std::ostringstream text;
    // Streaming a component yields its `describe()` text. Index 3 is the phase shifter's row, so
    // reordering the table breaks this check.
    text << *cases[3].component;
    EXPECT_EQ(text.str(), "PhaseShifter(0.1)");
}

}  // namespace
