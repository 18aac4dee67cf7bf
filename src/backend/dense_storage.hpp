#pragma once

// New storage for a dynamic Eigen matrix, allocated before the old storage is given up. Eigen's own resize and
// assignment free a matrix's storage before they allocate storage of another size: an allocation that fails
// (memory ran out) leaves the matrix on freed storage, which its next use writes and its destruction frees again.
// Here a failed allocation (std::bad_alloc) leaves the matrix as it was. A size that does not change keeps the
// storage, as Eigen does.

#include <Eigen/Core>

namespace Backend {

/// Gives `dense` the shape rows x cols, its entries unset, as `dense.resize(rows, cols)` does.
template <class Dense>
void reshape(Dense& dense, Eigen::Index rows, Eigen::Index cols) {
    if (rows * cols == dense.size()) {
        dense.resize(rows, cols);
        return;
    }
    Dense reshaped(rows, cols);
    dense.swap(reshaped);
}

/// Gives `dense` the value of `value` (a matrix or an expression), as `dense = value` does.
template <class Dense, class Value>
void reassign(Dense& dense, const Value& value) {
    if (value.size() == dense.size()) {
        dense = value;
        return;
    }
    Dense assigned(value);
    dense.swap(assigned);
}

}  // namespace Backend
