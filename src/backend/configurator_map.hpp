#pragma once

#include <climits>
#include <cstddef>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "backend/matrix.hpp"

/// A feed-forward configurator: the photon counts measured on modes `first_measured_mode` ..
/// `last_measured_mode` choose the unitary that acts on the block of modes starting at
/// `first_configured_mode`: the matrix stored under that measure, or `default_unitary` for any other.
/// The block must start after the last measured mode (the back-end refuses others when they are added).
/// A plain value; the constructor keeps the invariants the feed-forward walk relies on.
class ConfiguratorMap {
public:
    /// std::invalid_argument "The last configured mode must be greater or equal to the first measured mode"
    /// when last < first, then "All measures must have a size of the number of modes" for the first key
    /// (map order) that does not hold last - first + 1 counts.
    ConfiguratorMap(int first_measured_mode, int last_measured_mode, int first_configured_mode,
                    std::map<std::vector<int>, Matrix> map, Matrix default_unitary);

    int first_measured_mode;
    int last_measured_mode;
    int first_configured_mode;
    std::map<std::vector<int>, Matrix> map;  // measure (counts of the measured modes, in mode order) -> unitary
    Matrix default_unitary;

    /// True when `measure` is not a key of the map.
    bool is_default(const std::vector<int>& measure) const;
    /// The matrix stored under `measure`, or `default_unitary`; never inserts.
    const Matrix& operator[](const std::vector<int>& measure) const;
};

namespace Backend {

/// A feed-forward entry: a configurator, or a fixed component given by its unitary and the first mode it
/// acts on. Entries apply after the main unitary, in the order of their list.
using FeedForwardEntry = std::variant<ConfiguratorMap, std::pair<Matrix, int>>;

/// Checks that an entry can act on `m` modes: every matrix inside the modes and square, a first mode of at
/// least 0, a configurator's measured modes within 0 .. m - 1 and its block after them. Per matrix (a
/// configurator's default unitary first), std::runtime_error "Matrix is too big for the given circuit" for a
/// block past the last mode, then "Feed-forward matrix must be square", "Feed-forward block must start at a
/// mode of at least 0"; then "Measured modes must lie within the circuit"; last "Configured modes must lie
/// after the measured modes: ..." (naming both) when `first_configured_mode` <= `last_measured_mode`.
void checkFeedForwardEntry(const FeedForwardEntry& entry, int m);

/// The effective matrix of a SLAP walk: the main m x n matrix (columns repeated per input photon) with every
/// feed-forward entry applied to its rows, each configurator contributing the matrix that the counts of the
/// current partial output state select. Keeps one matrix per prefix of the entry list, so a configurator
/// whose selection changes costs the products from its own entry on, not the whole list.
class UnitaryProvider {
public:
    /// Installs every configurator's default unitary and computes all products. `entries` must outlive the
    /// provider; std::bad_variant_access for an entry without a value.
    UnitaryProvider(Matrix main, const std::vector<FeedForwardEntry>& entries);

    /// Recomputes the products from component `first` on; nothing for `first` past the last component.
    void compute_unitaries(int first);
    /// Called at every node before its coefficients are updated, with its per-mode counts and the mode of the
    /// photon just placed (photons are placed in ascending mode order). A node beyond a configurator's
    /// measured modes sees their final counts: the configurator then installs the matrix they select, so the
    /// first such node triggers it even when a mask removed the node in the next mode.
    void update_unitary(const std::vector<int>& state, int mode) {
        if (!configurators.empty()) _update(state, mode);
    }
    /// The current effective matrix (m x n).
    const Matrix& current() const noexcept { return unitaries.back(); }

private:
    void _update(const std::vector<int>& state, int mode);

    std::vector<std::pair<const ConfiguratorMap*, std::size_t>> configurators;  // with their index in the list
    std::vector<std::pair<Matrix, int>> components;  // per entry: the matrix now applied and its first mode
    std::vector<Matrix> unitaries;                   // entry k + 1: entry k with component k applied
    std::vector<std::vector<int>> measures;          // per configurator, the counts read at its last trigger
    std::vector<int> installed;                      // per configurator: INT_MAX while the default unitary is installed
};

}  // namespace Backend
