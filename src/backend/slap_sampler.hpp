#pragma once

#include <complex>
#include <functional>
#include <vector>

#include "backend/matrix.hpp"
#include "states/fock_state.hpp"

namespace Backend {

/// The walk of the SLAP sampler over ordered photon placements: the children of a node are its m extensions
/// by one photon in mode 0 .. m - 1, so every ordering of an output's photons is a path. It enters only nodes
/// that hold samples (read from the sampler's per-depth counts) and never builds a node below degree n - 1.
class WalkerSampler {
public:
    /// Stands on the node with one photon in mode 0; keeps a reference to `counts` (n x m, entry [r][j]:
    /// samples at the node of degree r + 1 on the current branch whose last photon went to mode j).
    WalkerSampler(int m, int n, const std::vector<int>& counts);

    void computeNextNode() noexcept;
    bool complete() const noexcept { return degree == 0; }
    /// True when the current node holds no samples (it is visited, never entered).
    bool flag() const noexcept { return degree >= 1 && _samplesHere() == 0; }
    /// Degree n - 1 with samples: the children are complete outputs.
    bool isOnLeaf() const noexcept { return degree == n - 1 && (degree < 1 || _samplesHere() != 0); }
    int getMode() const noexcept { return path[static_cast<std::size_t>(degree - 1)]; }
    int getDegree() const noexcept { return degree; }
    const std::vector<int>& getState() const noexcept { return state; }
    /// Always 0: the sampler computes the output indices itself.
    int getResultIndex() const noexcept { return 0; }

private:
    int _samplesHere() const noexcept {
        return counts[static_cast<std::size_t>(degree - 1) * static_cast<std::size_t>(m) +
                      static_cast<std::size_t>(path[static_cast<std::size_t>(degree - 1)])];
    }

    int m;
    int n;
    std::vector<int> path;  // the output mode of each placed photon, in placement order
    int mode = 0;           // the next mode to try below the current node
    int degree = 1;
    std::vector<int> state;  // photons per mode
    const std::vector<int>& counts;
};

/// Draws output samples of a unitary acting on an input Fock state as a histogram over the output states in
/// natural order. All samples start at the root of the tree of partial outputs and travel down as counts:
/// at each node they split uniformly among the unassigned input photons, then among the output modes in
/// proportion to squared partial permanents (the SLAP coefficients), by binomial draws above m samples and
/// one discrete draw per sample below. The work grows with the nodes that hold samples, not with the number
/// of samples; memory is m 2^n counts and 2^n coefficients. Draws use the calling thread's `RNG::rng`.
class SLAPSampler {
public:
    SLAPSampler() = default;

    /// std::runtime_error "Matrix is not unitary" for a matrix that is not square or fails the test at
    /// `config.unitary_check_precision`, leaving the sampler unchanged; otherwise stores the matrix and takes
    /// m from its column count.
    void setUnitary(Matrix u);
    /// Stores the input state.
    void setInputState(FockState input);
    /// `count` samples of `input`: entry i of the result counts those that fell on the output state of
    /// natural-order index i (C(m + n - 1, n) entries summing to `count`). std::runtime_error "Matrix/input
    /// state sizes mismatch" for an input of more modes than the matrix, std::out_of_range "invalid mode"
    /// for fewer, std::invalid_argument "Number of samples must be non-negative" for a negative count. Before
    /// anything is drawn, a run whose counts, coefficients and pending samples cannot be held beside what
    /// `caller_bytes` (given the number of outputs) says the caller adds to convert them, is refused:
    /// Memory::TooLarge (MemoryError in Python) "SLAPSampler counts of {n} photons over {m} modes hold up to
    /// {outputs} states, about {B} bytes, more than the {R} bytes of memory can hold".
    const std::vector<int>& generateSamples(const FockState& input, int count,
                                            const std::function<double(double)>& caller_bytes = {});
    /// Moves the samples waiting at the current node (k photons unassigned, last photon in `mode`) to its
    /// children, with the node's coefficients and r = repeatColumns(unitary, input).
    void dispatchSamples(int k, int mode, std::vector<std::complex<double>>& coefficients, const Matrix& r);

private:
    template <typename Update>
    void _sample(const Matrix& r);

    int m = 0;
    int n = 0;
    Matrix unitary;
    FockState input_state;
    int sample_count = 0;
    std::vector<int> results;
    std::vector<int> pending_counts;  // [j][S]: samples waiting for the child in mode j, unassigned photons S
    std::vector<int> walker_counts;   // [r][j]: samples at the node of degree r + 1 whose last photon is in j
    std::vector<double> weights;      // per-mode weights of the split in progress
    std::vector<int> arrivals;        // per-mode share of the split in progress
};

/// Splits `samples` over the modes in proportion to `weights` (overwritten): one discrete draw per sample up
/// to weights.size() samples, else one binomial draw per mode but the last, each with probability
/// w_i / (w_i + ... + w_last) computed from tail sums, so no sample reaches a mode of zero weight and every
/// probability lies in [0, 1]. A zero or non-finite total spreads the samples evenly. `arrivals` (one entry
/// per mode) receives the shares, which sum to `samples`.
void splitSamplesOverModes(int samples, std::vector<double>& weights, std::vector<int>& arrivals);

}  // namespace Backend
