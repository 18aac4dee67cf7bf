/*
 * Maps circuit parameters to protobuf messages and back without keeping state: names survive the
 * round trip, except those of the anonymous form, which reading replaces with fresh ones.
 */
#include "serial/parameter_serializer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "schema/circuit.pb.h"

namespace Serial {

namespace {

using ParameterMessage = veltrane::schema::Parameter;

// True when `key` is two underscores followed by one or more decimal digits and nothing else (the
// pattern ^__[0-9]+$): the form of the anonymous names this process and others draw.
bool isAnonymousName(const std::string& key) {
    // The size test also rejects a bare "__", for which all_of over no characters would be true.
    return key.size() > 2 && key.compare(0, 2, "__") == 0 &&
           std::all_of(key.begin() + 2, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::unique_ptr<ParameterMessage> ParameterSerializer::serialize(const Symb::Parameter& parameter) {
    auto message = std::make_unique<ParameterMessage>();
    message->set_name(parameter.name());
    if (parameter.hasValue())
        message->set_real_value(parameter.value());
    else
        message->set_symbol(parameter.name());
    return message;
}

std::shared_ptr<Symb::Parameter> ParameterSerializer::deserialize(const ParameterMessage& message) {
    const bool valued = message.type_case() == ParameterMessage::kRealValue;
    // Must come before the key is chosen: an empty key would give an anonymous parameter holding
    // the value instead of a fixed one.
    if (valued && message.name().empty()) return std::make_shared<Symb::Parameter>(message.real_value());
    if (message.type_case() == ParameterMessage::kExpression)
        throw std::runtime_error("Symbolic expression deserialization has not been implemented yet");
    // The std::string() branch makes the whole conditional a temporary copy, whose life the const
    // reference extends to the end of the function.
    const std::string& key = !message.name().empty()                            ? message.name()
                             : message.type_case() == ParameterMessage::kSymbol ? message.symbol()
                                                                                : std::string();
    // An empty key does not match the pattern and goes to the string constructor, which draws the
    // fresh name itself.
    auto parameter =
        isAnonymousName(key) ? std::make_shared<Symb::Parameter>() : std::make_shared<Symb::Parameter>(key);
    if (valued) parameter->setValue(message.real_value());
    return parameter;
}

}  // namespace Serial
