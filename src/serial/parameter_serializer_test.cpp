/*
 * Checks the parameter conversion in both directions. The first test sends five kinds of parameter
 * through serialize and deserialize and inspects the message in between; the second feeds
 * hand-built name and symbol pairs straight to deserialize; the third expects an exception.
 * Freshly drawn names cannot be predicted, so they are checked by their form and by differing from
 * the old name.
 */
#include "serial/parameter_serializer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "schema/circuit.pb.h"
#include "states/state_test_helpers.hpp"

namespace {

namespace schema = veltrane::schema;
using Serial::ParameterSerializer;
using Symb::Parameter;

// Works on its own copy and returns it, so that a test can initialize a const parameter that
// already has a value.
Parameter valued(Parameter parameter, double value) {
    parameter.setValue(value);
    return parameter;
}

bool looks_anonymous(const std::string& name) { return name.size() > 2 && name.compare(0, 2, "__") == 0; }

TEST(ParameterSerializer, WritingAndReadingBackFollowTheTable) {
    const Parameter named_valued = valued(Parameter("N"), 1.5);
    const Parameter named("N");
    const Parameter anonymous_valued = valued(Parameter(), -2.0);
    const Parameter anonymous;
    const Parameter fixed(0.0);

    auto message = ParameterSerializer::serialize(named_valued);
    EXPECT_EQ(message->name(), "N");
    EXPECT_EQ(message->type_case(), schema::Parameter::kRealValue);
    EXPECT_EQ(message->real_value(), 1.5);
    auto back = ParameterSerializer::deserialize(*message);
    EXPECT_EQ(back->name(), "N");
    EXPECT_EQ(back->value(), 1.5);
    EXPECT_FALSE(back->isAnonymous());

    message = ParameterSerializer::serialize(named);
    EXPECT_EQ(message->name(), "N");
    EXPECT_EQ(message->symbol(), "N");
    back = ParameterSerializer::deserialize(*message);
    EXPECT_EQ(back->name(), "N");
    EXPECT_FALSE(back->hasValue());

    message = ParameterSerializer::serialize(anonymous_valued);
    EXPECT_EQ(message->name(), anonymous_valued.name());
    EXPECT_EQ(message->real_value(), -2.0);
    // The stored name has the form "__<digits>", so reading draws a new one, while the value is
    // carried over.
    back = ParameterSerializer::deserialize(*message);
    EXPECT_TRUE(back->isAnonymous());
    EXPECT_NE(back->name(), anonymous_valued.name());  // a fresh name
    EXPECT_EQ(back->value(), -2.0);

    message = ParameterSerializer::serialize(anonymous);
    EXPECT_EQ(message->name(), anonymous.name());
    EXPECT_EQ(message->symbol(), anonymous.name());
    back = ParameterSerializer::deserialize(*message);
    EXPECT_TRUE(back->isAnonymous());
    EXPECT_NE(back->name(), anonymous.name());
    EXPECT_FALSE(back->hasValue());

    message = ParameterSerializer::serialize(fixed);
    // A zero is still written, since setting a oneof member records which one is set. The explicit
    // length 9 keeps the zero bytes, at which a plain C string would end.
    EXPECT_EQ(message->SerializeAsString(), std::string("\x09\0\0\0\0\0\0\0\0", 9));  // real_value 0.0 only
    back = ParameterSerializer::deserialize(*message);
    EXPECT_EQ(back->name(), "");
    EXPECT_FALSE(back->isAnonymous());
    EXPECT_EQ(back->value(), 0.0);
}

TEST(ParameterSerializer, KeysOfTheAnonymousFormGetFreshNames) {
    // The kept names each miss the pattern differently: "__12a" has a letter after the digits,
    // "_12" a single underscore, "__" no digit and "a__1" a character ahead of the underscores.
    const struct {
        const char* name;
        const char* symbol;
        const char* read_as;  // nullptr: anonymous with a fresh name
    } cases[] = {
        {"__12", "", nullptr}, {"__0", "", nullptr},      {"__12a", "", "__12a"}, {"_12", "", "_12"},
        {"__", "", "__"},      {"a__1", "", "a__1"},      {"", "__7", nullptr},   {"", "theta", "theta"},
        {"", "", nullptr},     {"name", "other", "name"},  // the name wins over a different symbol
    };
    for (const auto& c : cases) {
        schema::Parameter message;
        message.set_name(c.name);
        // Setting even an empty symbol would select the symbol case; skipping it lets the row of
        // two empty strings cover a message with no type set.
        if (*c.symbol) message.set_symbol(c.symbol);
        const auto parameter = ParameterSerializer::deserialize(message);
        if (c.read_as) {
            EXPECT_EQ(parameter->name(), c.read_as) << c.name << "/" << c.symbol;
            EXPECT_FALSE(parameter->isAnonymous());
        } else {
            EXPECT_TRUE(parameter->isAnonymous()) << c.name << "/" << c.symbol;
            EXPECT_TRUE(looks_anonymous(parameter->name()));
            EXPECT_NE(parameter->name(), c.name);
        }
        EXPECT_FALSE(parameter->hasValue());
    }
    // Reading the same message twice gives two different anonymous names.
    schema::Parameter empty;
    EXPECT_NE(ParameterSerializer::deserialize(empty)->name(), ParameterSerializer::deserialize(empty)->name());
}

TEST(ParameterSerializer, ExpressionsAreRefused) {
    schema::Parameter message;
    message.set_expression("2*x");
    // A name does not rescue the message: the expression is refused before the key is looked at.
    message.set_name("e");
    EXPECT_EQ(state_tests::failure_of([&] { ParameterSerializer::deserialize(message); }),
              "runtime_error: Symbolic expression deserialization has not been implemented yet");
}

}  // namespace
