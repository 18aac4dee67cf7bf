#pragma once

#include <complex>
#include <cstdint>
#include <memory>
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
    /// A copy of the settings that decide a back-end's results (matrix, input state, output filter, and what
    /// a back-end adds to them), as `saveSettings` takes it and `restoreSettings` puts it back.
    class Settings {
    public:
        virtual ~Settings() = default;
    };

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

    /// Grows at every successful call of a setter that can change the results (matrix, input state, mask or
    /// output filter, feed-forward list, `restoreSettings`), whether or not the value differs, and at no other
    /// call. Read before and after code that may use the back-end, it tells whether that code changed it.
    virtual std::uint64_t settingsVersion() const noexcept { return settings_version_; }
    /// A copy of the current settings; null from a back-end that keeps none (the default).
    virtual std::unique_ptr<Settings> saveSettings() const { return nullptr; }
    /// The results a caller asks a back-end for, as `requireFits` counts them.
    enum class Result { Amplitudes, Probabilities, Distribution, States };

    /// Refuses, before anything is computed, a request for `result` that memory cannot hold: the computation of
    /// the amplitudes when none are held, then the result built from them, with `caller_bytes_per_output` more
    /// per output state for what the caller makes of it (a Python list, say). Memory::TooLarge (a std::bad_alloc,
    /// MemoryError in Python) names the back-end, the photon and mode counts, the output states and the bytes.
    /// May compile what counting the outputs needs. The result methods make the same check with no caller bytes;
    /// the default checks nothing.
    virtual void requireFits(Result result, double caller_bytes_per_output) {
        static_cast<void>(result);
        static_cast<void>(caller_bytes_per_output);
    }
    /// Puts back settings that `saveSettings` of this object returned, dropping what was computed with others,
    /// without the setters' checks (the settings passed them when they were set). std::bad_cast for settings
    /// of another kind of back-end; the default does nothing.
    virtual void restoreSettings(const Settings& settings) { static_cast<void>(settings); }

protected:
    /// Counts one change of the settings in `settingsVersion`; each setter calls it once it has succeeded.
    void _settingsChanged() noexcept { ++settings_version_; }

private:
    std::uint64_t settings_version_ = 0;
};

}  // namespace Backend
