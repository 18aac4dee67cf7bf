#include "simulators/strong_simulator_outputs.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace simulators::details {

MergedOutputs::MergedOutputs(int m, int max_n) : m_(m), max_dense_n_(-1), row_(0) {
    if (m <= 0) return;
    // Layer sizes C(m + n - 1, n) grow with n: the dense layers are those up to the first one too large.
    layer_sizes_.push_back(1);
    for (int n = 1; n <= max_n; ++n) {
        const std::uint64_t previous = layer_sizes_.back();
        if (static_cast<double>(previous) * (m + n - 1) / n > static_cast<double>(dense_limit)) break;
        layer_sizes_.push_back(previous * static_cast<std::uint64_t>(m + n - 1) / static_cast<std::uint64_t>(n));
    }
    max_dense_n_ = static_cast<int>(layer_sizes_.size()) - 1;
    dense_.resize(layer_sizes_.size());
    // counts(i, k) = C(k + m - i, k) states of at most k photons over the modes i..m-1; a state whose modes
    // i..m-1 hold v photons is preceded, for its mode i - 1, by counts(i, v - 1) states (0 for v = 0).
    row_ = static_cast<std::size_t>(max_dense_n_) + 1;
    steps_.assign(static_cast<std::size_t>(m - 1) * row_, 0);
    for (int i = m - 1; i >= 1; --i)
        for (int v = 1; v <= max_dense_n_; ++v) {
            const std::uint64_t below = i + 1 <= m - 1 ? steps_[static_cast<std::size_t>(i) * row_ + v] : 1;
            const std::uint64_t fewer = v >= 2 ? steps_[static_cast<std::size_t>(i - 1) * row_ + v - 1] : 0;
            steps_[static_cast<std::size_t>(i - 1) * row_ + v] = below + fewer;
        }
}

void MergedOutputs::_suffix_counts(const unsigned char* code, int n, std::uint32_t* out) const noexcept {
    // Photons in the modes i..m-1: n minus those in the modes below i (the code is ascending).
    int below = 0;
    for (int i = 1; i < m_; ++i) {
        while (below < n && code[below] < i) ++below;
        out[i - 1] = static_cast<std::uint32_t>(n - below);
    }
}

void MergedOutputs::_flatten(const FockSpaceFunction& partial) {
    const std::size_t terms = m_ > 0 ? static_cast<std::size_t>(m_ - 1) : 0;
    codes_.clear();
    offsets_.assign(1, 0);
    weights_.clear();
    bases_.resize(partial.size() * terms);
    output_counts_.resize(terms);
    offsets_.reserve(partial.size() + 1);
    weights_.reserve(partial.size());
    std::uint32_t* bases = bases_.data();
    for (const auto& [state, weight] : partial) {
        codes_.insert(codes_.end(), state.code().begin(), state.code().end());
        offsets_.push_back(static_cast<std::uint32_t>(codes_.size()));
        weights_.push_back(weight);
        _suffix_counts(state.code().data(), state.n(), bases);
        for (std::size_t i = 0; i < terms; ++i) bases[i] += static_cast<std::uint32_t>(i * row_);
        bases += terms;
    }
}

void MergedOutputs::_allocate_layer(int n) {
    dense_[static_cast<std::size_t>(n)].assign(layer_sizes_[static_cast<std::size_t>(n)], 0.0);
}

void MergedOutputs::_add_sparse(const unsigned char* code, int code_n, const FockState& output, double value) {
    const int n = code_n + output.n();
    if (sparse_.size() <= static_cast<std::size_t>(n)) sparse_.resize(static_cast<std::size_t>(n) + 1);
    CodeBuffer merged(static_cast<std::size_t>(n));
    std::merge(code, code + code_n, output.code().begin(), output.code().end(), merged.data());
    sparse_[static_cast<std::size_t>(n)][FockState(m_, std::move(merged))] += value;
}

FockSpaceFunction MergedOutputs::take(InterruptSignalHandler::Poll poll) {
    std::vector<std::size_t> reached(dense_.size(), 0);
    std::size_t total = 0;
    for (std::size_t n = 0; n < dense_.size(); ++n) {
        const std::vector<double>& layer = dense_[n];
        poll.for_each_index(layer.size(), [&](std::size_t position) { reached[n] += layer[position] != 0; });
        total += reached[n];
    }
    for (const auto& layer : sparse_) total += layer.size();
    FockSpaceFunction result;
    result.reserve(total);
    for (std::size_t n = 0; n < dense_.size(); ++n) {
        if (reached[n] == 0) continue;
        // The walk in natural order stops at the last state reached.
        const std::vector<double>& layer = dense_[n];
        FockState state(m_, static_cast<int>(n));
        for (std::size_t position = 0, left = reached[n]; left > 0; ++position) {
            poll.every(position);
            if (const double sum = layer[position]; sum != 0) {
                result[state] += sum;
                --left;
            }
            state.increment();
        }
    }
    for (auto& layer : sparse_)
        for (auto& [state, sum] : layer) result[state] += sum;
    dense_.assign(dense_.size(), {});
    sparse_.clear();
    return result;
}

}  // namespace simulators::details
