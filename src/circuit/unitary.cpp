/*
 * Builds circuit components from a fixed matrix and rejects unusable input during construction, so
 * no object exists with a matrix that failed its tests. A general unitary is tested numerically,
 * and again on each copy or clone. A permutation checks its integer vector instead, then hands the
 * matrix made from it to a base constructor that skips the numerical test.
 */
#include "circuit/unitary.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "backend/unitary_check.hpp"
#include "circuit/circuit_visitor.hpp"
#include "runtime/config.hpp"

namespace Circuit {

Unitary::Unitary(const Matrix& matrix, const std::string& name, bool polarization)
    : ACircuit(static_cast<unsigned int>(polarization ? matrix.rows() / 2 : matrix.rows())),
      matrix_(matrix),
      polarization_(polarization),
      name_(name) {
    // The size test comes first, so isUnitary never receives an empty matrix. By now the base
    // already has its mode count, 3 / 2 = 1 for three polarized rows, which the last test rejects.
    if (matrix_.size() == 0 || !Backend::isUnitary(matrix_, config.unitary_check_precision))
        throw std::invalid_argument("Matrix must be unitary and not null");
    // A tall matrix with orthonormal columns passes the column test; it has no place among square ones.
    if (matrix_.rows() != matrix_.cols()) throw std::invalid_argument("Matrix must be square");
    if (polarization_ && matrix_.rows() % 2 != 0)
        throw std::invalid_argument("Polarization matrix should have an even number of rows/col");
}

// The base is initialised before matrix_, so the row count is read while `matrix` still holds its
// contents.
Unitary::Unitary(Matrix matrix, const std::string& name, UnitaryByConstruction)
    : ACircuit(static_cast<unsigned int>(matrix.rows())),
      matrix_(std::move(matrix)),
      polarization_(false),
      name_(name) {}

std::shared_ptr<ACircuit> Unitary::clone() const { return std::make_shared<Unitary>(*this); }

std::string Unitary::describe() const {
    std::ostringstream text;
    text << "Unitary(ComplexMatrix(" << matrix_ << "), \"" << name_ << "\", " << (polarization_ ? "true" : "false")
         << ")";
    return text.str();
}

void Unitary::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }

Permutation::Permutation(const std::vector<int>& permutation)
    : Unitary(_getAssociatedUnitaryMatrix(permutation), "PERM", UnitaryByConstruction{}),
      permutation_(permutation) {}

void Permutation::_checkPermutationVector(const std::vector<int>& permutation) {
    if (permutation.empty()) throw std::invalid_argument("permutationVector is empty");
    const auto size = static_cast<long long>(permutation.size());
    // Adding 1LL widens the sum, so a mode of INT_MAX cannot overflow. This test also bounds the
    // index into `seen` below: {1, 2} gives 3, not 2, and stops here.
    if (*std::max_element(permutation.begin(), permutation.end()) + 1LL != size)
        throw std::invalid_argument("permutationVector is not a permutation");
    std::vector<bool> seen(permutation.size(), false);
    for (const int mode : permutation) {
        // The sign is tested before the value is used as an index. {2, 0, 0} passes the maximum
        // test and fails here on the repeated 0.
        if (mode < 0 || seen[mode]) throw std::invalid_argument("permutationVector is not a permutation");
        seen[mode] = true;
    }
}

Matrix Permutation::_getAssociatedUnitaryMatrix(const std::vector<int>& permutation) {
    _checkPermutationVector(permutation);
    const auto size = static_cast<Eigen::Index>(permutation.size());
    Matrix matrix = Matrix::Zero(size, size);
    for (Eigen::Index row = 0; row < size; ++row) matrix(row, permutation[row]) = 1.0;
    return matrix;
}

std::shared_ptr<ACircuit> Permutation::clone() const { return std::make_shared<Permutation>(*this); }

std::string Permutation::describe() const {
    std::string text = "PERM({";
    for (std::size_t index = 0; index < permutation_.size(); ++index)
        text += (index == 0 ? "" : ", ") + std::to_string(permutation_[index]);
    return text + "})";
}

void Permutation::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }

}  // namespace Circuit
