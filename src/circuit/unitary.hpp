#pragma once

// Components defined by a fixed matrix: an arbitrary unitary and a mode permutation.

#include <memory>
#include <string>
#include <vector>

#include "circuit/circuit.hpp"

namespace Circuit {

/// A fixed unitary over `m` modes, named, optionally with polarization (then the matrix has 2m rows and
/// columns: two polarizations per mode). No parameters.
class Unitary : public ACircuit {
public:
    /// Stores a copy of `matrix`, then tests it, in this order: no entries or not unitary at
    /// `config.unitary_check_precision`: std::invalid_argument "Matrix must be unitary and not null";
    /// not square: "Matrix must be square"; polarization with an odd row count: "Polarization matrix
    /// should have an even number of rows/col". `m` is the row count, halved with polarization.
    Unitary(const Matrix& matrix, const std::string& name, bool polarization);
    /// Runs the constructor again (the tests against the precision in force now).
    Unitary(const Unitary& other) : Unitary(other.matrix_, other.name_, other.polarization_) {}

    std::shared_ptr<ACircuit> clone() const override;
    /// A copy of the stored matrix, whole (2m x 2m with polarization).
    Matrix unitary() const override { return matrix_; }
    /// "Unitary(ComplexMatrix(<matrix>), \"<name>\", <true|false>)", the matrix in Eigen's stream form.
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) const override;

    std::string getName() const { return name_; }
    bool supportsPolarization() const noexcept { return polarization_; }

protected:
    /// Marks a matrix that is unitary by construction (a permutation's).
    struct UnitaryByConstruction {};
    /// Stores `matrix` without the unitarity test, whose O(n^3) cost such a matrix need not pay; no
    /// polarization.
    Unitary(Matrix matrix, const std::string& name, UnitaryByConstruction);

private:
    Matrix matrix_;
    bool polarization_;
    std::string name_;
};

/// The permutation unitary of a vector p of n modes: entry (i, p[i]) is 1, all others 0, so the light
/// entering mode p[i] leaves at mode i. A `Unitary` named "PERM" without polarization.
class Permutation final : public Unitary {
public:
    /// Throws std::invalid_argument "permutationVector is empty" or "permutationVector is not a
    /// permutation" unless `permutation` holds each of 0 to n-1 once. O(n^2) for the n x n matrix: a
    /// permutation matrix is unitary by construction, so no unitarity test runs.
    explicit Permutation(const std::vector<int>& permutation);
    Permutation(const Permutation& other) : Permutation(other.permutation_) {}

    /// Throws the constructor's errors unless `permutation` is a permutation of 0 to n-1.
    static void _checkPermutationVector(const std::vector<int>& permutation);
    /// The permutation matrix of a checked vector.
    static Matrix _getAssociatedUnitaryMatrix(const std::vector<int>& permutation);

    const std::vector<int>& getPermutationVector() const noexcept { return permutation_; }

    std::shared_ptr<ACircuit> clone() const override;
    /// "PERM({p0, p1, ...})".
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) const override;

private:
    std::vector<int> permutation_;
};

}  // namespace Circuit
