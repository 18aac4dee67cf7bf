#include "backend/clifford_runner.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>

#include "backend/dense_storage.hpp"
#include "backend/permanents/sub_permanents.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/rng.hpp"

namespace Backend {

FockState modesToFockState(const int* first, const int* last, int m) {
    const auto count = static_cast<std::size_t>(last - first);
    CodeBuffer::check_size(count);
    CodeBuffer code(count);
    unsigned char* bytes = code.data();
    for (std::size_t photon = 0; photon < count; ++photon) bytes[photon] = static_cast<unsigned char>(first[photon]);
    std::sort(bytes, bytes + count);
    return FockState(m, std::move(code));
}

template <class P>
void Clifford2017CPU<P>::AllocatedResources::set_n(int n) {
    const auto photons = static_cast<std::size_t>(n);
    chosen_modes.resize(photons);
    for (int rows = static_cast<int>(work_matrices.size()) + 2; rows <= n; ++rows)
        work_matrices.emplace_back(rows, rows - 1);
    reshape(minor_permanents, n, 1);
    row_permutation.resize(photons);
    for (int row = 0; row < n; ++row) row_permutation[static_cast<std::size_t>(row)] = row;
}

template <class P>
void Clifford2017CPU<P>::AllocatedResources::set_m(int m) {
    reshape(mode_weights, m, 1);
    draw_weights.resize(static_cast<std::size_t>(m));
}

template <class P>
void Clifford2017CPU<P>::set_m(int m) {
    m_ = m;
    resources_.set_m(m);
}

template <class P>
void Clifford2017CPU<P>::set_n(int n) {
    n_ = n;
    resources_.set_n(n);
}

template <class P>
void Clifford2017CPU<P>::setPreparedMatrix(const Matrix& prepared) {
    set_m(static_cast<int>(prepared.cols()));
    set_n(static_cast<int>(prepared.rows()));
    reshape(A_, prepared.rows(), prepared.cols());  // keeps the storage when the shape is unchanged
    A_ = prepared.template cast<Scalar>();
    reshape(resources_.permuted, A_.rows(), A_.cols());
}

template <class P>
void Clifford2017CPU<P>::setUnitaryMatrix(const Matrix& unitary, const FockState& input) {
    const int m = input.m();
    if (unitary.rows() < m || unitary.cols() < m) throw std::runtime_error("Matrix/input state sizes mismatch");
    set_m(m);
    set_n(input.n());
    reshape(A_, n_, m_);
    const unsigned char* code = input.code().data();
    for (int photon = 0; photon < n_; ++photon)
        for (int k = 0; k < m_; ++k) A_(photon, k) = static_cast<Scalar>(unitary(k, code[photon]));
    reshape(resources_.permuted, A_.rows(), A_.cols());
}

template <class P>
void Clifford2017CPU<P>::_shuffleRows() {
    auto& permutation = resources_.row_permutation;
    for (int k = 0; k + 1 < n_; ++k) {
        std::uniform_int_distribution<int> offset(0, n_ - 1 - k);
        const int j = offset(RNG::rng);
        if (j != 0) std::swap(permutation[static_cast<std::size_t>(k)], permutation[static_cast<std::size_t>(k + j)]);
    }
    for (int row = 0; row < n_; ++row)
        resources_.permuted.row(permutation[static_cast<std::size_t>(row)]) = A_.row(row);
    A_.swap(resources_.permuted);  // swaps the storage pointers: no copy back, no allocation
}

template <class P>
int Clifford2017CPU<P>::_drawMode(const Scalar* weights) {
    auto& squared = resources_.draw_weights;
    for (int k = 0; k < m_; ++k) squared[static_cast<std::size_t>(k)] = static_cast<double>(std::norm(weights[k]));
    // The draw of std::discrete_distribution, step for step (the same normalisation, partial sums and uniform
    // number, so the same modes), in the runner's own buffer: the distribution allocates two arrays at each draw,
    // and a thread whose allocator has no arena of its own (under an address-space limit) maps and unmaps a
    // page for each of them.
    if (m_ < 2) return 0;
    const double sum = std::accumulate(squared.begin(), squared.end(), 0.0);
    for (double& weight : squared) weight = weight / sum;
    std::partial_sum(squared.begin(), squared.end(), squared.begin());
    squared.back() = 1.0;
    const double p = std::generate_canonical<double, std::numeric_limits<double>::digits>(RNG::rng);
    return static_cast<int>(std::lower_bound(squared.begin(), squared.end(), p) - squared.begin());
}

template <class P>
FockState Clifford2017CPU<P>::sample(InterruptSignalHandler::Poll poll) {
    if (n_ == 0) return FockState(m_);  // callers hand no vacuum to a runner; answer it without drawing
    _shuffleRows();
    auto& chosen = resources_.chosen_modes;
    chosen[0] = _drawMode(A_.data());  // row 0 of the row-major A
    Scalar* minors = resources_.minor_permanents.data();
    for (int i = 2; i <= n_; ++i) {
        ScalarMatrix& work = resources_.get_slice(i);
        for (int row = 0; row < i; ++row)
            for (int column = 0; column + 1 < i; ++column)
                work(row, column) = A_(row, chosen[static_cast<std::size_t>(column)]);
        computeMinorPermanents<Scalar>(work.data(), static_cast<unsigned int>(i - 1), minors, poll);
        // w_k = sum_r A[r][k] per(W without row r): the i x i permanent with column k of A appended.
        resources_.mode_weights.noalias() = A_.topRows(i).transpose() * resources_.minor_permanents.head(i);
        chosen[static_cast<std::size_t>(i - 1)] = _drawMode(resources_.mode_weights.data());
    }
    return modesToFockState(chosen.data(), chosen.data() + n_, m_);
}

template <class P>
void Clifford2017CPU<P>::generateSamplesLoop(std::atomic<unsigned int>& remaining, std::list<FockState>& samples,
                                             std::atomic<unsigned int>& stored, InterruptSignalHandler::Poll poll) {
    for (unsigned int claimed = remaining.load(); claim_sample(remaining, claimed, poll);) {
        ICliffordRunner& runner = *this;
        samples.push_back(runner.sample(poll));
        stored.fetch_add(1);
        claimed = remaining.load();
    }
}

template class Clifford2017CPU<SinglePrecision>;
template class Clifford2017CPU<DoublePrecision>;

}  // namespace Backend
