// The SLOS-family back-ends poll only inside an interruptible computation: a Ctrl-C during one stops them with
// "Process interrupted by user." and keeps nothing half-computed; outside one, an earlier Ctrl-C changes
// nothing. SLAP never polls.

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/prob_backend_test_support.hpp"
#include "backend/slos_test_support.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/interrupt_test_support.hpp"

namespace {

/// A space and the mask on it: small, masked (the filtered walks and tables), and large enough for the dense
/// layer steps (at least 2^15 outputs without a mask).
struct Case {
    int m;
    int n;
    std::optional<std::string> mask;
};
const Case cases[] = {{4, 2, std::nullopt}, {6, 4, "1 0   "}, {16, 6, std::nullopt}};

using backend_test::Kind;

std::shared_ptr<Backend::IProbBackend> backend_for(Kind kind, const Case& c) {
    const auto backend = backend_test::make_backend(kind, slos_test::haar_unitary(c.m, 31));
    if (c.mask) backend->setMask(FsMask(c.m, c.n, *c.mask));
    std::vector<int> counts(static_cast<std::size_t>(c.m), 0);
    for (int photon = 0; photon < c.n; ++photon) ++counts[static_cast<std::size_t>(photon % c.m)];
    backend->setInputState(FockState(counts));
    return backend;
}

/// Every result operation of the interface, as the numbers it returns (states as their counts).
using Result = std::vector<double>;
struct Operation {
    const char* name;
    std::function<Result(Backend::IProbBackend&)> run;
};
const Operation operations[] = {
    {"getAmplitudes",
     [](Backend::IProbBackend& b) {
         Result values;
         for (const auto& amplitude : b.getAmplitudes())
             values.insert(values.end(), {amplitude.real(), amplitude.imag()});
         return values;
     }},
    {"computeProbabilities", [](Backend::IProbBackend& b) { return b.computeProbabilities(); }},
    {"computeProbabilityDistribution",
     [](Backend::IProbBackend& b) {
         const FockSpaceFunction f = b.computeProbabilityDistribution();
         std::map<std::vector<int>, double> sorted;
         for (const auto& [state, p] : f) sorted[state.to_vect()] = p;
         Result values;
         for (const auto& [counts, p] : sorted) {
             values.insert(values.end(), counts.begin(), counts.end());
             values.push_back(p);
         }
         return values;
     }},
    {"getFockSpace",
     [](Backend::IProbBackend& b) {
         Result values;
         for (const FockState& state : b.getFockSpace())
             for (int count : state.to_vect()) values.push_back(count);
         return values;
     }},
};

using interrupt_test::message_of;

class SLOSInterruption : public ::testing::Test {};

TEST_F(SLOSInterruption, ArmedComputationsStopOnTheFlagAndKeepNoPartialResult) {
    for (const Kind kind : {Kind::SLOS, Kind::SLOS_V2, Kind::SLOS_V3})
        for (const Case& c : cases)
            for (const Operation& operation : operations) {
                SCOPED_TRACE(::testing::Message() << backend_test::name_of(kind) << " m=" << c.m << " n=" << c.n
                                                  << (c.mask ? " masked " : " ") << operation.name);
                const Result expected = operation.run(*backend_for(kind, c));
                const auto backend = backend_for(kind, c);
                EXPECT_EQ(message_of([&] {
                              run_interruptible([&] {
                                  InterruptSignalHandler::count_sigint();  // a Ctrl-C as the call starts
                                  return operation.run(*backend);
                              });
                          }),
                          "Process interrupted by user.");
                EXPECT_EQ(operation.run(*backend), expected);  // the same object computes everything again
            }
}

TEST_F(SLOSInterruption, AnEarlierCtrlCStopsNoDirectCallAndSLAPNeverPolls) {
    for (const Kind kind : backend_test::all_kinds)
        for (const Case& c : cases)
            for (const Operation& operation : operations) {
                SCOPED_TRACE(::testing::Message() << backend_test::name_of(kind) << " m=" << c.m << " n=" << c.n
                                                  << (c.mask ? " masked " : " ") << operation.name);
                const Result expected = operation.run(*backend_for(kind, c));
                InterruptSignalHandler::count_sigint();
                EXPECT_EQ(operation.run(*backend_for(kind, c)), expected);
                if (kind == Kind::SLAP) {
                    const auto backend = backend_for(kind, c);
                    const Result armed = run_interruptible([&] {
                        InterruptSignalHandler::count_sigint();
                        return operation.run(*backend);
                    });
                    EXPECT_EQ(armed, expected);
                }
            }
}

// A Ctrl-C in the middle of a table build stops it within one stride of states: the predicate, called once per
// output state, is not called for the rest of the space, and the tables in place stay.
TEST_F(SLOSInterruption, TableBuildsStopPartWayThrough) {
    const int m = 16, n = 6;  // 54264 output states, several strides
    Backend::SLOS_V3 backend;
    backend.setUnitary(slos_test::haar_unitary(m, 5));
    std::vector<int> counts(m, 0);
    for (int mode = 0; mode < n; ++mode) counts[mode] = 1;
    backend.setInputState(FockState(counts));
    std::size_t calls = 0;
    const std::size_t flag_at = 20000;
    backend.set_predicate([&](const FockState& state) {
        if (++calls == flag_at) InterruptSignalHandler::count_sigint();
        return state[0] == 1;
    });
    EXPECT_EQ(message_of([&] { run_interruptible([&] { backend.compute(); }); }), "Process interrupted by user.");
    EXPECT_GE(calls, flag_at);
    EXPECT_LE(calls, flag_at + InterruptSignalHandler::Poll::kStride);
    EXPECT_FALSE(backend.get_index(FockState(counts)).has_value());  // no table was installed

    calls = 0;
    const std::vector<double> probabilities = backend.computeProbabilities();
    EXPECT_EQ(calls, 54264u);
    double total = 0;
    for (double p : probabilities) total += p;
    EXPECT_GT(total, 0.0);
    EXPECT_EQ(probabilities.size(), backend.getFockSpace().size());
}

}  // namespace
