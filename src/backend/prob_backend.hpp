#pragma once

#include <complex>
#include <optional>
#include <vector>

#include "backend/matrix.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_mask.hpp"
#include "states/fock_state.hpp"

namespace Backend {

/// An exact (strong) simulation back-end: for a transfer matrix over m modes and an input state of n
/// photons, every n-photon output state (optionally only those a mask accepts), their amplitudes and
/// probabilities. Results are computed on first use and kept until a setter invalidates them; one object
/// is used by one thread at a time.
class IProbBackend {
public:
    virtual ~IProbBackend() = default;

    /// Keeps the matrix (taken over) and drops what was computed with the previous one.
    virtual void setUnitary(Matrix unitary) = 0;
    /// The input of the next computation; results computed for another input are dropped.
    virtual void setInputState(const FockState& input_state) = 0;
    /// Restricts the outputs to the states the mask accepts with `FsMask::match(state, true)`; an empty
    /// optional removes the restriction.
    virtual void setMask(std::optional<FsMask> mask) = 0;
    /// The output states in natural order: the order of the amplitude and probability vectors.
    virtual std::vector<FockState> getFockSpace() = 0;
    /// The amplitude vector kept inside the back-end, valid until the next setter call.
    virtual const std::vector<std::complex<double>>& getAmplitudes() = 0;
    /// One probability per output state, in `getFockSpace` order.
    virtual std::vector<double> computeProbabilities() = 0;
    /// Every output state with its probability, zero probabilities included.
    virtual FockSpaceFunction computeProbabilityDistribution() = 0;
    /// The mode count of the output states for the current matrix (0 before any): its row count, which is
    /// also the column count in the back-ends that take square matrices only.
    virtual int outputModeCount() const noexcept = 0;
};

}  // namespace Backend
