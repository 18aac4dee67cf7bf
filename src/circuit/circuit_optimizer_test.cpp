#include "circuit/circuit_optimizer.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <random>
#include <stdexcept>

#include "circuit/circuit_optimization_fidelity.hpp"
#include "circuit/optimizer_test_support.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/interrupt_test_support.hpp"

namespace {

using Circuit::CircuitOptimizationFidelity;
using Circuit::CircuitOptimizer;
using Circuit::CompositeCircuit;
using optimizer_test::reachableTarget;
using optimizer_test::ThreadCount;

CircuitOptimizer optimizerFor(const Matrix& target, const std::shared_ptr<CompositeCircuit>& circuit,
                              unsigned long seed, const std::vector<int>& empty_modes = {}) {
    return CircuitOptimizer(std::make_unique<CircuitOptimizationFidelity>(target, circuit, empty_modes), seed);
}

std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// Clones of this problem count themselves while they live (so a test sees whether every descent, which
// owns one clone, has ended), and the clone made for trial number `failing_trial` throws when evaluated
// (std::logic_error "trial failed", or KeyboardInterruptException when `failing_by_interruption`). The
// clone of trial number `interrupting_trial` raises the stop flag during its first evaluation, as a
// Ctrl-C arriving then would, and finishes that evaluation. Clones made once the flag was up or a trial
// had failed are counted apart (a trial starts by making its clone).
class CountingFidelity final : public CircuitOptimizationFidelity {
public:
    struct Shared {
        std::atomic<int> clones_made{0};
        std::atomic<int> clones_alive{0};
        std::atomic<int> most_alive{0};
        int failing_trial = -1;
        bool failing_by_interruption = false;
        int interrupting_trial = -1;
        std::atomic<bool> failed{false};
        std::atomic<bool> ctrl_c{false};
        std::atomic<int> clones_after_flag{0};
        std::atomic<int> clones_after_failure{0};
    };

    CountingFidelity(const Matrix& target, const std::shared_ptr<CompositeCircuit>& circuit,
                     std::shared_ptr<Shared> shared)
        : CircuitOptimizationFidelity(target, circuit, {}), shared_(std::move(shared)) {}
    CountingFidelity(const CountingFidelity& other)
        : CircuitOptimizationFidelity(other), shared_(other.shared_), trial_(shared_->clones_made++) {
        if (shared_->ctrl_c.load()) ++shared_->clones_after_flag;
        if (shared_->failed.load()) ++shared_->clones_after_failure;
        const int alive = ++shared_->clones_alive;
        int most = shared_->most_alive.load();
        while (alive > most && !shared_->most_alive.compare_exchange_weak(most, alive)) {
        }
    }
    ~CountingFidelity() override {
        if (trial_ >= 0) --shared_->clones_alive;
    }
    std::unique_ptr<Circuit::ACircuitOptimizationProblem> clone() const override {
        return std::make_unique<CountingFidelity>(*this);
    }
    double computeFitness(const Matrix& circuit_unitary) const override {
        if (trial_ == shared_->failing_trial) {
            shared_->failed = true;
            if (shared_->failing_by_interruption) throw KeyboardInterruptException("Process interrupted by user.");
            throw std::logic_error("trial failed");
        }
        if (trial_ == shared_->interrupting_trial) {
            shared_->ctrl_c = true;
            InterruptSignalHandler::count_sigint();
        }
        return CircuitOptimizationFidelity::computeFitness(circuit_unitary);
    }

private:
    std::shared_ptr<Shared> shared_;
    int trial_ = -1;
};

TEST(CircuitOptimizer, FitsReachableTargetsOfRectangularTemplates) {
    ThreadCount threads(4);
    for (unsigned m : {2u, 3u, 4u}) {
        const auto circuit = optimizer_test::rectangularTemplate(m);
        const Matrix target = reachableTarget(circuit, m);
        auto optimizer = optimizerFor(target, circuit, 11);
        EXPECT_TRUE(optimizer.optimize(8u)) << m;
        EXPECT_LT(optimizer.result().getFitness(), 1e-6);
        // Confirmed from the returned circuit alone, with the overlap computed here.
        const auto best = optimizer.generateBestCircuit();
        EXPECT_EQ(best->variableCount(), 0u);
        EXPECT_EQ(best->name(), "");
        const double infidelity = optimizer_test::infidelity(target, best->unitary());
        EXPECT_LT(infidelity, 1e-6) << m;
        EXPECT_NEAR(infidelity, optimizer.result().getFitness(), 1e-12);
    }
}

TEST(CircuitOptimizer, EmptyModesRelaxTheFit) {
    // A reachable target on the used modes only: the last column is free.
    const auto circuit = optimizer_test::rectangularTemplate(3);
    Matrix target = reachableTarget(circuit, 5);
    target.col(2) = clifford_test::random_unitary(3, 2).col(0);
    auto optimizer = optimizerFor(target, circuit, 3, {2});
    EXPECT_TRUE(optimizer.optimize(8u));
    EXPECT_LT(optimizer_test::infidelity(target, optimizer.generateBestCircuit()->unitary(), {2}), 1e-6);
}

TEST(CircuitOptimizer, UnreachableTargetReportsFailure) {
    // A single phase shifter cannot mix the modes of a Haar-random unitary.
    auto circuit = std::make_shared<CompositeCircuit>(2, "");
    circuit->add(0, optimizer_test::variablePhaseShifter());
    const Matrix target = clifford_test::random_unitary(2, 17);
    auto optimizer = optimizerFor(target, circuit, 2);
    EXPECT_FALSE(optimizer.optimize(3u));
    const double fitness = optimizer.result().getFitness();
    EXPECT_GT(fitness, 1e-3);
    EXPECT_NEAR(optimizer_test::infidelity(target, optimizer.generateBestCircuit()->unitary()), fitness, 1e-12);
}

TEST(CircuitOptimizer, NoTrialConverged) {
    const auto circuit = optimizer_test::rectangularTemplate(3);
    const Matrix target = reachableTarget(circuit, 1);
    auto optimizer = optimizerFor(target, circuit, 1);
    const std::string none = "Circuit optimizer: No trial converged.";
    EXPECT_EQ(messageOf([&] { optimizer.optimize(0u); }), none);
    EXPECT_EQ(messageOf([&] { optimizer.optimize(std::vector<double>{}); }), none);
    // A descent stopped by its evaluation limit is not converged, however good its point.
    optimizer.setMaxEvalPerTrial(1);
    EXPECT_EQ(messageOf([&] { optimizer.optimize(2u); }), none);
    EXPECT_EQ(optimizer.result().getFitness(), 1.0);
    EXPECT_TRUE(optimizer.result().getParameters().empty());
}

TEST(CircuitOptimizer, FirstGuess) {
    const auto circuit = optimizer_test::rectangularTemplate(2);
    auto copy = std::make_shared<CompositeCircuit>(*circuit);
    const std::vector<double> optimum{0.3, 1.2, 2.0, 0.5};
    copy->setAllVariableValues(optimum);
    auto optimizer = optimizerFor(copy->unitary(), circuit, 1);
    EXPECT_TRUE(optimizer.optimize(optimum));
    EXPECT_LT(optimizer.result().getFitness(), 1e-6);
    EXPECT_EQ(messageOf([&] {
                  optimizer.optimize(std::vector<double>{0, 0, 0, 0, 0});
              }),
              "First guess size does not match the number of parameters");
}

TEST(CircuitOptimizer, RandomGuessIsReproducibleAndInRange) {
    const auto circuit = optimizer_test::rectangularTemplate(3);
    auto optimizer = optimizerFor(Matrix::Identity(3, 3), circuit, 1);
    const auto guess = optimizer.generateRandomGuess(42);
    EXPECT_EQ(guess.size(), 9u);
    EXPECT_EQ(guess, optimizer.generateRandomGuess(42));
    EXPECT_NE(guess, optimizer.generateRandomGuess(43));
    for (double value : guess) {
        EXPECT_GE(value, 0.0);
        EXPECT_LT(value, 2 * std::numbers::pi);
    }
    auto fixed = std::make_shared<CompositeCircuit>(2, "");
    EXPECT_TRUE(optimizerFor(Matrix::Identity(2, 2), fixed, 1).generateRandomGuess(1).empty());
}

TEST(CircuitOptimizer, OneThreadAndASeedRunTheTrialsOfTheSeed) {
    // With one thread and one trial, the trial descends from the random point of the first output of
    // std::mt19937(seed): the same descent run from that point as a first guess ends at the same point.
    ThreadCount threads(1);
    const auto circuit = optimizer_test::rectangularTemplate(3);
    const Matrix target = clifford_test::random_unitary(3, 77);
    const unsigned long seed = 1234;
    auto optimizer = optimizerFor(target, circuit, seed);
    optimizer.optimize(1u);
    auto reference = optimizerFor(target, circuit, 0);
    reference.optimize(reference.generateRandomGuess(std::mt19937(seed)()));
    EXPECT_EQ(optimizer.result().getParameters(), reference.result().getParameters());
    EXPECT_EQ(optimizer.result().getFitness(), reference.result().getFitness());

    // Three trials run one after another give the same result on every run.
    auto first = optimizerFor(target, circuit, seed);
    auto second = optimizerFor(target, circuit, seed);
    first.optimize(3u);
    second.optimize(3u);
    EXPECT_EQ(first.result().getParameters(), second.result().getParameters());
}

TEST(CircuitOptimizer, NoTrialStartsAfterAFinishedTrialReachedTheThreshold) {
    // One thread: the first trial reaches the threshold and ends while the caller polls; the launching
    // stops there, whenever the polling notices it (a trial started after it would change the best result
    // from run to run).
    ThreadCount threads(1);
    const auto circuit = optimizer_test::rectangularTemplate(3);
    const Matrix target = reachableTarget(circuit, 3);
    for (int run = 0; run < 5; ++run) {
        auto shared = std::make_shared<CountingFidelity::Shared>();
        CircuitOptimizer optimizer(std::make_unique<CountingFidelity>(target, circuit, shared), 21);
        optimizer.setThreshold(1e-6);
        EXPECT_TRUE(optimizer.optimize(3u)) << run;
        EXPECT_EQ(shared->clones_made.load(), 1) << run;
    }
}

TEST(CircuitOptimizer, RunsExactlyTheTrialsAskedForAndAgainOnASecondCall) {
    ThreadCount threads(2);
    auto shared = std::make_shared<CountingFidelity::Shared>();
    // Unreachable, so no trial stops the launching early.
    auto wide = std::make_shared<CompositeCircuit>(2, "");
    wide->add(0, optimizer_test::variablePhaseShifter());
    CircuitOptimizer optimizer(std::make_unique<CountingFidelity>(clifford_test::random_unitary(2, 3), wide, shared),
                               5);
    optimizer.optimize(5u);
    EXPECT_EQ(shared->clones_made.load(), 5);
    EXPECT_LE(shared->most_alive.load(), 2);  // one clone per running descent, two slots
    // The template is not consumed by the best circuit: a second call works the same.
    optimizer.generateBestCircuit();
    const int made = shared->clones_made.load();
    EXPECT_NO_THROW(optimizer.optimize(5u));
    EXPECT_EQ(shared->clones_made.load() - made, 5);
    EXPECT_EQ(shared->clones_alive.load(), 0);
}

TEST(CircuitOptimizer, ATrialErrorReachesTheCallerOnceEveryTrialEnded) {
    ThreadCount threads(3);
    const auto circuit = optimizer_test::rectangularTemplate(4);
    for (int failing_trial : {0, 2, 5}) {
        auto shared = std::make_shared<CountingFidelity::Shared>();
        shared->failing_trial = failing_trial;
        CircuitOptimizer optimizer(
            std::make_unique<CountingFidelity>(clifford_test::random_unitary(4, 8), circuit, shared), 9);
        optimizer.setThreshold(-1.0);  // no trial stops the launching by reaching it
        EXPECT_EQ(messageOf([&] { optimizer.optimize(8u); }), "trial failed") << failing_trial;
        EXPECT_EQ(shared->clones_alive.load(), 0) << failing_trial;
        // Launching stopped at the error: fewer trials than asked for when the failure came early.
        EXPECT_LE(shared->clones_made.load(), 8);
    }
}

TEST(CircuitOptimizer, AStoppedRunStartsNoTrialAndInterruptsTheCall) {
    ThreadCount threads(2);
    auto shared = std::make_shared<CountingFidelity::Shared>();
    const auto circuit = optimizer_test::rectangularTemplate(3);
    CircuitOptimizer optimizer(std::make_unique<CountingFidelity>(reachableTarget(circuit, 4), circuit, shared), 1);
    std::string message, no_trial, single, empty_guess;
    interrupt_test::run_after_ctrl_c([&] {
        message = messageOf([&] { optimizer.optimize(4u); });
        no_trial = messageOf([&] { optimizer.optimize(0u); });
        single = messageOf([&] { optimizer.optimize(std::vector<double>(9, 0.5)); });
        empty_guess = messageOf([&] { optimizer.optimize(std::vector<double>{}); });
    });
    // Never "No trial converged.", even where no descent ran.
    for (const auto& text : {message, no_trial, single, empty_guess}) EXPECT_EQ(text, "Process interrupted by user.");
    // No trial started; the one descent from a guess stopped at its first evaluation and counts as no fit.
    EXPECT_EQ(shared->clones_made.load(), 1);
    EXPECT_EQ(shared->clones_alive.load(), 0);
    EXPECT_EQ(optimizer.result().getFitness(), 1.0);
}

TEST(CircuitOptimizer, ACtrlCDuringTheCallEndsTheLaunchingAndTheRunningTrials) {
    // A Ctrl-C comes during trial 3's first evaluation. No trial is launched after that: the only
    // trials that may still start are those launched just before, at most one per other slot. The running
    // trials stop at their next evaluation, and the call ends as interrupted once every one has ended.
    constexpr int thread_count = 3;
    ThreadCount threads(thread_count);
    const auto circuit = optimizer_test::rectangularTemplate(4);
    for (int run = 0; run < 5; ++run) {
        auto shared = std::make_shared<CountingFidelity::Shared>();
        shared->interrupting_trial = 3;
        CircuitOptimizer optimizer(
            std::make_unique<CountingFidelity>(clifford_test::random_unitary(4, 8), circuit, shared), 9);
        optimizer.setThreshold(-1.0);  // no trial stops the launching by reaching it
        const std::string message = messageOf([&] { run_interruptible([&] { optimizer.optimize(1000u); }); });
        EXPECT_EQ(message, "Process interrupted by user.") << run;
        EXPECT_LE(shared->clones_after_flag.load(), thread_count - 1) << run;
        EXPECT_EQ(shared->clones_alive.load(), 0) << run;
    }
}

TEST(CircuitOptimizer, AnInterruptedDescentEndsAsInterruptedWhateverNloptReports) {
    // A Ctrl-C comes inside the first evaluation of a descent from a guess; NLopt's run then ends at the
    // next evaluation, which L-BFGS may report as a failure rather than a forced stop.
    const auto circuit = optimizer_test::rectangularTemplate(4);
    const Matrix target = clifford_test::random_unitary(4, 8);
    std::mt19937 generator(5);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * std::numbers::pi);
    for (int run = 0; run < 20; ++run) {
        auto shared = std::make_shared<CountingFidelity::Shared>();
        shared->interrupting_trial = 0;
        CircuitOptimizer optimizer(std::make_unique<CountingFidelity>(target, circuit, shared), 1);
        std::vector<double> guess(16);
        for (double& value : guess) value = angle(generator);
        const std::string message = messageOf([&] { run_interruptible([&] { optimizer.optimize(guess); }); });
        EXPECT_EQ(message, "Process interrupted by user.") << run;
        EXPECT_EQ(optimizer.result().getFitness(), 1.0) << run;  // an interrupted descent records nothing
    }
}

TEST(CircuitOptimizer, ATrialEndedByAnInterruptionEndsTheLaunching) {
    // The interruption reaches the optimizer through a trial alone, with no Ctrl-C.
    constexpr int thread_count = 2;
    ThreadCount threads(thread_count);
    const auto circuit = optimizer_test::rectangularTemplate(4);
    auto shared = std::make_shared<CountingFidelity::Shared>();
    shared->failing_trial = 0;
    shared->failing_by_interruption = true;
    CircuitOptimizer optimizer(
        std::make_unique<CountingFidelity>(clifford_test::random_unitary(4, 8), circuit, shared), 9);
    optimizer.setThreshold(-1.0);
    EXPECT_EQ(messageOf([&] { optimizer.optimize(1000u); }), "Process interrupted by user.");
    // Trials start after the failure only until the caller's next pass over the slots sees it: a few at
    // most, where refilling the freed slots would start every remaining one.
    EXPECT_LE(shared->clones_after_failure.load(), 3 * thread_count);
    EXPECT_EQ(shared->clones_alive.load(), 0);
    // The next call runs as usual.
    shared->failing_trial = -1;
    EXPECT_NO_THROW(optimizer.optimize(2u));
    EXPECT_LT(optimizer.result().getFitness(), 1.0);
}

TEST(CircuitOptimizer, EveryModeEmptyIsRefusedBeforeAnyDescent) {
    const auto circuit = optimizer_test::rectangularTemplate(2);
    auto optimizer = optimizerFor(Matrix::Identity(2, 2), circuit, 1, {0, 1});
    const std::string refused = "Circuit optimizer: every mode is declared empty";
    EXPECT_EQ(messageOf([&] { optimizer.optimize(3u); }), refused);
    EXPECT_EQ(messageOf([&] { optimizer.optimize(std::vector<double>(4, 0.1)); }), refused);
}

TEST(CircuitOptimizer, ResultKeepsTheBestAndAFirstRecordAtAnyFitness) {
    CircuitOptimizer::Result result;
    result.reset();
    result.setIfBetter(1.0, {1.0});
    EXPECT_EQ(result.getParameters(), std::vector<double>{1.0});
    result.setIfBetter(0.5, {2.0});
    result.setIfBetter(0.7, {3.0});
    EXPECT_EQ(result.getFitness(), 0.5);
    EXPECT_EQ(result.getParameters(), std::vector<double>{2.0});
    result.reset();
    EXPECT_EQ(result.getFitness(), 1.0);
    EXPECT_TRUE(result.getParameters().empty());
}

TEST(CircuitOptimizer, ResultKeepsTheEarliestLaunchedOfEqualFitsInAnyArrivalOrder) {
    // Descents on several threads end in any order; of equal fitnesses the record is the lowest trial's.
    struct Arrival {
        double fitness;
        unsigned int trial;
    };
    const struct {
        std::vector<Arrival> arrivals;
        unsigned int kept;
    } cases[] = {
        {{{0.5, 0}, {0.5, 1}, {0.5, 2}}, 0},
        {{{0.5, 2}, {0.5, 1}, {0.5, 0}}, 0},
        {{{0.5, 1}, {0.5, 3}, {0.5, 2}}, 1},
        {{{0.5, 0}, {0.4, 3}, {0.4, 1}}, 1},  // lower fitness first, then the earlier trial among equals
        {{{0.4, 3}, {0.5, 0}}, 3},           // an earlier trial with a higher fitness is not kept
        {{{1.0, 4}, {1.0, 2}}, 2},           // also at the reset value
    };
    for (const auto& [arrivals, kept] : cases) {
        CircuitOptimizer::Result result;
        result.reset();
        for (const auto& [fitness, trial] : arrivals)
            result.setIfBetter(fitness, {double(trial)}, trial);
        EXPECT_EQ(result.getParameters(), std::vector<double>{double(kept)}) << arrivals.size() << " " << kept;
    }
}

}  // namespace
