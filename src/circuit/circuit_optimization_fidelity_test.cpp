#include "circuit/circuit_optimization_fidelity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "circuit/circuit_optimizer_incompatibility.hpp"
#include "circuit/optimizer_test_support.hpp"
#include "circuit/unitary.hpp"
#include "runtime/fork_test_support.hpp"

namespace {

using Circuit::CircuitOptimizationFidelity;
using Circuit::CompositeCircuit;
using Complex = std::complex<double>;
using optimizer_test::variableBeamSplitter;
using optimizer_test::variablePhaseShifter;

// The fitness of the problem's own template at `values`, as the optimizer evaluates it.
double fitnessAt(CircuitOptimizationFidelity& problem, const std::vector<double>& values) {
    return problem.computeFitness(problem.generateCircuit(values)->unitary());
}

std::vector<double> gradientAt(CircuitOptimizationFidelity& problem, const std::vector<double>& values) {
    const Matrix circuit_unitary = problem.generateCircuit(values)->unitary();
    problem.setVariableParameterValues(values);
    return problem.computeGradient(circuit_unitary);
}

// Central finite differences of the fitness, step h.
std::vector<double> finiteDifferences(CircuitOptimizationFidelity& problem, std::vector<double> values) {
    constexpr double h = 1e-6;
    std::vector<double> derivatives;
    for (std::size_t index = 0; index < values.size(); ++index) {
        const double value = values[index];
        values[index] = value + h;
        const double above = fitnessAt(problem, values);
        values[index] = value - h;
        const double below = fitnessAt(problem, values);
        values[index] = value;
        derivatives.push_back((above - below) / (2 * h));
    }
    return derivatives;
}

TEST(CircuitOptimizationFidelity, PhaseShifterAgainstDiagonalTarget) {
    auto circuit = std::make_shared<CompositeCircuit>(2, "one phase");
    circuit->add(0, variablePhaseShifter());
    const double alpha = 0.7;
    Matrix target = Matrix::Identity(2, 2);
    target(0, 0) = std::polar(1.0, alpha);
    CircuitOptimizationFidelity problem(target, circuit, {});
    ASSERT_EQ(problem.getVariableCount(), 1u);
    for (double phi : {alpha, 0.0, 2.0, -1.3}) {
        EXPECT_NEAR(fitnessAt(problem, {phi}), (1 - std::cos(phi - alpha)) / 2, 1e-14) << phi;
        const auto gradient = gradientAt(problem, {phi});
        ASSERT_EQ(gradient.size(), 1u);
        EXPECT_NEAR(gradient[0], std::sin(phi - alpha) / 2, 1e-14) << phi;
    }
}

TEST(CircuitOptimizationFidelity, OneModeTemplateAlwaysFits) {
    auto circuit = std::make_shared<CompositeCircuit>(1, "");
    circuit->add(0, variablePhaseShifter());
    CircuitOptimizationFidelity problem(Matrix::Identity(1, 1), circuit, {});
    for (double phi : {0.0, 1.0, 3.0}) EXPECT_NEAR(fitnessAt(problem, {phi}), 0.0, 1e-15);
}

// The analytic gradient against central differences of the fitness, on random templates mixing the three
// beam-splitter conventions (with non-zero fixed phases), variable phase shifters and fixed components
// inside nested composites, with and without empty modes.
TEST(CircuitOptimizationFidelity, GradientMatchesFiniteDifferences) {
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        const unsigned m = 3 + seed % 3;
        const auto circuit = optimizer_test::randomTemplate(m, seed);
        const Matrix target = clifford_test::random_unitary(int(m), 100 + seed);
        const std::vector<int> empty_modes = seed % 2 ? std::vector<int>{} : std::vector<int>{1, int(m) - 1};
        CircuitOptimizationFidelity problem(target, circuit, empty_modes);
        ASSERT_GT(problem.getVariableCount(), 0u) << seed;
        const auto values = optimizer_test::randomAngles(problem.getVariableCount(), seed);
        const auto gradient = gradientAt(problem, values);
        const auto expected = finiteDifferences(problem, values);
        ASSERT_EQ(gradient.size(), expected.size());
        for (std::size_t index = 0; index < gradient.size(); ++index)
            EXPECT_NEAR(gradient[index], expected[index], 1e-7) << "seed " << seed << ", variable " << index;
        // The fitness itself against the overlap computed here.
        EXPECT_NEAR(fitnessAt(problem, values),
                    optimizer_test::infidelity(target, problem.generateCircuit(values)->unitary(), empty_modes), 1e-12);
    }
}

TEST(CircuitOptimizationFidelity, BeamSplitterDerivativesOfTheThreeConventions) {
    // d/dtheta of each core matrix, against central differences of the component's own unitary.
    const double theta = 0.83, h = 1e-6;
    auto check = [&](auto convention) {
        using Convention = decltype(convention);
        const Matrix numeric = (Convention(theta + h).unitary() - Convention(theta - h).unitary()) / (2 * h);
        EXPECT_LT((Circuit::beamSplitterDerivative(convention, theta) - numeric).cwiseAbs().maxCoeff(), 1e-9);
    };
    check(Circuit::BeamSplitter_Rx(0.0));
    check(Circuit::BeamSplitter_Ry(0.0));
    check(Circuit::BeamSplitter_H(0.0));
}

TEST(CircuitOptimizationFidelity, EmptyModesOutOfRangeAreIgnored) {
    const auto circuit = optimizer_test::rectangularTemplate(3);
    const Matrix target = clifford_test::random_unitary(3, 9);
    CircuitOptimizationFidelity plain(target, circuit, {});
    CircuitOptimizationFidelity with_outside(target, circuit, {-1, 3, 7});
    EXPECT_EQ(with_outside.activeModeCount(), 3u);
    const auto values = optimizer_test::randomAngles(plain.getVariableCount(), 4);
    EXPECT_EQ(fitnessAt(plain, values), fitnessAt(with_outside, values));

    CircuitOptimizationFidelity repeated(target, circuit, {1, 1});
    EXPECT_EQ(repeated.activeModeCount(), 2u);
}

TEST(CircuitOptimizationFidelity, EveryModeEmptyIsAcceptedButDegenerate) {
    const auto circuit = optimizer_test::rectangularTemplate(2);
    CircuitOptimizationFidelity problem(clifford_test::random_unitary(2, 3), circuit, {0, 1});
    EXPECT_TRUE(problem.isDegenerate());
    EXPECT_TRUE(std::isnan(fitnessAt(problem, optimizer_test::randomAngles(problem.getVariableCount(), 1))));
}

TEST(CircuitOptimizationFidelity, SizeChecks) {
    const auto circuit = optimizer_test::rectangularTemplate(3);
    auto message = [&](const Matrix& target) {
        try {
            CircuitOptimizationFidelity problem(target, circuit, {});
        } catch (const Circuit::CircuitOptimizerIncompatibility& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message(Matrix::Identity(4, 4)), "Template interferometer and reference unitary size mismatch!");
    EXPECT_EQ(message(Matrix::Identity(3, 4)), "Reference must be a unitary matrix");
    Matrix not_unitary = Matrix::Identity(3, 3);
    not_unitary(0, 0) = 2.0;
    EXPECT_EQ(message(not_unitary), "accepted");
}

TEST(CircuitOptimizationFidelity, NestedTemplateGivesTheWrappersOfItsFlattenedForm) {
    const auto nested = optimizer_test::randomTemplate(4, 21);
    const auto flattened = std::make_shared<CompositeCircuit>(nested, true);
    const Matrix target = clifford_test::random_unitary(4, 2);
    CircuitOptimizationFidelity from_nested(target, nested, {});
    CircuitOptimizationFidelity from_flat(target, flattened, {});
    const auto values = optimizer_test::randomAngles(from_nested.getVariableCount(), 8);
    EXPECT_EQ(from_nested.getVariableCount(), from_flat.getVariableCount());
    const auto circuit = from_nested.generateCircuit(values);
    EXPECT_EQ(circuit->name(), "");
    EXPECT_EQ(circuit->componentCount(), flattened->componentCount());
    EXPECT_LT((circuit->unitary() - from_flat.generateCircuit(values)->unitary()).cwiseAbs().maxCoeff(), 1e-13);
    EXPECT_EQ(gradientAt(from_nested, values), gradientAt(from_flat, values));
}

TEST(CircuitOptimizationFidelity, TemplateWithoutVariables) {
    auto circuit = std::make_shared<CompositeCircuit>(2, "fixed");
    circuit->add(0, std::make_shared<Circuit::BeamSplitter_Rx>(1.0));
    circuit->add(1, std::make_shared<Circuit::PhaseShifter>(0.4));
    CircuitOptimizationFidelity problem(clifford_test::random_unitary(2, 1), circuit, {});
    EXPECT_EQ(problem.getVariableCount(), 0u);
    const Matrix circuit_unitary = problem.generateCircuit({})->unitary();
    EXPECT_TRUE(problem.computeGradient(circuit_unitary).empty());
    EXPECT_GE(problem.computeFitness(circuit_unitary), 0.0);
}

TEST(CircuitOptimizationFidelity, CloneHasItsOwnTemplate) {
    const auto circuit = optimizer_test::rectangularTemplate(3);
    CircuitOptimizationFidelity problem(clifford_test::random_unitary(3, 5), circuit, {});
    const auto values = optimizer_test::randomAngles(problem.getVariableCount(), 1);
    problem.clone()->generateCircuit(values);
    // Had the values reached the source's template, its parameters would be valued and a new copy of it
    // would have no variable left to take them.
    EXPECT_NO_THROW(problem.clone()->generateCircuit(values));
    EXPECT_EQ(circuit->variableCount(), problem.getVariableCount());
}

TEST(CircuitOptimizationFidelity, RefusesTemplatesWhoseVariablesAreNotOnePerComponent) {
    const Matrix target = clifford_test::random_unitary(2, 1);
    const std::string refused = "Template variables do not match its variable components one to one";
    auto message = [&](const std::shared_ptr<CompositeCircuit>& circuit) {
        try {
            CircuitOptimizationFidelity problem(target, circuit, {});
        } catch (const Circuit::CircuitOptimizerIncompatibility& error) {
            return std::string(error.what());
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
        return std::string("accepted");
    };
    // One named variable shared by two phase shifters.
    auto shared = std::make_shared<CompositeCircuit>(2, "");
    auto phi = std::make_shared<Symb::Parameter>("phi");
    shared->add(0, std::make_shared<Circuit::PhaseShifter>(phi));
    shared->add(1, std::make_shared<Circuit::PhaseShifter>(phi));
    EXPECT_EQ(message(shared), refused);
    // A beam splitter whose theta and a phase are both variables.
    auto two_variables = std::make_shared<CompositeCircuit>(2, "");
    auto zero = [] { return std::make_shared<Symb::Parameter>(0.0); };
    two_variables->add(
        0, std::make_shared<Circuit::BeamSplitter_Rx>(std::make_shared<Symb::Parameter>(),
                                                      std::make_shared<Symb::Parameter>(), zero(), zero(), zero()));
    EXPECT_EQ(message(two_variables), refused);
    // A beam splitter with a valued theta and a variable phase: its unitary needs the missing value.
    auto variable_phase = std::make_shared<CompositeCircuit>(2, "");
    variable_phase->add(
        0, std::make_shared<Circuit::BeamSplitter_Rx>(std::make_shared<Symb::Parameter>(1.0),
                                                      std::make_shared<Symb::Parameter>("p"), zero(), zero(), zero()));
    EXPECT_EQ(message(variable_phase), "other: Parameter has no value");
    // Distinct named variables, one per component, are fine whatever their names' order.
    auto named = std::make_shared<CompositeCircuit>(2, "");
    named->add(0, std::make_shared<Circuit::PhaseShifter>(std::make_shared<Symb::Parameter>("z")));
    named->add(0, variableBeamSplitter(2, {0.1, 0.2, 0.3, 0.4}));
    named->add(1, std::make_shared<Circuit::PhaseShifter>(std::make_shared<Symb::Parameter>("a")));
    EXPECT_EQ(message(named), "accepted");
}

TEST(CircuitOptimizationFidelity, WrapperOfACompositeIsRefused) {
    Circuit::PositionedComponent entry{0, std::make_shared<CompositeCircuit>(2, "inner")};
    try {
        Circuit::ComponentWrapper wrapper(entry);
        FAIL() << "accepted";
    } catch (const Circuit::CircuitOptimizerIncompatibility& error) {
        EXPECT_STREQ(error.what(), "Cannot process composite circuit");
    }
}

// A fixed component whose matrices cannot be allocated (room for its unitary, not for the adjoint) leaves the
// record as it was; the adjoint used to stay on freed storage, freed again with the record.
TEST(CircuitOptimizationFidelity, AWrapperWhoseMatricesCannotBeAllocatedStaysAsItWas) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's shadow memory needs no limit";
    constexpr int kSize = 512;
    std::vector<int> reversed(kSize);
    for (int mode = 0; mode < kSize; ++mode) reversed[static_cast<std::size_t>(mode)] = kSize - 1 - mode;
    fork_test::ForkedChild child;
    if (child.in_child()) {
        fork_test::map_large_blocks_alone();
        std::vector<uint32_t> figures;
        {
            const Circuit::PositionedComponent entry{0, std::make_shared<Circuit::Permutation>(std::vector<int>{1, 0})};
            const Circuit::Permutation large(reversed);
            Circuit::ComponentWrapper wrapper(entry);
            const Matrix unitary = wrapper.unitary(), adjoint = wrapper.adjoint();
            figures.push_back(fork_test::runs_out_of_memory(kSize * kSize * sizeof(Complex) * 3 / 2,
                                                            [&] { wrapper.processFixedUnitary(large); }));
            const auto same = [](const Matrix& a, const Matrix& b) {
                return a.rows() == b.rows() && a.cols() == b.cols() && a == b;
            };
            figures.push_back(same(wrapper.unitary(), unitary) && same(wrapper.adjoint(), adjoint));
        }  // destroyed before the child ends
        child.send(figures);
    }
    EXPECT_EQ(child.receive(), (std::vector<uint32_t>{1, 1}));
}

}  // namespace
