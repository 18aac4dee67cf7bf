#pragma once

// Multi-start gradient descent of a circuit template's variables towards a target (NLopt L-BFGS).

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "circuit/circuit_optimization_problem.hpp"
#include "circuit/circuit_optimizer_incompatibility.hpp"
#include "runtime/config.hpp"
#include "runtime/interrupt.hpp"

namespace Circuit {

/// Fits the variables of an optimization problem by L-BFGS descents ("trials"), either one from a given
/// point on the calling thread or several from random points on up to `config.compute_max_thread_count`
/// threads at once, and keeps the best fitness found. Trial seeds come from a generator of its own,
/// seeded at construction, so a run is reproducible for a seed and a thread count.
class CircuitOptimizer {
public:
    /// The best fitness recorded by the descents of the latest call, and the values that gave it.
    class Result {
    public:
        /// Fitness 1.0 and no parameters.
        void reset();
        /// Records both when `fitness` is below the recorded one, or equal to it and `trial` (the descent's
        /// number in launch order) is lower than the recorded descent's, or when nothing is recorded yet. So
        /// the record does not depend on the order in which descents on several threads end.
        void setIfBetter(double fitness, const std::vector<double>& parameters, unsigned int trial = 0);
        double getFitness() const;
        /// A copy of the recorded values (empty after a reset).
        std::vector<double> getParameters() const;

    private:
        double fitness_ = 1.0;
        std::vector<double> parameters_;
        unsigned int trial_ = 0;
        mutable std::mutex mutex_;
    };

    /// Owns `problem`; threshold 1e-6, 600 s and 200000 evaluations per trial; trial seeds from a
    /// std::mt19937 seeded with the low 32 bits of `seed`. Nothing is validated here.
    CircuitOptimizer(std::unique_ptr<ACircuitOptimizationProblem> problem, unsigned long seed);

    /// Runs up to `max_trials` descents from random points, at most min(max_trials, thread count) at once,
    /// and stops launching once one went below the threshold, a trial failed, or the calling thread's run was
    /// stopped. The points come from the optimizer's generator, which every call advances: a second call starts
    /// from other points than the first. Of equal fitnesses the earliest launched trial's is kept, whichever
    /// ended first. Returns whether the best fitness is below the threshold. Throws KeyboardInterruptException
    /// "Process interrupted by user." when the run was stopped during the call (the running trials stop at their
    /// next evaluation and are waited for), else rethrows the first error of a trial (in slot order) once
    /// every started trial ended; CircuitOptimizerIncompatibility "Circuit optimizer: every mode is declared
    /// empty" for a degenerate problem and "Circuit optimizer: No trial converged." when no descent converged.
    bool optimize(unsigned int max_trials);
    /// One descent from `first_guess` on the calling thread; an empty guess runs no descent. Throws
    /// std::runtime_error "First guess size does not match the number of parameters" for a non-empty
    /// guess of another length, and the errors of the other overload (a stopped run ends it as interrupted).
    bool optimize(std::vector<double> first_guess);

    /// A new circuit: a copy of the template with the best values (the problem's own template keeps its
    /// variables, so the optimizer can run again).
    std::shared_ptr<CompositeCircuit> generateBestCircuit() const;
    /// The problem's variable count of values uniform in [0, 2 pi), from a std::mt19937 seeded with the
    /// low 32 bits of `seed`: the same seed always gives the same point.
    std::vector<double> generateRandomGuess(unsigned long seed) const;
    /// One L-BFGS descent from `start`; a converged one (NLopt success, stop value, f or x tolerance) is
    /// recorded in the result as descent number `trial` and counted in `converged`. Throws
    /// KeyboardInterruptException "Process interrupted by user." when `poll`'s run was stopped (recording
    /// nothing), and any error of the problem.
    void gradient_descent(std::atomic<unsigned int>& converged, std::vector<double> start,
                          InterruptSignalHandler::Poll poll = {}, unsigned int trial = 0);
    /// NLopt's objective: the fitness at x, the gradient into `grad` when it is not null. Never throws: an
    /// error is kept in the descent (`data`) and the run is stopped; a stopped run of the descent's poll stops
    /// it and gives +infinity.
    static double objectiveFunction(unsigned int n, const double* x, double* grad, void* data) noexcept;

    void setThreshold(double threshold) noexcept { threshold_ = threshold; }
    void setMaxTimePerTrial(double seconds) noexcept { max_time_per_trial_ = seconds; }
    void setMaxEvalPerTrial(unsigned int evaluations) noexcept { max_eval_per_trial_ = evaluations; }
    double threshold() const noexcept { return threshold_; }
    const Result& result() const noexcept { return result_; }

private:
    // Throws when the problem admits no fit.
    void _refuseDegenerateProblem() const;
    // Throws "Process interrupted by user." when `poll`'s run was stopped, "No trial converged." when
    // `converged` is 0, else tells whether the threshold was reached.
    bool _conclude(const std::atomic<unsigned int>& converged, InterruptSignalHandler::Poll poll) const;

    double threshold_ = 1e-6;
    double max_time_per_trial_ = 600.0;
    unsigned int max_eval_per_trial_ = 200000;
    std::unique_ptr<ACircuitOptimizationProblem> problem_;
    Config snapshot_{};
    std::mt19937 generator_;
    Result result_;
};

}  // namespace Circuit
