/*
 * Covers the three kinds of parameter, the names they draw, copying, assignment and printing. The
 * name counter is shared by the whole process and keeps running between tests, so no test expects
 * a particular number; they compare names with each other or count distinct ones.
 */
#include "circuit/parameter.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "states/state_test_helpers.hpp"

namespace {

using Symb::Parameter;

// The counter value of an anonymous name "__<n>".
unsigned long counter_of(const Parameter& parameter) { return std::stoul(parameter.name().substr(2)); }

std::string streamed(const Parameter& parameter) {
    std::ostringstream text;
    text << parameter;
    return text.str();
}

TEST(Parameter, ThreeKindsFromTheConstructors) {
    const Parameter fixed(2.5);
    EXPECT_TRUE(fixed.hasValue());
    EXPECT_EQ(fixed.value(), 2.5);
    EXPECT_EQ(fixed.name(), "");
    EXPECT_FALSE(fixed.isAnonymous());

    const Parameter named("phi");
    EXPECT_FALSE(named.hasValue());
    EXPECT_EQ(named.name(), "phi");
    EXPECT_FALSE(named.isAnonymous());
    EXPECT_EQ(state_tests::failure_of([&] { (void)named.value(); }), "runtime_error: Parameter has no value");

    // An empty string must behave like no argument at all: both draw a name.
    for (const Parameter& anonymous : {Parameter(), Parameter(std::string())}) {
        EXPECT_FALSE(anonymous.hasValue());
        EXPECT_TRUE(anonymous.isAnonymous());
        EXPECT_EQ(anonymous.name().substr(0, 2), "__");
        EXPECT_EQ(anonymous.name(), "__" + std::to_string(counter_of(anonymous)));  // no leading zeros
    }
}

TEST(Parameter, AnonymousNamesFollowTheCounterAndFixedOnesDrawNone) {
    const Parameter first;
    const Parameter fixed_between(1.0), also_fixed(0.0);
    const Parameter second("");
    // Had the two fixed parameters drawn names, the distance would be 3 instead of 1. This relies
    // on no other thread drawing between first and second.
    EXPECT_EQ(counter_of(second), counter_of(first) + 1);
}

TEST(Parameter, CopiesOfAnonymousParametersDrawNewNames) {
    Parameter source;
    // A value does not end anonymity: the copy takes 0.25 along, yet still draws a name of its
    // own.
    source.setValue(0.25);
    const Parameter copy1(source), copy2(source);
    EXPECT_NE(copy1.name(), source.name());
    EXPECT_NE(copy1.name(), copy2.name());
    EXPECT_TRUE(copy1.isAnonymous());
    EXPECT_EQ(copy1.value(), 0.25);

    Parameter named("phi");
    named.setValue(2.5);
    const Parameter named_copy(named);
    EXPECT_EQ(named_copy.name(), "phi");
    EXPECT_FALSE(named_copy.isAnonymous());
    EXPECT_EQ(named_copy.value(), 2.5);

    // Assignment takes the name drawn for the argument's copy, not the source's.
    Parameter target("x");
    target = source;
    EXPECT_TRUE(target.isAnonymous());
    EXPECT_NE(target.name(), source.name());
    EXPECT_EQ(target.value(), 0.25);
}

TEST(Parameter, StreamsValueQuotedNameOrNothing) {
    Parameter anonymous;
    Parameter valued("theta");
    valued.setValue(3);
    // Filling the table copies anonymous and valued, so the loop prints copies; the last case
    // shows that a value takes precedence over a name.
    const struct {
        Parameter parameter;
        std::string text;
    } cases[] = {
        {Parameter(0.0), "0"},
        {Parameter(1.5707963), "1.5708"},
        {Parameter(1e-7), "1e-07"},
        {Parameter("phi"), "\"phi\""},
        {anonymous, ""},
        {valued, "3"},
    };
    for (const auto& c : cases) EXPECT_EQ(streamed(c.parameter), c.text) << c.parameter.name();
    EXPECT_EQ(streamed(Parameter("phi")).size(), 5u);
}

TEST(Parameter, ConcurrentDrawsGiveDistinctNames) {
    constexpr int kPerThread = 2000;
    // The outer vector has its full size before any thread starts, so the references stay valid,
    // and each thread appends to its own list without a lock.
    std::vector<std::vector<std::string>> names(4);
    std::vector<std::thread> threads;
    for (auto& list : names)
        threads.emplace_back([&list] {
            for (int i = 0; i < kPerThread; ++i) list.push_back(Parameter().name());
        });
    for (auto& thread : threads) thread.join();
    std::set<std::string> distinct;
    for (const auto& list : names) distinct.insert(list.begin(), list.end());
    // Four threads of 2000 draws make 8000 names; a counter whose read and increment could be
    // split might give duplicates.
    EXPECT_EQ(distinct.size(), 4u * kPerThread);
}

}  // namespace
