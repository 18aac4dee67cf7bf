#pragma once

#include <complex>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/prob_backend.hpp"
#include "backend/run_settings.hpp"
#include "detector/detector.hpp"
#include "postselect/post_select.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/progress.hpp"
#include "source/source.hpp"
#include "spaces/fs_distribution.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_mask.hpp"
#include "spaces/state_vector_distribution.hpp"
#include "states/fock_state.hpp"

/// One input of the road without superpositions: its probability, its groups of mutually
/// indistinguishable photons (one plain state over all modes per group) and its total photon count.
struct DecomposedNoisyFockState {
    double probability;
    std::vector<FockState> components;
    int n;
};

/// Exact output distributions of an input mixture, or of a photon source plugged on an expected input,
/// through one exact back-end, with detector models, heralds, post-selection and a minimum detected-photon
/// filter; each computation leaves its physical performance (the probability that the detectors see enough
/// photons) and its logical performance (the probability that such a state passes heralds and
/// post-selection) readable. Every distinct group of photons is simulated once per computation.
/// A computation works on a copy of the configuration taken when it starts, so changing the simulator
/// from inside its progress callback affects the next computation only. The back-end is shared: what the
/// callback sets on it (matrix, input state, mask, a computation of its own) is set aside while the
/// computation goes on with the back-end's settings it started with, in place again for the callback's
/// later calls, and left on the back-end when the computation ends (`Backend::RunSettings`). One thread at
/// a time.
/// Under an interruptible computation (`InterruptSignalHandler::armed_on_this_thread`) a computation polls
/// its run at every progress report and all along its passes over inputs and output states, down to
/// the final conversion, and ends with KeyboardInterruptException "Process interrupted by user." soon
/// after a Ctrl-C; a progress callback's stop stays "Cancel requested.".
class StrongSimulator {
public:
    using Heralds = std::map<unsigned char, unsigned char>;
    using Detectors = std::vector<std::unique_ptr<Detector::ADetector>>;

    /// All settings at their defaults; the back-end is shared with its other users. A null back-end
    /// throws std::invalid_argument "StrongSimulator needs a back-end".
    explicit StrongSimulator(std::shared_ptr<Backend::IProbBackend> backend);

    /// Minimum number of detected photons outside the heralds.
    int min_photons_filter = 0;
    /// Input (and superposition part) probabilities at or below the largest one times this are dropped; a
    /// source's inputs at or below the largest input of its distribution times this are skipped. A
    /// computation refuses NaN (std::invalid_argument "rel_precision must be a number, not NaN") and the
    /// infinities ("rel_precision must be finite, not inf", "... not -inf"); from 1 on it leaves out every
    /// input on both roads (`_check_precision_keeps_an_input`).
    double rel_precision = 1e-6;
    /// When true, herald mismatches count against the logical performance only.
    bool differentiate_perf = false;
    /// When false, the herald modes are removed from the returned states.
    bool keep_heralds = true;
    /// Result cache of the road without superpositions: `VectorCache` when true, `MapCache` when false.
    bool use_vector_cache = false;
    /// Condition every returned state must fulfil.
    PostSelect postselect;
    /// Progress reports and cancellation ("Cancel requested.").
    ProgressCallback progress{nullptr};

    double get_physical_perf() const noexcept { return physical_perf; }
    double get_logical_perf() const noexcept { return logical_perf; }
    /// Replaces the detectors (one per mode, or none for perfect detection) and recomputes the kind summary.
    void set_detectors(Detectors detectors);
    const Detectors& get_detectors() const noexcept { return detectors; }
    /// 0 all perfect (or none), 1 all threshold, 3 any general detector, 2 any other mixture.
    int get_detector_kind() const noexcept { return detector_kind; }
    /// Copies the heralds (mode -> expected detected count) and their photon total.
    void set_heralds(const Heralds& heralds);
    const Heralds& get_heralds() const noexcept { return heralds; }
    int get_herald_photons() const noexcept { return herald_photons; }
    const std::shared_ptr<Backend::IProbBackend>& get_backend() const noexcept { return backend; }

    /// The detected, heralded and post-selected output distribution of `input` (trimmed at 1e-16, normalised).
    /// std::invalid_argument "Received empty state vector", "Probability of {} is not a number" / "... is
    /// negative" / "... is infinite" (as `StateVectorDistribution::sample`), "State length ({}) and detector
    /// count ({}) do not match", "Got an annotated fock state, which can't be simulated", "Cannot simulate an
    /// herald expecting more than 32 detected photons"; std::out_of_range "invalid mode" for a herald beyond the
    /// output modes; an empty input with detectors set is refused as of -1 modes, an ExplainedInvalidArgument whose
    /// reason says it is empty; std::runtime_error "Unable to normalize an empty distribution" when nothing is left: an
    /// ExplainedRuntimeError whose reason names the cause (an empty input without detectors, an input below the
    /// photon filter, heralds and post-selection that keep nothing, a `rel_precision` of 1 or more);
    /// KeyboardInterruptException "Cancel requested." at a progress report after a stop request, and
    /// "Process interrupted by user." after a Ctrl-C in an interruptible computation.
    FockSpaceDistribution compute(const StateVectorDistribution& input);
    /// The same for the inputs that `source` delivers for `expected_input`, walked event by event.
    FockSpaceDistribution compute(const Source& source, const FockState& expected_input);

    // The steps of a computation, public for their tests. They read and write this object's fields.

    /// Refuses, in its first pass, an input probability that the distribution's `sample` refuses (NaN, negative,
    /// infinite: `Probability::check`). Drops inputs below the minimum photon count (their mass leaves
    /// `physical_perf`), splits superpositions by photon and tag count, drops what lies at or below `threshold`,
    /// which it sets. Not renormalised.
    /// Every vector of the result has norm 1: a one-component input becomes its basic state, amplitude 1.
    StateVectorDistribution preprocessSvd(const StateVectorDistribution& input);
    /// Road for preprocessed inputs of one component each: decomposition into groups, then the cache road.
    FockSpaceFunction computeNoSuperposition(const StateVectorDistribution& input);
    /// The two-stage cache road over decomposed inputs with `Cache` (`simulators::details::VectorCache` or
    /// `MapCache`); sets `logical_perf` to the mass that passed the output masks. Normalised. Inputs that
    /// share their largest group are merged with that group's outputs once, after their other groups.
    template <typename Cache>
    FockSpaceFunction computeNoSuperposition(const std::vector<DecomposedNoisyFockState>& inputs);
    /// One plain input alone: one masked back-end distribution, normalised.
    FockSpaceFunction computeSingleFockState(const FockState& state, int n, double probability);
    /// The source's distinct inputs (`SourceInputWalk`) with at least the minimum photon count, streamed into
    /// the cache road; sets `physical_perf` from the source's laws. Inputs at or below the largest input of the
    /// source's distribution (every fresh tag naming its emitter) times `rel_precision` are skipped, so that
    /// every input the road through that distribution keeps is kept; a `rel_precision` of 1 or more keeps none,
    /// as there. Their outputs are merged as those of an input distribution without superpositions are
    /// (`threshold` ends at 1e-16, whose tenth is the merges' cut).
    FockSpaceFunction computeNoSuperposition(const Source& source, const FockState& expected_input);
    /// Road for inputs holding superpositions: back-end amplitudes of every distinct group, merged per
    /// component and summed with the component amplitudes before squaring. Normalised.
    FockSpaceFunction computeGeneric(const StateVectorDistribution& input);

    /// Decides whether the back-end gets an output mask and which herald modes it leaves free or bounds below.
    void init_use_mask(bool all_detectors_perfect);
    /// The selection count of a component of `k` photons in an input of `n`: k + herald photons, or n
    /// when masking and that reaches n.
    int compute_selection_n(int n, int k) const noexcept;
    /// The back-end mask for selection count `n` (0: the state's photon count) over the back-end's output
    /// modes, empty when not masking.
    /// std::invalid_argument "Cannot simulate an herald expecting more than 32 detected photons".
    std::optional<FsMask> make_mask(int n, const FockState& state) const;

    /// Whether every herald sees a photon exactly when it expects some (threshold detection).
    bool heralds_compatible_threshold(const FockState& state) const;
    /// The detected distribution of `f` through the detectors; multiplies `physical_perf` by the detected mass
    /// that reaches the minimum count.
    FockSpaceFunction simulate_detectors(const FockSpaceFunction& f);
    /// Whether the counts meet every herald and the post-selection.
    bool accept_state(const std::vector<int>& counts) const;
    /// Writes the counts of the non-herald modes, in mode order, over the first entries of `out`, which must
    /// hold at least that many (std::out_of_range otherwise).
    void remove_heralds(const std::vector<int>& counts, std::vector<int>& out) const;
    /// The accepted states of `f`, normalised, herald modes removed unless kept; multiplies `logical_perf` by
    /// the accepted mass.
    FockSpaceFunction postselect_distribution(const FockSpaceFunction& f);

    /// Probability threshold of the current (last) computation.
    double threshold = 0.0;
    /// Herald modes left free in the output mask, and those whose expected count is a lower bound there.
    std::vector<int> free_herald_modes;
    std::vector<int> at_least_modes;
    /// Whether the back-end is given an output mask.
    bool use_mask = false;

private:
    struct RunCopy {};
    /// The configuration of `other` (detectors cloned, progress copied) for one computation on it.
    StrongSimulator(const StrongSimulator& other, RunCopy);
    /// Runs `road` on a copy of the configuration and takes its results back, also when it fails.
    template <typename Road>
    FockSpaceDistribution _run(Road&& road);
    void _take_run_state(StrongSimulator&& run);

    /// Refuses an empty input: with detectors set as an ExplainedInvalidArgument "State length (-1) and detector
    /// count ({}) do not match", else as an ExplainedRuntimeError "Unable to normalize an empty distribution" with
    /// logical performance 0; the reason of either is "the input distribution is empty".
    [[noreturn]] void _refuse_empty_input();
    /// ExplainedRuntimeError "Unable to normalize an empty distribution", its reason "rel_precision {} is 1 or
    /// more, which leaves out every input", logical performance 0, when `rel_precision` >= 1 and an input passed
    /// the photon filter (with a probability above 1e-16, for an input distribution); nothing otherwise.
    void _check_precision_keeps_an_input(bool an_input_passes_the_filter);
    /// Refuses heralds and post-selected modes at or beyond `mode_count` (the output modes) before any work.
    void _check_modes(int mode_count) const;
    /// Steps shared by both request roads after the back-end work: rate, detectors, post-selection, result.
    FockSpaceDistribution _finish(FockSpaceFunction f);
    /// Why a result holds no weight above 1e-16: no input reached the photon filter, or the heralds and the
    /// post-selection kept no output state, or none is above that zero.
    std::string _empty_result_reason() const;
    /// Whether an input of the run reached the photon filter (with a probability above 1e-16).
    bool an_input_passes_the_filter = true;
    /// Opens the progress range of the back-end work: [0, 0.9] with detectors to simulate, else [0, 1].
    ProgressCallback::SubTaskScopeGuard _backend_progress_range();
    /// One progress report, after a poll of the computation's run: a Ctrl-C ends the computation as an interruption
    /// wherever it is noticed, never as a cancellation. True when the run's back-end settings were put back after
    /// the callback (`Backend::RunSettings`): the caller sets its mask again before its next input.
    bool _report(double progress_value, const std::string& message);

    std::shared_ptr<Backend::IProbBackend> backend;
    Detectors detectors;
    int detector_kind = 0;
    double physical_perf = 1.0;
    double logical_perf = 1.0;
    Heralds heralds;
    int herald_photons = 0;
    /// The stop-flag poll of the running computation: live only on the copy that runs under an interruptible
    /// computation; the steps called on their own (tests) never poll.
    InterruptSignalHandler::Poll poll;
    /// The back-end's settings of the running computation and those of its progress callback, kept apart: set
    /// only on the copy that runs, when a callback is set, whose callback it then wraps.
    std::optional<Backend::RunSettings> backend_settings;
};
