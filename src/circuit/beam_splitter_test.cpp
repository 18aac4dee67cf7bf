/*
 * Compares the three beam splitter conventions with an independent closed form, then checks the
 * text form, unset variables, cloning and null arguments. Parameters made by fixed() have a value
 * from the start and so never count as variables; the tests on variables use named or anonymous
 * ones without a value.
 */
#include "circuit/beam_splitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>

#include "backend/unitary_check.hpp"
#include "circuit/circuit_test_support.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using namespace Circuit;
using state_tests::failure_of;
using Complex = std::complex<double>;
constexpr double kPi = std::numbers::pi;
const Complex kI{0.0, 1.0};

std::shared_ptr<Symb::Parameter> fixed(double value) { return std::make_shared<Symb::Parameter>(value); }

Matrix two_by_two(Complex a, Complex b, Complex c, Complex d) {
    Matrix m(2, 2);
    m << a, b, c, d;
    return m;
}

// The closed form of each convention, written with std::polar for the phases (rows = outputs).
Matrix expected(const std::string& convention, double theta, double tl, double bl, double tr, double br) {
    // An unknown convention name would leave the core empty, so callers must pass Rx, Ry or H.
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    Matrix core;
    if (convention == "Rx") core = two_by_two(c, kI * s, kI * s, c);
    if (convention == "Ry") core = two_by_two(c, -s, s, c);
    if (convention == "H") core = two_by_two(c, s, s, -c);
    Matrix out = Matrix::Zero(2, 2), in = Matrix::Zero(2, 2);
    out.diagonal() << std::polar(1.0, tr), std::polar(1.0, br);
    in.diagonal() << std::polar(1.0, tl), std::polar(1.0, bl);
    // A true matrix product, whereas unitary() multiplies entry by entry by summed phases;
    // agreement therefore checks that the phases sit on the right rows and columns.
    return out * core * in;
}

template <class Splitter>
void check_closed_form(const std::string& convention) {
    // Each row is theta, tl, bl, tr, br. The last two have four different phases, so exchanging
    // two of them would change the result.
    const double angles[][5] = {{0, 0, 0, 0, 0}, {kPi, 0, 0, 0, 0}, {0.7, 0.1, -0.4, 2.2, 1.3}, {-2.9, 3, 1, -1, 0.5}};
    for (const auto& a : angles) {
        const Splitter splitter(fixed(a[0]), fixed(a[1]), fixed(a[2]), fixed(a[3]), fixed(a[4]));
        EXPECT_EQ(splitter.conventionName(), convention);
        EXPECT_EQ(splitter.m, 2u);
        const Matrix u = splitter.unitary();
        EXPECT_TRUE(Backend::isUnitary(u, 1e-12)) << convention;
        EXPECT_LT((u - expected(convention, a[0], a[1], a[2], a[3], a[4])).norm(), 1e-14) << convention << " " << a[0];
    }
}

TEST(BeamSplitter, EachConventionMatchesItsClosedFormAndIsUnitary) {
    check_closed_form<BeamSplitter_Rx>("Rx");
    check_closed_form<BeamSplitter_Ry>("Ry");
    check_closed_form<BeamSplitter_H>("H");
}

TEST(BeamSplitter, NamedCases) {
    // Exact equality holds here because cos 0 = 1 and sin 0 = 0 without rounding.
    EXPECT_EQ(BeamSplitter_Rx(0.0).unitary(), Matrix::Identity(2, 2));
    const Matrix rx_pi = BeamSplitter_Rx(kPi).unitary();
    // The double nearest to pi is not pi, so its half-angle cosine is tiny rather than 0 and a
    // tolerance is needed.
    EXPECT_NEAR(std::abs(rx_pi(0, 0)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(rx_pi(0, 1) - kI), 0.0, 1e-15);
    const Matrix ry_pi = BeamSplitter_Ry(kPi).unitary();
    EXPECT_NEAR(ry_pi(0, 1).real(), -1.0, 1e-15);
    EXPECT_NEAR(ry_pi(1, 0).real(), 1.0, 1e-15);
    const double h = 1 / std::sqrt(2.0);
    EXPECT_LT((BeamSplitter_H(kPi / 2).unitary() - two_by_two(h, h, h, -h)).norm(), 1e-15);

    // phi_tr = pi negates the first row, phi_tl = pi the first column; both leave (0,0) unchanged.
    const Matrix base = BeamSplitter_Ry(fixed(0.8), fixed(0), fixed(0), fixed(0), fixed(0)).unitary();
    const Matrix tr = BeamSplitter_Ry(fixed(0.8), fixed(0), fixed(0), fixed(kPi), fixed(0)).unitary();
    const Matrix tl = BeamSplitter_Ry(fixed(0.8), fixed(kPi), fixed(0), fixed(0), fixed(0)).unitary();
    const Matrix both = BeamSplitter_Ry(fixed(0.8), fixed(kPi), fixed(0), fixed(kPi), fixed(0)).unitary();
    // The sum vanishes where the sign flipped and the difference where nothing changed, so one
    // bound covers both rows.
    EXPECT_LT((tr.row(0) + base.row(0)).norm() + (tr.row(1) - base.row(1)).norm(), 1e-15);
    EXPECT_LT((tl.col(0) + base.col(0)).norm() + (tl.col(1) - base.col(1)).norm(), 1e-15);
    EXPECT_NEAR(std::abs(both(0, 0) - base(0, 0)), 0.0, 1e-15);
}

TEST(BeamSplitter, DescribesItsParametersInListOrder) {
    // Default streaming keeps six significant digits, which turns 1.5707963 into 1.5708.
    EXPECT_EQ(BeamSplitter_Rx(1.5707963).describe(), "BeamSplitter_Rx(1.5708,0,0,0,0)");
    const auto anonymous = [] { return std::make_shared<Symb::Parameter>(); };
    // A parameter without a value streams as its quoted name, and an anonymous one as nothing,
    // which leaves the leading comma in the next case.
    EXPECT_EQ(BeamSplitter_H(std::make_shared<Symb::Parameter>("a"), fixed(0), fixed(0), fixed(0), fixed(0)).describe(),
              "BeamSplitter_H(\"a\",0,0,0,0)");
    EXPECT_EQ(BeamSplitter_Ry(anonymous(), fixed(0), fixed(0), fixed(0), fixed(0)).describe(),
              "BeamSplitter_Ry(,0,0,0,0)");
    // Five distinct values reveal an exchange between the constructor order and the printed order.
    EXPECT_EQ(BeamSplitter_Ry(fixed(1), fixed(2), fixed(3), fixed(4), fixed(5)).describe(),
              "BeamSplitter_Ry(1,2,3,4,5)");
}

TEST(BeamSplitter, VariablesComputeOnceSet) {
    BeamSplitter_H splitter(std::make_shared<Symb::Parameter>("a"), fixed(0), fixed(0), fixed(0), fixed(0));
    // failure_of returns the exception kind and message as one string, so both are compared at
    // once.
    EXPECT_EQ(failure_of([&] { (void)splitter.unitary(); }), "runtime_error: Parameter has no value");
    // A missing phase stops the computation too.
    BeamSplitter_H open_phase(fixed(1), fixed(0), fixed(0), fixed(0), std::make_shared<Symb::Parameter>("b"));
    EXPECT_EQ(failure_of([&] { (void)open_phase.unitary(); }), "runtime_error: Parameter has no value");
    splitter.setVariableValue("a", 0.4);
    // Setting the variable through the component must give the same matrix as building with that
    // value.
    EXPECT_LT((splitter.unitary() - BeamSplitter_H(0.4).unitary()).norm(), 1e-15);
}

TEST(BeamSplitter, CloneCopiesParametersAndSharesNothing) {
    const auto theta = std::make_shared<Symb::Parameter>();
    // The value is set before construction, so theta is not registered as a variable; phase has
    // none and becomes the single variable of the source.
    theta->setValue(0.3);
    const auto phase = std::make_shared<Symb::Parameter>();
    const BeamSplitter_Ry source(theta, phase, fixed(0), fixed(0), fixed(0));
    const auto copy = std::dynamic_pointer_cast<BeamSplitter_Ry>(source.clone());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->theta()->name(), theta->name());
    EXPECT_EQ(copy->theta()->value(), 0.3);
    EXPECT_NE(copy->variableManager(), source.variableManager());
    // The copied phase has a new name, so it is looked up through the copy. Setting it must leave
    // the original phase unset, and the counts of 0 and 1 below confirm that the managers are
    // separate.
    copy->setVariableValue(copy->phi(ABeamSplitter::TopLeft)->name(), 1.0);
    EXPECT_FALSE(phase->hasValue());
    EXPECT_EQ(copy->variableCount(), 0u);
    EXPECT_EQ(source.variableCount(), 1u);
}

TEST(BeamSplitter, RefusesNullParameters) {
    // One null among valid parameters is enough to refuse the whole component.
    EXPECT_EQ(failure_of([] { BeamSplitter_Rx(fixed(0), fixed(0), nullptr, fixed(0), fixed(0)); }),
              "invalid_argument: Cannot build a component from a null parameter");
}

}  // namespace
