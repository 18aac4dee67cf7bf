#pragma once

// Helpers of the optimizer and decomposer tests (test code only): fitting templates, the trace overlap
// computed independently of the problem classes.

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "backend/clifford_test_support.hpp"
#include "backend/matrix.hpp"
#include "circuit/barrier.hpp"
#include "circuit/beam_splitter.hpp"
#include "circuit/composite_circuit.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"
#include "runtime/config.hpp"

namespace optimizer_test {

using Circuit::CompositeCircuit;

/// A beam splitter of convention `kind` (0 Rx, 1 Ry, 2 H) whose theta is an anonymous variable and whose
/// four phases are fixed at `phases`.
inline std::shared_ptr<Circuit::ACircuit> variableBeamSplitter(int kind, const std::vector<double>& phases) {
    auto theta = std::make_shared<Symb::Parameter>();
    std::vector<std::shared_ptr<Symb::Parameter>> fixed;
    for (double phase : phases) fixed.push_back(std::make_shared<Symb::Parameter>(phase));
    if (kind == 0) return std::make_shared<Circuit::BeamSplitter_Rx>(theta, fixed[0], fixed[1], fixed[2], fixed[3]);
    if (kind == 1) return std::make_shared<Circuit::BeamSplitter_Ry>(theta, fixed[0], fixed[1], fixed[2], fixed[3]);
    return std::make_shared<Circuit::BeamSplitter_H>(theta, fixed[0], fixed[1], fixed[2], fixed[3]);
}

/// A phase shifter whose phase is an anonymous variable.
inline std::shared_ptr<Circuit::ACircuit> variablePhaseShifter() {
    return std::make_shared<Circuit::PhaseShifter>(std::make_shared<Symb::Parameter>());
}

/// The universal rectangular template on m modes: m layers of variable phase shifter + Rx beam splitter
/// pairs in brick order, then a variable phase shifter per mode.
inline std::shared_ptr<CompositeCircuit> rectangularTemplate(unsigned m) {
    auto mesh = std::make_shared<CompositeCircuit>(m, "mesh");
    for (unsigned layer = 0; layer < m; ++layer)
        for (unsigned mode = layer % 2; mode + 1 < m; mode += 2) {
            mesh->add(mode, variablePhaseShifter());
            mesh->add(mode, variableBeamSplitter(0, {0, 0, 0, 0}));
        }
    for (unsigned mode = 0; mode < m; ++mode) mesh->add(mode, variablePhaseShifter());
    return mesh;
}

/// A random template on m >= 3 modes: variable beam splitters of the three conventions with non-zero fixed
/// phases, variable phase shifters, and fixed components (beam splitter, permutation, unitary, barrier),
/// part of it inside a nested composite.
inline std::shared_ptr<CompositeCircuit> randomTemplate(unsigned m, std::uint32_t seed) {
    std::mt19937 generator(seed);
    auto pick = [&](unsigned bound) { return std::uniform_int_distribution<unsigned>(0, bound - 1)(generator); };
    auto angle = [&] { return std::uniform_real_distribution<double>(-3.0, 3.0)(generator); };
    auto fill = [&](CompositeCircuit& circuit, int count) {
        for (int index = 0; index < count; ++index) {
            switch (pick(6)) {
                case 0:
                case 1:
                    circuit.add(pick(circuit.m - 1),
                                variableBeamSplitter(int(pick(3)), {angle(), angle(), angle(), angle()}));
                    break;
                case 2:
                    circuit.add(pick(circuit.m), variablePhaseShifter());
                    break;
                case 3:
                    circuit.add(pick(circuit.m - 1), std::make_shared<Circuit::BeamSplitter_H>(angle()));
                    break;
                case 4:
                    circuit.add(0, std::make_shared<Circuit::Unitary>(
                                       clifford_test::random_unitary(int(circuit.m), generator()), "U", false));
                    break;
                default:
                    circuit.add(0, std::make_shared<Circuit::Barrier>(circuit.m, true));
            }
        }
    };
    auto outer = std::make_shared<CompositeCircuit>(m, "outer");
    fill(*outer, 6);
    auto inner = std::make_shared<CompositeCircuit>(m - 1, "inner");
    fill(*inner, 6);
    outer->add(1, inner, false);
    fill(*outer, 6);
    return outer;
}

/// `count` angles uniform in [0, 2 pi) from std::mt19937(seed).
inline std::vector<double> randomAngles(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * std::numbers::pi);
    std::vector<double> values(count);
    for (double& value : values) value = angle(generator);
    return values;
}

/// A target the template reaches: its own unitary at random values of its variables.
inline Matrix reachableTarget(const std::shared_ptr<CompositeCircuit>& circuit, std::uint32_t seed) {
    auto copy = std::make_shared<CompositeCircuit>(*circuit);
    copy->setAllVariableValues(randomAngles(copy->variableManager()->symbolCount(), seed));
    return copy->unitary();
}

/// Sets the global thread count while it lives.
class ThreadCount {
public:
    explicit ThreadCount(unsigned count) : saved_(config.compute_max_thread_count) {
        config.compute_max_thread_count = count;
    }
    ~ThreadCount() { config.compute_max_thread_count = saved_; }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    std::uint32_t saved_;
};

/// trace(T^dagger U) over the columns not listed in `empty_modes`, normalised: 1 - |overlap|^2 / n^2.
inline double infidelity(const Matrix& target, const Matrix& circuit_unitary,
                         const std::vector<int>& empty_modes = {}) {
    std::complex<double> overlap = 0.0;
    long active = 0;
    for (long column = 0; column < target.cols(); ++column) {
        if (std::find(empty_modes.begin(), empty_modes.end(), column) != empty_modes.end()) continue;
        ++active;
        for (long row = 0; row < target.rows(); ++row)
            overlap += std::conj(target(row, column)) * circuit_unitary(row, column);
    }
    return 1.0 - std::norm(overlap) / double(active * active);
}

}  // namespace optimizer_test
