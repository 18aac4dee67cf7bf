#pragma once

// Per-thread engines of the Clifford & Clifford (2017) sampler: each runner owns its copy of the
// prepared matrix and every work buffer, and draws one output state at a time with the chain rule.

#include <Eigen/Core>
#include <atomic>
#include <complex>
#include <list>
#include <vector>

#include "backend/matrix.hpp"
#include "runtime/interrupt.hpp"
#include "states/fock_state.hpp"

namespace Backend {

/// Claims one sample from `remaining` by a compare-and-swap from r to r - 1, `claimed` holding the value last
/// read (and, after a failed swap, the current one): false, claiming nothing, once none is left or `poll`'s run is
/// stopped.
inline bool claim_sample(std::atomic<unsigned int>& remaining, unsigned int& claimed,
                         InterruptSignalHandler::Poll poll) noexcept {
    do {
        if (claimed == 0 || poll.stopped()) return false;
    } while (!remaining.compare_exchange_weak(claimed, claimed - 1));
    return true;
}

/// Precision tags of `Clifford2017CPU`: the scalar of all its arithmetic.
struct SinglePrecision {
    using Scalar = std::complex<float>;
};
struct DoublePrecision {
    using Scalar = std::complex<double>;
};

/// One sampling engine, used by one thread at a time.
class ICliffordRunner {
public:
    virtual ~ICliffordRunner() = default;

    /// Draws one output state with the calling thread's `RNG::rng`; needs an input of at least one photon.
    /// Throws KeyboardInterruptException "Process interrupted by user." when `poll`'s run is seen stopped
    /// inside a permanent computation (samples of three photons or more).
    virtual FockState sample(InterruptSignalHandler::Poll poll) = 0;
    /// One output state, never stopped.
    FockState sample() { return sample(InterruptSignalHandler::Poll{}); }

    /// Claims samples from `remaining` (one compare-and-swap from r to r - 1 each) until it is 0 or `poll`'s
    /// run is stopped, appending each drawn state to `samples` and then incrementing `stored`, so that another
    /// thread can read how many states `samples` holds without touching the list. An exception from
    /// `sample()` ends the loop; its claimed sample is not drawn.
    virtual void generateSamplesLoop(std::atomic<unsigned int>& remaining, std::list<FockState>& samples,
                                     std::atomic<unsigned int>& stored, InterruptSignalHandler::Poll poll = {}) = 0;

    /// Prepares the runner for `input` through `unitary` (entry (k, i): mode i to mode k). Throws
    /// std::runtime_error "Matrix/input state sizes mismatch" when the unitary has fewer than m rows or columns.
    virtual void setUnitaryMatrix(const Matrix& unitary, const FockState& input) = 0;

    /// Prepares the runner from a ready n x m prepared matrix: row a is the column of the unitary for the
    /// input mode of photon a, photons in ascending mode order.
    virtual void setPreparedMatrix(const Matrix& prepared) = 0;
};

/// The state of `m` modes whose photons sit in the modes [first, last), in any order. Throws
/// std::runtime_error "CodeBuffer limited to 0x1FF" for 8192 photons or more. O(n log n).
FockState modesToFockState(const int* first, const int* last, int m);

/// The CPU runner in precision P (`SinglePrecision` or `DoublePrecision`). A sample of n photons over m
/// modes costs about sum_{i=2..n} i 2^(i-2) complex operations for the sub-permanents plus O(m n^2) for the
/// mode weights; all buffers are sized at preparation, so a sample allocates only its draw tables and,
/// beyond 8 photons, the result's photon code.
template <class P>
class Clifford2017CPU final : public ICliffordRunner {
public:
    using Scalar = typename P::Scalar;
    using ScalarMatrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using ScalarVector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;

    /// An unprepared runner: no matrix, n = m = 0.
    Clifford2017CPU() = default;

    using ICliffordRunner::sample;
    FockState sample(InterruptSignalHandler::Poll poll) override;
    void generateSamplesLoop(std::atomic<unsigned int>& remaining, std::list<FockState>& samples,
                             std::atomic<unsigned int>& stored, InterruptSignalHandler::Poll poll = {}) override;
    void setUnitaryMatrix(const Matrix& unitary, const FockState& input) override;
    void setPreparedMatrix(const Matrix& prepared) override;

    /// Sets the mode count and sizes the mode weights.
    void set_m(int m);
    /// Sets the photon count and sizes every per-photon buffer (the row permutation restarts at identity).
    void set_n(int n);

private:
    /// Work buffers, sized by `set_n` / `set_m` and reused by every sample.
    struct AllocatedResources {
        std::vector<int> chosen_modes;            // output mode of each photon of the current sample
        std::vector<ScalarMatrix> work_matrices;  // entry i - 2: i x (i - 1), the chosen columns of A's first i rows
        ScalarVector minor_permanents;            // n entries; the first i hold photon i's row-deleted permanents
        ScalarVector mode_weights;                // m amplitudes of the next photon's output modes
        std::vector<int> row_permutation;         // n entries, shuffled before every sample
        std::vector<double> draw_weights;         // m squared magnitudes of the current draw
        ScalarMatrix permuted;                    // n x m target of the row permutation, swapped with A

        void set_n(int n);
        void set_m(int m);
        /// The work matrix of photon i (i >= 2).
        ScalarMatrix& get_slice(int i) { return work_matrices[static_cast<std::size_t>(i - 2)]; }
    };

    /// Shuffles the row permutation (forward Fisher-Yates on `RNG::rng`) and moves row r of A to row perm[r].
    void _shuffleRows();
    /// Draws a mode with probability |weights[k]|^2 / sum |weights|^2, as `std::discrete_distribution` draws it,
    /// without allocating.
    int _drawMode(const Scalar* weights);

    AllocatedResources resources_;
    ScalarMatrix A_;
    int m_ = 0;
    int n_ = 0;
};

extern template class Clifford2017CPU<SinglePrecision>;
extern template class Clifford2017CPU<DoublePrecision>;

}  // namespace Backend
