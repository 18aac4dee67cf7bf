#pragma once

// Circuit parameters to and from `veltrane.schema.Parameter` messages.

#include <memory>

#include "circuit/parameter.hpp"
#include "serial/schema_types.hpp"

namespace Serial {

/// Converts between `Symb::Parameter` and its message. Stateless.
class ParameterSerializer {
public:
    /// A new message: `name` = the parameter's name (absent when empty), then `real_value` = its value
    /// when it has one, else `symbol` = its name. Handed to the enclosing message's `set_allocated_`.
    static std::unique_ptr<veltrane::schema::Parameter> serialize(const Symb::Parameter& parameter);

    /// A new parameter: a `real_value` without name gives a fixed parameter; an `expression` throws
    /// std::runtime_error "Symbolic expression deserialization has not been implemented yet"; otherwise
    /// the key (`name`, or else `symbol`) names the parameter, a key "__<digits>" or an empty one giving
    /// a fresh anonymous name, and a `real_value` becomes its value.
    static std::shared_ptr<Symb::Parameter> deserialize(const veltrane::schema::Parameter& message);
};

}  // namespace Serial
