#pragma once

// Helpers shared by the circuit and serializer tests (test code only): a visitor that names the class it
// reached, the full-size embedding of a placed unitary, and seeded random circuits.

#include <algorithm>
#include <complex>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "backend/clifford_test_support.hpp"
#include "backend/matrix.hpp"
#include "circuit/barrier.hpp"
#include "circuit/beam_splitter.hpp"
#include "circuit/circuit_visitor.hpp"
#include "circuit/composite_circuit.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"

namespace circuit_test {

/// Records the name of the `process` overload that a component's `accept` reached.
class ClassNameVisitor final : public Circuit::ICircuitVisitor {
public:
    std::string reached;
    void process(const Circuit::BeamSplitter_Rx&) override { reached = "BeamSplitter_Rx"; }
    void process(const Circuit::BeamSplitter_Ry&) override { reached = "BeamSplitter_Ry"; }
    void process(const Circuit::BeamSplitter_H&) override { reached = "BeamSplitter_H"; }
    void process(const Circuit::PhaseShifter&) override { reached = "PhaseShifter"; }
    void process(const Circuit::CompositeCircuit&) override { reached = "CompositeCircuit"; }
    void process(const Circuit::Unitary&) override { reached = "Unitary"; }
    void process(const Circuit::Permutation&) override { reached = "Permutation"; }
    void process(const Circuit::Barrier&) override { reached = "Barrier"; }
};

/// The class name that `accept` reaches for `component`.
inline std::string class_of(const Circuit::ACircuit& component) {
    ClassNameVisitor visitor;
    component.accept(visitor);
    return visitor.reached;
}

/// The m x m matrix that acts as `block` on modes first .. first + k - 1 and as the identity elsewhere.
inline Matrix embedded(const Matrix& block, long first, long m) {
    Matrix full = Matrix::Identity(m, m);
    full.block(first, first, block.rows(), block.cols()) = block;
    return full;
}

/// A random circuit of `count` components on `m` modes (m >= 2): beam splitters of the three
/// conventions with fixed, named or anonymous parameters (values set on every variable when `valued`),
/// phase shifters, permutations, unitaries, barriers and, `depth` levels down, nested composites.
class RandomCircuits {
public:
    explicit RandomCircuits(std::uint32_t seed) : generator_(seed) {}

    std::shared_ptr<Circuit::CompositeCircuit> circuit(unsigned m, int count, int depth, bool valued,
                                                       const std::string& name = "random") {
        auto composite = std::make_shared<Circuit::CompositeCircuit>(m, name);
        for (int index = 0; index < count; ++index) {
            const unsigned kind = pick(depth > 0 ? 8 : 7);
            const unsigned width = kind <= 2 ? 2 : kind == 3 ? 1 : kind == 7 ? 2 + pick(m - 1) : 1 + pick(m);
            const unsigned position = pick(m - width + 1);
            composite->add(position, component(kind, width, depth, valued));
        }
        return composite;
    }

private:
    unsigned pick(unsigned bound) { return std::uniform_int_distribution<unsigned>(0, bound - 1)(generator_); }
    double angle() { return std::uniform_real_distribution<double>(-3.2, 3.2)(generator_); }

    // Fixed (a number), named (a small set of names, so symbols repeat) or anonymous.
    std::shared_ptr<Symb::Parameter> parameter(bool valued) {
        std::shared_ptr<Symb::Parameter> made;
        switch (pick(3)) {
            case 0:
                return std::make_shared<Symb::Parameter>(angle());
            case 1:
                made = std::make_shared<Symb::Parameter>(std::string(1, static_cast<char>('a' + pick(4))));
                break;
            default:
                made = std::make_shared<Symb::Parameter>();
        }
        if (valued) made->setValue(angle());
        return made;
    }

    std::shared_ptr<Circuit::ACircuit> component(unsigned kind, unsigned width, int depth, bool valued) {
        const auto five = [&] {
            return std::vector{parameter(valued), parameter(valued), parameter(valued), parameter(valued),
                               parameter(valued)};
        };
        switch (kind) {
            case 0: {
                const auto p = five();
                return std::make_shared<Circuit::BeamSplitter_Rx>(p[0], p[1], p[2], p[3], p[4]);
            }
            case 1: {
                const auto p = five();
                return std::make_shared<Circuit::BeamSplitter_Ry>(p[0], p[1], p[2], p[3], p[4]);
            }
            case 2: {
                const auto p = five();
                return std::make_shared<Circuit::BeamSplitter_H>(p[0], p[1], p[2], p[3], p[4]);
            }
            case 3:
                return std::make_shared<Circuit::PhaseShifter>(parameter(valued));
            case 4: {
                std::vector<int> permutation(width);
                std::iota(permutation.begin(), permutation.end(), 0);
                std::shuffle(permutation.begin(), permutation.end(), generator_);
                return std::make_shared<Circuit::Permutation>(permutation);
            }
            case 5:
                return std::make_shared<Circuit::Unitary>(clifford_test::random_unitary(int(width), generator_()),
                                                          pick(2) ? "U" : "", false);
            case 6:
                return std::make_shared<Circuit::Barrier>(width, pick(2) == 1);
            default:
                return circuit(width, 1 + int(pick(3)), depth - 1, valued, pick(2) ? "inner" : "");
        }
    }

    std::mt19937 generator_;
};

}  // namespace circuit_test
