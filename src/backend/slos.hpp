#pragma once

#include <complex>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "backend/prob_backend.hpp"
#include "runtime/interrupt.hpp"
#include "spaces/fs_array.hpp"
#include "spaces/fs_map.hpp"

namespace Backend {

/// Path sums of the last layer, per input state.
using SLOSAmplitudeCache = std::unordered_map<FockState, std::vector<std::complex<double>>>;

/// Layer-by-layer exact back-end over square matrices: builds the (masked) output arrays of 1 .. n photons
/// linked by successor maps, then adds the input photons one at a time (largest remaining input mode count
/// first), one packed-table pass per photon: O(m x states of all layers) complex multiply-adds.
/// `getAmplitudes` returns the path sums c_s; the amplitude of s is c_s x sqrt(prodnfact(s) / prodnfact(in)).
/// Under an interruptible computation (`InterruptSignalHandler::armed_on_this_thread`) the operations that
/// build layers, compute path sums or list outputs poll its run as they go: KeyboardInterruptException
/// "Process interrupted by user.", with no partial layer or path sum kept.
class SLOS : public IProbBackend {
public:
    SLOS() = default;
    /// `unitary` is the m x m matrix row after row; std::runtime_error "Matrix/input state sizes mismatch"
    /// when it does not hold m x m values.
    SLOS(const std::vector<std::complex<double>>& unitary, unsigned int m);

    /// Keeps a flat copy of a square matrix (std::runtime_error "Matrix/input state sizes mismatch"
    /// otherwise, nothing changed; nor when the copy cannot be allocated) and drops every cached layer and
    /// amplitude.
    void setUnitary(Matrix unitary) override;
    /// Stores the state and drops every cached layer and amplitude, also for the state already held.
    void setInputState(const FockState& input_state) override;
    /// Stores the mask; drops the caches only when it differs from the current one.
    void setMask(std::optional<FsMask> mask) override;
    /// The output states of the input's photon count, in natural order; computes no amplitude.
    std::vector<FockState> getFockSpace() override;
    /// The path sums of the output states (before the factorial normalisation). std::runtime_error
    /// "Matrix/input state sizes mismatch" when the input holds more modes than the matrix.
    const std::vector<std::complex<double>>& getAmplitudes() override;
    std::vector<double> computeProbabilities() override;
    FockSpaceFunction computeProbabilityDistribution() override;
    /// The square matrix's size.
    int outputModeCount() const noexcept override { return static_cast<int>(m); }
    /// Refuses a request that memory cannot hold, after the size check of a computation (for any result but the
    /// states): "SLOS layers of ..." when the missing output arrays and successor maps, or the path sums' layers,
    /// cannot be held, "SLOS {result} of ..." when the result and what the caller adds per output cannot be held
    /// beside them. Under a mask, when the bound of the unmasked layers does not fit, the masked layers are
    /// counted first.
    void requireFits(Result result, double caller_bytes_per_output) override;
    /// The matrix, the input state and the mask.
    std::unique_ptr<Settings> saveSettings() const override;
    /// Puts them back and drops every cached layer and amplitude.
    void restoreSettings(const Settings& settings) override;

    /// Builds the missing output arrays and successor maps up to the input's photon count.
    void compilation();
    /// `compilation`, then the path sums of the input when not cached; true when they were computed.
    bool compile();
    /// The cached path sum of `out` for the input `in` (times sqrt(prodnfact(out) / prodnfact(in)) when
    /// `normalize`); 0 for different photon counts; std::out_of_range when nothing is cached for `in`.
    std::complex<double> probampli_be(const FockState& in, const FockState& out, std::optional<unsigned long long> idx,
                                      bool normalize);
    /// |path sum|^2 x prodnfact(out) / prodnfact(in).
    double prob_be(const FockState& in, const FockState& out, std::optional<unsigned long long> idx);

private:
    using Poll = InterruptSignalHandler::Poll;
    struct SavedSettings;

    void _reset();
    /// The peak bytes of building the missing layers and maps (`build`), of the path sums (`sums`, with the
    /// layers built), and what both leave (`kept`), for the layer counts of `mask` (the unmasked bound when
    /// `bound`); the output count in `outputs`.
    struct LayerBytes {
        double build = 0, sums = 0, kept = 0, outputs = 0;
    };
    LayerBytes _layer_bytes(bool bound, bool path_sums) const;
    void _check_sizes() const;
    void _compilation(Poll poll);
    bool _compile(Poll poll);
    void _build_layers(int n, Poll poll);
    std::vector<double> _probabilities(Poll poll);

    std::vector<std::complex<double>> unitary;
    FockState input_state;
    SLOSAmplitudeCache amplitudes;
    std::map<int, FsArray> layers;
    std::vector<FsMap> maps;
    std::vector<unsigned long> layer_counts{1};
    unsigned int m = 0;
    std::optional<FsMask> mask;
};

/// One node of the tree of photon additions: the path sums of its layer, and a child per input mode whose
/// photon it adds next. For a single input state the tree is a chain of n + 1 nodes.
class SLOSPathComputer {
public:
    SLOSPathComputer(int depth, const std::optional<FockState>& input, const std::vector<unsigned long>& layer_counts,
                     unsigned int m, const std::optional<std::vector<int>>& remaining, SLOSAmplitudeCache& cache);

    /// Creates the child that adds a photon of the input mode with the largest remaining count (lowest on ties).
    void decompose();
    /// Fills this node's layer from `parent` through the photon of input mode `col`, caches it at a leaf,
    /// then runs the children. The parent layer is released as soon as it has been used. The layer steps
    /// poll `poll` block by block.
    void compute(const std::vector<std::complex<double>>& U, const std::vector<FsMap>& maps,
                 std::optional<std::vector<std::complex<double>>> parent, std::optional<unsigned int> col,
                 InterruptSignalHandler::Poll poll = {});

private:
    int depth;
    std::vector<std::complex<double>> amplitudes;
    std::optional<std::vector<int>> remaining;
    std::unordered_map<unsigned int, std::unique_ptr<SLOSPathComputer>> children;
    const std::vector<unsigned long>* layer_counts;
    unsigned int m;
    bool leaf = false;
    std::optional<FockState> input_state;
    SLOSAmplitudeCache* cache;
};

/// p[i] *= prodnfact(fsa[i]) for every entry of p, in place; std::out_of_range "index too large" at the first
/// entry past the array's states (the earlier entries are already scaled).
void allProbabilitiesNormalizeOutput(Eigen::Ref<Eigen::VectorXd> p, const FsArray& fsa);

}  // namespace Backend
