#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/interrupt.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_weight_map.hpp"
#include "states/fock_state.hpp"

namespace simulators::details {

/// The output sums of the strong simulator's recombination, one layer per photon count. A layer of at most
/// `dense_limit` states is a dense vector indexed by the state's position in natural order, so that adding
/// a merged output costs m look-ups and additions, with no state built or hashed; larger layers are hash
/// maps. Lives for one computation.
class MergedOutputs {
public:
    /// States per layer up to which a layer is dense: 16 MiB of sums.
    static constexpr std::uint64_t dense_limit = std::uint64_t(1) << 21;

    /// Sums over `m` modes for outputs of at most `max_n` photons (more photons go to hash maps).
    MergedOutputs(int m, int max_n);

    /// For every entry (s, w) of `partial` and every output (t, q) that `for_each_output(visit)` visits as
    /// `visit(t, q)`, adds w q at the mode-wise sum of s and t when w q >= `cut`; returns the sum of what it
    /// added. O(|partial| x outputs x m). Polls `poll` every `Poll::kStride` products or so.
    template <typename ForEachOutput>
    double add_products(const FockSpaceFunction& partial, double cut, const ForEachOutput& for_each_output,
                        const InterruptSignalHandler::Poll& poll = {});

    /// The sums as a function, one entry per state reached; leaves this empty. Polls `poll` as it walks.
    FockSpaceFunction take(InterruptSignalHandler::Poll poll = {});

private:
    /// Photons in the modes i..m-1 of `code` (`n` bytes), for i = 1..m-1, into `out`.
    void _suffix_counts(const unsigned char* code, int n, std::uint32_t* out) const noexcept;
    /// Flattens `partial`: its codes, weights and, for the dense sums, each entry's table offsets.
    void _flatten(const FockSpaceFunction& partial);
    /// The dense sums of the layer of `n` photons, allocated on first use. Inline: called once per product.
    double* _dense(int n) {
        std::vector<double>& layer = dense_[static_cast<std::size_t>(n)];
        if (layer.empty()) [[unlikely]]
            _allocate_layer(n);
        return layer.data();
    }
    /// Allocates the dense sums of the layer of `n` photons, all 0.
    void _allocate_layer(int n);
    /// Adds `value` at the state whose code is `code` and `output` merged (a layer kept as a hash map).
    void _add_sparse(const unsigned char* code, int code_n, const FockState& output, double value);

    int m_;
    int max_dense_n_;  // layers of at most this many photons are dense (-1: none)
    // position(v) = sum over i = 1..m-1 of steps_[(i - 1) * row_ + v[i]], v[i] the photons in modes i..m-1:
    // the number of states of the layer before the state in natural order.
    std::size_t row_;
    std::vector<std::uint64_t> steps_;
    std::vector<std::uint64_t> layer_sizes_;
    std::vector<std::vector<double>> dense_;
    std::vector<FsWeightMap> sparse_;
    // The partial entries being merged: codes back to back (entry i at offsets_[i]..offsets_[i + 1]), weights,
    // and m - 1 table offsets per entry ((i - 1) * row_ + its own photons in modes i..m-1).
    std::vector<unsigned char> codes_;
    std::vector<std::uint32_t> offsets_;
    std::vector<double> weights_;
    std::vector<std::uint32_t> bases_;
    std::vector<std::uint32_t> output_counts_;
};

template <typename ForEachOutput>
double MergedOutputs::add_products(const FockSpaceFunction& partial, double cut,
                                   const ForEachOutput& for_each_output,
                                   const InterruptSignalHandler::Poll& poll) {
    if (partial.size() == 0) return 0.0;
    _flatten(partial);
    const std::size_t entries = weights_.size();
    const std::size_t terms = m_ > 0 ? static_cast<std::size_t>(m_ - 1) : 0;
    double added = 0.0;
    std::size_t since_poll = 0;
    for_each_output([&](const FockState& output, double probability) {
        since_poll += entries;
        if (since_poll >= InterruptSignalHandler::Poll::kStride) {
            poll();
            since_poll = 0;
        }
        const int output_n = output.n();
        _suffix_counts(output.code().data(), output_n, output_counts_.data());
        const std::uint32_t* output_counts = output_counts_.data();
        for (std::size_t entry = 0; entry < entries; ++entry) {
            const double product = weights_[entry] * probability;
            if (product < cut) continue;
            const int n = static_cast<int>(offsets_[entry + 1] - offsets_[entry]) + output_n;
            if (n <= max_dense_n_) {
                const std::uint32_t* bases = bases_.data() + entry * terms;
                std::uint64_t position = 0;
                for (std::size_t i = 0; i < terms; ++i) position += steps_[bases[i] + output_counts[i]];
                _dense(n)[position] += product;
            } else {
                _add_sparse(codes_.data() + offsets_[entry], n - output_n, output, product);
            }
            added += product;
        }
    });
    return added;
}

}  // namespace simulators::details
