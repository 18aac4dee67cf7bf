#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/interrupt.hpp"
#include "spaces/fs_array.hpp"

/// The successor table between two consecutive layers: a parent array (k - 1 photons) and a current array
/// (k photons) over the same modes. Entry (i, j) is the current position of parent i plus one photon in
/// mode j, or none. Entries are little-endian in the fewest bytes that hold the current count + 1 (all
/// bytes 0xFF meaning none), so the table costs width x m bytes per parent state. The arrays are read
/// only while the table is built (once, on first need); afterwards the table alone serves.
class FsMap {
public:
    /// Format version of the table.
    static constexpr int version = 1;

    /// Refers to both arrays (not owned) and builds the table at once when `generate` is true. Refuses,
    /// with std::invalid_argument, a parent that is not the layer with one photon fewer over the same modes.
    FsMap(const FsArray& current, const FsArray& parent, bool generate);

    /// Builds the table when absent (building both arrays' buffers first). O(count() x (m + n)) table
    /// steps, rows written in order; a masked current layer adds one O(m + n) rank per current state.
    /// `poll` is polled as the rows are written; when it throws, nothing is kept.
    void generate(InterruptSignalHandler::Poll poll = {}) const;
    /// The current position of parent `idx` plus one photon in `mode`, or `fs_npos`. std::out_of_range
    /// "mode id too large" for a mode outside 0..m-1 (tested first), "idx too large" for idx >= count().
    unsigned long long get(unsigned long long idx, int mode) const;
    /// One SLOS step: out[0..out_size) = 0, then out[e] += in[i] * U[j*m + col] for every parent i <
    /// in_count and mode j whose successor e exists, in that order. U is row-major m x m. The caller
    /// guarantees m == this->m(), col < m, in_count <= count() and out_size >= current_count(). O(in_count x m).
    /// `poll` is polled once per block of parents.
    void compute_slos_layer(const std::complex<double>* U, int m, unsigned int col, std::complex<double>* out,
                            unsigned long out_size, const std::complex<double>* in, unsigned long in_count,
                            InterruptSignalHandler::Poll poll = {}) const;

    /// The number of parent states (table rows).
    unsigned long count() const noexcept { return rows_; }
    /// The table's bytes: width x m x count().
    unsigned long size() const noexcept {
        return static_cast<unsigned long>(width_) * static_cast<unsigned long>(m_) * rows_;
    }
    int m() const noexcept { return m_; }
    /// The photon count of a parent state.
    int n() const noexcept { return n_; }
    /// Bytes per entry.
    int width() const noexcept { return width_; }
    /// The number of current states (every entry value is below it).
    unsigned long current_count() const noexcept { return current_count_; }

private:
    int width_;
    unsigned long rows_;
    int m_;
    int n_;
    unsigned long current_count_;
    mutable std::optional<std::vector<unsigned char>> table_;
    const FsArray* current_;
    const FsArray* parent_;
};
