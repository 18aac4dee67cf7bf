#include "circuit/circuit_optimizer.hpp"

#include <nlopt.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <thread>

#include "runtime/interrupt.hpp"
#include "runtime/launch.hpp"

namespace Circuit {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The NLopt object of one descent, destroyed on every way out.
using NloptHandle = std::unique_ptr<nlopt_opt_s, decltype(&nlopt_destroy)>;

// What NLopt hands back to the objective during one descent: the descent's own problem, the NLopt
// object (to force a stop), the first error the objective met, rethrown once NLopt has returned, the poll
// of the call's run, and whether the objective saw the run stopped. A forced stop does not always end NLopt's run with
// NLOPT_FORCED_STOP (L-BFGS may report a failure of its line search instead), so the descent keeps the
// fact itself.
struct Descent {
    std::unique_ptr<ACircuitOptimizationProblem> problem;
    nlopt_opt opt = nullptr;
    std::exception_ptr error;
    InterruptSignalHandler::Poll poll;
    bool interrupted = false;
};

bool isConverged(nlopt_result code) noexcept {
    return code == NLOPT_SUCCESS || code == NLOPT_STOPVAL_REACHED || code == NLOPT_FTOL_REACHED ||
           code == NLOPT_XTOL_REACHED;
}

bool isInterruption(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const KeyboardInterruptException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The fitness and, when `grad` is not null, its gradient at the n values of x; may throw.
double evaluate(Descent& descent, unsigned int n, const double* x, double* grad) {
    if (!x) throw CircuitOptimizerIncompatibility("Bad inputs");
    const std::vector<double> values(x, x + n);
    const Matrix circuit_unitary = descent.problem->generateCircuit(values)->unitary();
    if (grad) {
        descent.problem->setVariableParameterValues(values);
        const std::vector<double> gradient = descent.problem->computeGradient(circuit_unitary);
        std::copy_n(gradient.begin(), std::min<std::size_t>(gradient.size(), n), grad);
    }
    return descent.problem->computeFitness(circuit_unitary);
}

}  // namespace

void CircuitOptimizer::Result::reset() {
    std::lock_guard lock(mutex_);
    fitness_ = 1.0;
    parameters_.clear();
    trial_ = 0;
}

void CircuitOptimizer::Result::setIfBetter(double fitness, const std::vector<double>& parameters,
                                           unsigned int trial) {
    std::lock_guard lock(mutex_);
    // A converged descent is always kept while nothing is recorded, so a best circuit always exists
    // after a call that converged, even at fitness 1. Descents from different points often end at one
    // minimum with the same fitness to the last bit: the earlier launched one is kept, whichever ended first.
    if (fitness < fitness_ || (fitness == fitness_ && trial < trial_) || parameters_.empty()) {
        fitness_ = fitness;
        parameters_ = parameters;
        trial_ = trial;
    }
}

double CircuitOptimizer::Result::getFitness() const {
    std::lock_guard lock(mutex_);
    return fitness_;
}

std::vector<double> CircuitOptimizer::Result::getParameters() const {
    std::lock_guard lock(mutex_);
    return parameters_;
}

CircuitOptimizer::CircuitOptimizer(std::unique_ptr<ACircuitOptimizationProblem> problem, unsigned long seed)
    : problem_(std::move(problem)), generator_(static_cast<std::uint32_t>(seed)) {
    result_.reset();
}

double CircuitOptimizer::objectiveFunction(unsigned int n, const double* x, double* grad, void* data) noexcept {
    auto* descent = static_cast<Descent*>(data);
    if (!descent) return kInfinity;  // nothing to report to, nothing to stop: NLopt never does this
    try {
        if (descent->poll.stopped()) {
            descent->interrupted = true;
            nlopt_force_stop(descent->opt);
            return kInfinity;  // an interrupted descent never looks like a fit
        }
        return evaluate(*descent, n, x, grad);
    } catch (...) {
        // No exception may cross NLopt's C frames: keep it and stop the run.
        if (!descent->error) descent->error = std::current_exception();
        nlopt_force_stop(descent->opt);
        return kInfinity;
    }
}

void CircuitOptimizer::gradient_descent(std::atomic<unsigned int>& converged, std::vector<double> start,
                                        InterruptSignalHandler::Poll poll, unsigned int trial) {
    // NLopt would read a point of no variables through a null pointer: such a descent is not run.
    if (start.empty()) return;
    const auto n = static_cast<unsigned int>(start.size());
    Descent descent{problem_->clone(), nullptr, nullptr, poll, false};
    NloptHandle opt(nlopt_create(NLOPT_LD_LBFGS, n), &nlopt_destroy);
    if (!opt) throw std::bad_alloc();
    descent.opt = opt.get();
    nlopt_set_min_objective(opt.get(), &CircuitOptimizer::objectiveFunction, &descent);
    nlopt_set_lower_bounds1(opt.get(), -kInfinity);
    nlopt_set_upper_bounds1(opt.get(), kInfinity);
    nlopt_set_xtol_rel(opt.get(), 1e-16);
    nlopt_set_ftol_rel(opt.get(), 1e-16);
    nlopt_set_stopval(opt.get(), threshold_);
    nlopt_set_maxeval(opt.get(), static_cast<int>(std::min<unsigned int>(max_eval_per_trial_, INT32_MAX)));
    nlopt_set_maxtime(opt.get(), max_time_per_trial_);
    nlopt_set_param(opt.get(), "tolg", 1e-16);  // L-BFGS reads no such parameter today; kept for when it does

    double minimum = 1.0;
    const nlopt_result code = nlopt_optimize(opt.get(), start.data(), &minimum);
    opt.reset();
    if (descent.error) std::rethrow_exception(descent.error);
    // An interrupted descent records nothing, whatever code NLopt ended it with.
    if (descent.interrupted || code == NLOPT_FORCED_STOP)
        throw KeyboardInterruptException("Process interrupted by user.");
    if (isConverged(code)) {
        result_.setIfBetter(minimum, start, trial);
        ++converged;
    }
}

void CircuitOptimizer::_refuseDegenerateProblem() const {
    if (problem_->isDegenerate())
        throw CircuitOptimizerIncompatibility("Circuit optimizer: every mode is declared empty");
}

bool CircuitOptimizer::_conclude(const std::atomic<unsigned int>& converged, InterruptSignalHandler::Poll poll) const {
    // A run stopped during the call ends it as interrupted, also when every descent had ended before it
    // looked again: a Ctrl-C never ends as "No trial converged.".
    poll();
    if (converged.load() == 0) throw CircuitOptimizerIncompatibility("Circuit optimizer: No trial converged.");
    return threshold_ > result_.getFitness();
}

bool CircuitOptimizer::optimize(unsigned int max_trials) {
    snapshot_ = config;
    const auto poll = InterruptSignalHandler::Poll::on_this_thread();
    const unsigned int thread_count = effective_thread_count(snapshot_);
    result_.reset();
    _refuseDegenerateProblem();

    // Declared before the slots: a slot's share joins its task when destroyed, and the task refers to it.
    std::atomic<unsigned int> converged{0};
    const std::size_t slot_count = std::min(max_trials, thread_count);
    std::vector<std::optional<Share>> slots(slot_count);
    std::vector<std::exception_ptr> errors(slot_count);
    bool launching = true;
    bool interrupted = false;

    // Takes the outcome of a finished (or, at the end, any) trial; launching stops at its first error.
    auto collect = [&](std::size_t slot) {
        if (!slots[slot]) return;
        try {
            slots[slot]->get();
        } catch (...) {
            if (!errors[slot]) errors[slot] = std::current_exception();
            if (isInterruption(errors[slot])) interrupted = true;
            launching = false;
        }
        slots[slot].reset();
    };
    auto launch = [&](std::size_t slot, unsigned int trial) {
        const unsigned long seed = generator_();
        try {
            slots[slot].emplace([this, &converged, seed, poll, trial] {
                gradient_descent(converged, generateRandomGuess(seed), poll, trial);
            });
        } catch (...) {
            if (!errors[slot]) errors[slot] = std::current_exception();
            launching = false;
        }
    };

    unsigned int remaining = max_trials;
    while (launching && remaining > 0) {
        for (std::size_t slot = 0; slot < slot_count; ++slot) {
            // A trial whose thread could not start runs here, on the calling thread, when collected.
            if (slots[slot] && !slots[slot]->ended_by(Share::Clock::now())) continue;
            collect(slot);
            // A trial that ended since the last check may have reached the threshold: no trial starts after
            // that, so which trials run depends on their results, not on when the polling saw them end (with
            // one thread and a seed, every run then repeats the same trials).
            if (threshold_ > result_.getFitness()) launching = false;
            // Nor after a Ctrl-C: a new trial would only stop at its first evaluation, and launching every
            // remaining one would hold the caller for as long as that takes.
            if (poll.stopped()) launching = false;
            if (!launching || remaining == 0) continue;
            launch(slot, max_trials - remaining);  // trials are numbered in launch order, from 0
            --remaining;
        }
        if (!launching || threshold_ > result_.getFitness()) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    // The running trials stop at their next evaluation once the run is stopped; every one is waited for.
    for (std::size_t slot = 0; slot < slot_count; ++slot) collect(slot);
    // An interruption (a trial stopped by it, or a stop after the last trial had looked) outranks the other
    // errors of the trials: the user asked to stop.
    if (interrupted || poll.stopped())
        throw KeyboardInterruptException("Process interrupted by user.");
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    return _conclude(converged, poll);
}

bool CircuitOptimizer::optimize(std::vector<double> first_guess) {
    if (!first_guess.empty() && first_guess.size() != problem_->getVariableCount())
        throw std::runtime_error("First guess size does not match the number of parameters");
    result_.reset();
    _refuseDegenerateProblem();
    std::atomic<unsigned int> converged{0};
    const auto poll = InterruptSignalHandler::Poll::on_this_thread();
    gradient_descent(converged, std::move(first_guess), poll);
    return _conclude(converged, poll);
}

std::shared_ptr<CompositeCircuit> CircuitOptimizer::generateBestCircuit() const {
    // The values go into a copy of the problem, whose template is its own: the problem keeps its variables.
    const auto scratch = problem_->clone();
    return std::make_shared<CompositeCircuit>(*scratch->generateCircuit(result_.getParameters()));
}

std::vector<double> CircuitOptimizer::generateRandomGuess(unsigned long seed) const {
    std::mt19937 generator(static_cast<std::uint32_t>(seed));
    std::uniform_real_distribution<double> angle(0.0, 2.0 * std::numbers::pi);
    std::vector<double> guess(problem_->getVariableCount());
    for (double& value : guess) value = angle(generator);
    return guess;
}

}  // namespace Circuit
