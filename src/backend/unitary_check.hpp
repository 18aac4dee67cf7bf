#pragma once

#include "backend/matrix.hpp"

namespace Backend {

/// True when the columns of `matrix` are orthonormal within `precision`: for every column c_i,
/// | |c_i|^2 - 1 | <= min(|c_i|^2, 1) * precision, and |<c_i, c_j>|^2 <= precision^2 for every j < i.
/// Rows are not compared with columns (a tall matrix with orthonormal columns passes); a matrix
/// without columns passes. O(m n^2) for m rows and n columns; stops at the first failing column.
bool isUnitary(const Matrix& matrix, double precision) noexcept;

/// Throws std::runtime_error "Matrix is not unitary" when `isUnitary(matrix, config.unitary_check_precision)`
/// fails; the test every component that takes a unitary runs before it stores the matrix.
void checkUnitary(const Matrix& matrix);

}  // namespace Backend
