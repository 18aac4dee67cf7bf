// A Ctrl-C stops an interruptible strong simulation as an interruption ("Process interrupted by user.") on every
// road, with any back-end and wherever it is noticed, while a progress callback's own stop stays a cancellation;
// an interrupted run leaves the simulator and its back-end fit for the next run.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/prob_backend_test_support.hpp"
#include "detector/ppnr_detector.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/interrupt_test_support.hpp"
#include "simulators/strong_simulator.hpp"
#include "simulators/strong_simulator_test_support.hpp"
#include "states/noisy_fock_state.hpp"

namespace {

FockState fs(std::vector<int> counts) { return FockState(counts); }

using backend_test::all_kinds;
using backend_test::Kind;
using backend_test::make_backend;

/// Whether the back-ends below press Ctrl-C when a result operation returns.
bool ctrl_c_after_backend = false;

/// A back-end that presses Ctrl-C (sets the flag) right after its work, so that only the simulator's own steps
/// (recombination, detectors, post-selection, conversion) are left to notice it; with SLAP, which never polls,
/// they are the only ones anyway. A subclass rather than a wrapper: the simulator tells SLOS by its type.
template <typename Base>
class CtrlCAfter : public Base {
public:
    std::vector<FockState> getFockSpace() override { return raise(Base::getFockSpace()); }
    const std::vector<std::complex<double>>& getAmplitudes() override { return raise(Base::getAmplitudes()); }
    std::vector<double> computeProbabilities() override { return raise(Base::computeProbabilities()); }
    FockSpaceFunction computeProbabilityDistribution() override {
        return raise(Base::computeProbabilityDistribution());
    }

private:
    template <typename T>
    static T&& raise(T&& result) {
        if (ctrl_c_after_backend) InterruptSignalHandler::count_sigint();
        return std::forward<T>(result);
    }
};

/// The roads of a computation: one plain state (the shortcut), a mixture of a plain and a noisy state (the
/// cache road), a superposition, a photon source; with detectors, heralds and post-selection on the last ones.
struct Road {
    const char* name;
    std::function<FockSpaceDistribution(StrongSimulator&)> run;
    std::function<void(StrongSimulator&)> configure;
};

StateVectorDistribution plain_and_noisy() {
    StateVectorDistribution svd;
    svd[StateVector(fs({1, 1, 0, 1}))] = 0.5;
    svd[StateVector(NoisyFockState(fs({1, 1, 0, 1}), {1, 2, 1}, false))] = 0.5;
    return svd;
}

StateVectorDistribution superposed() {
    StateVector superposition = std::complex<double>(0.6) * AnyFockState(fs({1, 1, 0, 0}));
    superposition += std::complex<double>(0.0, 0.8) * AnyFockState(fs({0, 1, 1, 0}));
    StateVectorDistribution svd;
    svd[superposition] = 1.0;
    return svd;
}

std::vector<Road> roads() {
    const auto none = [](StrongSimulator&) {};
    const auto detected = [](StrongSimulator& sim) {
        StrongSimulator::Detectors detectors;
        for (int mode = 0; mode < 4; ++mode)
            detectors.push_back(std::make_unique<Detector::PPNRDetector>(2, 0, 0.9, "lossy pseudo-PNR"));
        sim.set_detectors(std::move(detectors));
        sim.set_heralds({{3, 0}});
        sim.postselect = PostSelect("[0] < 2");
    };
    return {
        {"single state",
         [](StrongSimulator& sim) {
             return sim.compute(StateVectorDistribution(fs({1, 1, 0, 1})));
         },
         none},
        {"mixture", [](StrongSimulator& sim) { return sim.compute(plain_and_noisy()); }, none},
        {"superposition", [](StrongSimulator& sim) { return sim.compute(superposed()); }, none},
        {"source",
         [](StrongSimulator& sim) {
             return sim.compute(Source(0.9, 0.05, 0.8, 0.1, true), fs({1, 1, 0, 1}));
         },
         none},
        {"mixture, detectors, herald, post-selection",
         [](StrongSimulator& sim) { return sim.compute(plain_and_noisy()); }, detected},
        {"single state, detectors, herald, post-selection",
         [](StrongSimulator& sim) {
             return sim.compute(StateVectorDistribution(fs({1, 1, 0, 1})));
         },
         detected},
    };
}

using interrupt_test::message_of;

class StrongSimulatorInterruption : public ::testing::Test {
protected:
    void TearDown() override {
        ctrl_c_after_backend = false;
    }
};

TEST_F(StrongSimulatorInterruption, CtrlCAfterTheBackendWorkStopsEveryRoad) {
    const Matrix u = slos_test::haar_unitary(4, 23);
    for (const Road& road : roads())
        for (const Kind kind : all_kinds)
            for (const bool vector_cache : {false, true}) {
                SCOPED_TRACE(::testing::Message() << road.name << ", " << backend_test::name_of(kind)
                                                  << (vector_cache ? ", vector cache" : ""));
                StrongSimulator reference(make_backend(kind, u));
                road.configure(reference);
                const FockSpaceDistribution expected = road.run(reference);

                StrongSimulator sim(make_backend<CtrlCAfter>(kind, u));
                road.configure(sim);
                sim.use_vector_cache = vector_cache;
                ctrl_c_after_backend = true;
                EXPECT_EQ(message_of([&] { run_interruptible([&] { return road.run(sim); }); }),
                          "Process interrupted by user.");
                // The next run, without Ctrl-C, gives the full result.
                ctrl_c_after_backend = false;
                strong_test::expect_same(road.run(sim), expected, 1e-12);
            }
}

// A stop asked by the progress callback is a cancellation; a Ctrl-C (here pressed from within the callback,
// which then returns) is an interruption, at the next poll.
TEST_F(StrongSimulatorInterruption, ACallbackCancelsACtrlCInterrupts) {
    struct Case {
        bool ctrl_c;
        bool callback_asks_to_stop;
        const char* message;
    };
    for (const Case& c : {Case{false, true, "Cancel requested."}, Case{true, false, "Process interrupted by user."}}) {
        SCOPED_TRACE(c.message);
        StrongSimulator sim(make_backend(Kind::SLOS_V2, slos_test::haar_unitary(4, 24)));
        sim.progress.interval_ms = 0;
        int reports = 0;
        sim.progress.callback = [&](double, const std::string&) {
            ++reports;
            if (c.ctrl_c) InterruptSignalHandler::count_sigint();
            return c.callback_asks_to_stop;
        };
        EXPECT_EQ(message_of([&] { run_interruptible([&] { return sim.compute(plain_and_noisy()); }); }), c.message);
        EXPECT_EQ(reports, 1);
    }
}

}  // namespace
