/*
 * Measures how far the columns of a matrix are from orthonormal, comparing each with itself and
 * the ones before it, and turns a failure into an exception on request.
 */
#include "backend/unitary_check.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "runtime/config.hpp"

namespace Backend {

bool isUnitary(const Matrix& matrix, double precision) noexcept {
    for (Eigen::Index i = 0; i < matrix.cols(); ++i) {
        const double norm = matrix.col(i).squaredNorm();
        // Written as a negated <= so that a NaN, for which comparisons are false, is rejected.
        if (!(std::abs(norm - 1.0) <= std::min(norm, 1.0) * precision)) return false;
        for (Eigen::Index j = 0; j < i; ++j) {
            // <c_i, c_j> = sum_r conj(c_i[r]) c_j[r]
            const double overlap = std::norm(matrix.col(i).dot(matrix.col(j)));
            if (!(overlap <= precision * precision)) return false;
        }
    }
    return true;
}

void checkUnitary(const Matrix& matrix) {
    if (!isUnitary(matrix, config.unitary_check_precision)) throw std::runtime_error("Matrix is not unitary");
}

}  // namespace Backend
