#pragma once

// Decomposition of a unitary into a rectangular mesh of Mach-Zehnder interferometers and output phases.

#include <complex>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "backend/matrix.hpp"
#include "circuit/composite_circuit.hpp"

namespace nlopt {
class opt;
}

namespace Circuit {

/// The 2 x 2 matrix of a Mach-Zehnder interferometer of phases p0, p1: a phase shifter p0 on the first
/// mode, Rx(pi/2), a phase shifter p1 on the first mode, Rx(pi/2). With A = e^(i p0), B = e^(i p1):
/// [[A (B - 1) / 2, i (B + 1) / 2], [i A (B + 1) / 2, (1 - B) / 2]].
class MZI {
public:
    MZI(double p0, double p1);
    /// Entry (row, column); std::out_of_range "invalid index for MZI matrix" outside 0 and 1.
    std::complex<double> operator()(int row, int column) const;
    /// The whole 2 x 2 matrix.
    Matrix matrix() const;

private:
    std::complex<double> a_;
    std::complex<double> b_;
};

/// Turns an n x n unitary into n(n - 1)/2 Mach-Zehnder interferometers in the rectangular (Clements)
/// order, each found by two-phase minimisations (PRAXIS) of the entry it zeroes, followed by one phase
/// shifter per mode. Used by one thread at a time.
class RectangularDecomposer {
public:
    /// An entry counts as zeroed when its squared modulus is below `precision`.
    explicit RectangularDecomposer(double precision);
    ~RectangularDecomposer();
    RectangularDecomposer(const RectangularDecomposer&) = delete;
    RectangularDecomposer& operator=(const RectangularDecomposer&) = delete;

    /// Decomposes `unitary`. Throws std::runtime_error "Rectangular decomposition only works for unitary
    /// matrices" for a matrix that is not square or not unitary at `config.unitary_check_precision`, and
    /// "RectangularDecomposer: decomposition failed" (the cause logged on "General") when a nullification
    /// fails; the previous decomposition then stays. So it does when a copy of `unitary` cannot be allocated
    /// (std::bad_alloc): the matrices keep their storage. n(n - 1)/2 + the number of left operations bounded
    /// minimisations, each update O(n).
    void decompose(const Matrix& unitary);
    /// The mesh "Rectangular interferometer" (shared), or with `add_phase_correction` a new circuit "Rectangular
    /// interferometer with phase correction" holding its components then the output phases, whose unitary
    /// is the decomposed one. std::runtime_error "RectangularDecomposer must be computed before giving the
    /// resulting interferometer" before a successful `decompose`.
    std::shared_ptr<CompositeCircuit> getInterferometer(bool add_phase_correction) const;

    void setPrecision(double precision) noexcept { precision_ = precision; }
    double getPrecision() const noexcept { return precision_; }

    using Cost = std::function<double(unsigned int, const double*, double*)>;

    /// Zeroes the entries below the diagonal of the working matrix in the rectangular order.
    void _diagonalizeMatrix();
    /// Zeroes entry (row, col) with one MZI on columns col, col + 1 (`column_side`) or rows row - 1, row.
    void _nullifyMatrixElement(long row, long col, bool column_side);
    /// The two phases minimising `cost` from (pi/2, pi/2); std::runtime_error "max iteration reach for
    /// optimisation." when the minimum is not below the precision, NLopt's error for a failed run.
    std::vector<double> _solve(const Cost& cost) const;
    /// Undoes each left MZI, last first, and zeroes its entry again from the right.
    void _reverseLeftMatrices();
    /// Builds the mesh and the phase correction from the right operations and the diagonal.
    void _buildInterferometers();

private:
    struct LeftOperation {
        long row;
        Matrix matrix;
    };
    struct RightOperation {
        long column;
        std::vector<double> phases;
    };

    double precision_;
    Matrix target_;
    long size_ = 0;
    Matrix working_;
    std::vector<LeftOperation> left_operations_;
    std::vector<RightOperation> right_operations_;
    bool computed_ = false;
    std::shared_ptr<CompositeCircuit> interferometer_;
    std::shared_ptr<CompositeCircuit> phase_correction_;
    mutable std::unique_ptr<nlopt::opt> praxis_;  // the PRAXIS minimiser, made at the first nullification
};

}  // namespace Circuit
