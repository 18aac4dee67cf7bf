// Circuit tools: fitting rectangular templates of 4, 8 and 12 modes to reachable targets down to an
// infidelity of 1e-10 (multi-start on every hardware thread), trials per second
// of the multi-start optimizer against the thread count (trials of a fixed evaluation budget, so every
// trial costs the same), one fidelity gradient, and the rectangular decomposition of Haar-random
// unitaries with its reconstruction error.

#include <benchmark/benchmark.h>

#include "circuit/circuit_optimization_fidelity.hpp"
#include "circuit/circuit_optimizer.hpp"
#include "circuit/optimizer_test_support.hpp"
#include "circuit/rectangular_decomposer.hpp"
#include "runtime/config.hpp"

namespace {

using Circuit::CircuitOptimizationFidelity;
using Circuit::CircuitOptimizer;
using optimizer_test::randomAngles;
using optimizer_test::reachableTarget;
using optimizer_test::ThreadCount;

void BM_FitReachableTarget(benchmark::State& bench) {
    // Up to 8 trials on every hardware thread, each cut at 20000 evaluations (a descent stuck on a plateau
    // would otherwise run its 200000): the time is that of the first trial reaching 1e-10, or of the whole
    // budget when none does (fitted 0; at 12 modes NLopt's own L-BFGS updates, with its default memory,
    // cost far more than the objective's 45 us an evaluation).
    const auto m = static_cast<unsigned>(bench.range(0));
    const auto circuit = optimizer_test::rectangularTemplate(m);
    const Matrix target = reachableTarget(circuit, m);
    ThreadCount threads(0);
    std::uint32_t seed = 0;
    double fitness = 1.0;
    int fitted = 0, runs = 0;
    for (auto _ : bench) {
        CircuitOptimizer optimizer(std::make_unique<CircuitOptimizationFidelity>(target, circuit, std::vector<int>{}),
                                   ++seed);
        optimizer.setThreshold(1e-10);
        optimizer.setMaxEvalPerTrial(20000);
        try {
            fitted += optimizer.optimize(8u) ? 1 : 0;
        } catch (const Circuit::CircuitOptimizerIncompatibility&) {
            // No trial converged within its budget: counted as not fitted.
        }
        ++runs;
        fitness = optimizer.result().getFitness();
    }
    bench.counters["variables"] = double(circuit->variableCount());
    bench.counters["fitted"] = double(fitted) / runs;
    bench.counters["last_infidelity"] = fitness;
}
BENCHMARK(BM_FitReachableTarget)->Arg(4)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrialsPerSecond(benchmark::State& bench) {
    const unsigned threads = static_cast<unsigned>(bench.range(0));
    const unsigned trials = 16;
    const auto circuit = optimizer_test::rectangularTemplate(12);
    const Matrix target = clifford_test::random_unitary(12, 3);
    ThreadCount thread_count(threads);
    for (auto _ : bench) {
        CircuitOptimizer optimizer(std::make_unique<CircuitOptimizationFidelity>(target, circuit, std::vector<int>{}),
                                   1);
        optimizer.setThreshold(-1.0);       // never reached: every trial runs out its budget
        optimizer.setMaxEvalPerTrial(200);  // above 100 ms a trial, well above the 10 ms polling
        try {
            optimizer.optimize(trials);
        } catch (const Circuit::CircuitOptimizerIncompatibility&) {
            // Budget-limited trials do not converge; the work is what is measured.
        }
    }
    bench.SetItemsProcessed(bench.iterations() * trials);
}
BENCHMARK(BM_TrialsPerSecond)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FidelityGradient(benchmark::State& bench) {
    const auto m = static_cast<unsigned>(bench.range(0));
    CircuitOptimizationFidelity problem(clifford_test::random_unitary(int(m), 1),
                                        optimizer_test::rectangularTemplate(m), {});
    const auto values = randomAngles(problem.getVariableCount(), 2);
    const Matrix circuit_unitary = problem.generateCircuit(values)->unitary();
    problem.setVariableParameterValues(values);
    for (auto _ : bench) benchmark::DoNotOptimize(problem.computeGradient(circuit_unitary));
}
BENCHMARK(BM_FidelityGradient)->Arg(4)->Arg(8)->Arg(12)->Arg(24);

void BM_FidelityObjective(benchmark::State& bench) {
    // One evaluation as a descent makes it: circuit from values, its unitary, gradient and fitness.
    const auto m = static_cast<unsigned>(bench.range(0));
    CircuitOptimizationFidelity problem(clifford_test::random_unitary(int(m), 1),
                                        optimizer_test::rectangularTemplate(m), {});
    const auto values = randomAngles(problem.getVariableCount(), 2);
    for (auto _ : bench) {
        const Matrix circuit_unitary = problem.generateCircuit(values)->unitary();
        problem.setVariableParameterValues(values);
        benchmark::DoNotOptimize(problem.computeGradient(circuit_unitary));
        benchmark::DoNotOptimize(problem.computeFitness(circuit_unitary));
    }
}
BENCHMARK(BM_FidelityObjective)->Arg(4)->Arg(8)->Arg(12)->Arg(24);

void BM_RectangularDecomposition(benchmark::State& bench) {
    const int n = static_cast<int>(bench.range(0));
    const Matrix unitary = clifford_test::random_unitary(n, 11);
    Circuit::RectangularDecomposer decomposer(1e-6);
    for (auto _ : bench) decomposer.decompose(unitary);
    bench.counters["max_error"] = (decomposer.getInterferometer(true)->unitary() - unitary).cwiseAbs().maxCoeff();
}
BENCHMARK(BM_RectangularDecomposition)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
