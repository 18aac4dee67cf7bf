#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/interrupt.hpp"

namespace Backend {

/// The layer step of SLOS_V2 and SLOS_V3 over an unfiltered Fock space of `m` modes and up to `n` photons:
/// layer k + 1 from layer k, both dense in natural order, child(t) = sum over the occupied modes j of t of
/// column[j] x parent(t - e_j). Parents are read through the count table in contiguous blocks, never through
/// transition lists: O(m x layer size) multiply-adds, memory for two layers and a few small per-shape tables.
class SLOSLayerStepper {
public:
    using Complex = std::complex<double>;

    /// Largest photon count whose products of factorials are exact in double precision (below 2^53): the
    /// steps of at most that many photons can scale their outputs (`step` with `scale`).
    static constexpr int kMaxScaledPhotons = 18;

    /// Outputs from which the back-ends step dense layers: on smaller spaces building the block tables costs
    /// more than it saves, and the transition walks stay.
    static constexpr std::size_t kMinOutputs = std::size_t(1) << 15;

    /// The count table of `m` >= 1 modes and 0 to `n` photons; std::overflow_error when a layer does not
    /// fit 64 bits.
    SLOSLayerStepper(int m, int n);
    SLOSLayerStepper(SLOSLayerStepper&&) noexcept;
    SLOSLayerStepper& operator=(SLOSLayerStepper&&) noexcept;
    ~SLOSLayerStepper();

    int m() const noexcept { return m_; }
    int n() const noexcept { return n_; }
    /// C(k + m - 1, k): the states of layer k, for 0 <= k <= n.
    std::size_t layer_size(int k) const noexcept { return count(k, 0); }
    /// The position in natural order, within its layer, of the state of `photons` <= n photons whose photon
    /// code is `code` (modes below m): the sum over modes a < m - 1 of N(photons after mode a - 1, a). O(m + n).
    std::size_t position(const unsigned char* code, int photons) const noexcept;

    /// Writes layer k + 1 (0 <= k < n) to `child` (layer_size(k + 1) entries) from layer k at `parent` and the
    /// matrix column of the added photon (m entries). The parent layer lies apart from the child's or ends where
    /// the child's ends (each block of the child layer then overwrites only parents that no later block reads).
    /// The contributions to one entry are added to 0 in ascending mode order, or descending when `descending`:
    /// bit for bit the sums of the backward and forward walks of SLOS_V2 and SLOS_V3. With `scale`
    /// (n <= kMaxScaledPhotons) each entry is then multiplied by the square root of its state's product of
    /// factorials. Each block of `child` is computed in cache and then copied, so the layer is written once.
    /// `poll` is polled before each block (KeyboardInterruptException, the child layer part written).
    /// Not for concurrent calls: block tables are built on first use.
    void step(int k, const Complex* column, const Complex* parent, Complex* child, bool descending, bool scale,
              InterruptSignalHandler::Poll poll = {}) const;

    /// Layers 0 to n in one buffer of layer_size(n) entries (resized when its size differs, otherwise its
    /// contents are overwritten): layer 0 is `start`, layer k lies in the last layer_size(k) entries, and step k
    /// adds the photon whose matrix column is columns[k m .. k m + m - 1]. The last step scales when `scale`.
    /// Memory: the buffer alone; O(m x all layers) multiply-adds. Each step polls `poll` block by block.
    void propagate(const Complex* columns, Complex start, std::vector<Complex>& buffer, bool descending, bool scale,
                   InterruptSignalHandler::Poll poll = {}) const;

private:
    struct Shape;
    struct Walk;

    /// N(k, a): the states of k photons over the modes a .. m-1 (0 for k < 0).
    std::size_t count(int k, int a) const noexcept {
        return k < 0 ? 0 : counts_[static_cast<std::size_t>(k) * (m_ + 1) + static_cast<std::size_t>(a)];
    }
    const Shape& _shape(int a, int photons) const;
    void _pull(Walk& walk, int a, int photons, std::size_t child, std::size_t parent, int sources,
               double factorial) const;
    void _leaf(Walk& walk, std::size_t child, std::size_t entries, int sources) const;
    void _scale(Walk& walk, std::size_t child) const;

    int m_;
    int n_;
    std::vector<std::size_t> counts_;                     // N(k, a) at k * (m + 1) + a, k = 0..n, a = 0..m
    mutable std::vector<std::unique_ptr<Shape>> shapes_;  // block tables by photons * m + first mode
};

}  // namespace Backend
