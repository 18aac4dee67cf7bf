#pragma once

// Circuit parameters: a fixed number, or a variable (named or anonymous) that receives its value later.

#include <optional>
#include <ostream>
#include <string>

namespace Symb {

/// One circuit parameter: an optional value and a name. Three kinds follow from the constructors:
/// fixed (a value, empty name), named variable (a given name, no value) and anonymous variable (no
/// value, a name "__<n>" drawn from a process-wide atomic counter). Held through std::shared_ptr, so a
/// value set once reaches every component that shares the parameter.
class Parameter {
public:
    /// An anonymous variable: no value, the next drawn name.
    Parameter();
    /// A fixed parameter holding `value`, with an empty name; draws no name.
    explicit Parameter(double value);
    /// A variable named `name`; an empty name makes it anonymous (a drawn name).
    explicit Parameter(const std::string& name);
    /// Copies value and anonymous flag; a copy of an anonymous parameter draws a name of its own, so it
    /// never shares its source's name. A named or fixed parameter's name is copied.
    Parameter(const Parameter& other);
    /// Copy and swap: the target takes the argument copy's value, name and flag.
    Parameter& operator=(Parameter other) noexcept;

    /// Names the parameter: a non-empty `name` is taken as given (not anonymous); an empty one draws the
    /// next counter value and the name "__" followed by it (anonymous).
    void initSymbol(const std::string& name);

    /// The value; throws std::runtime_error "Parameter has no value" when there is none.
    double value() const;
    bool hasValue() const noexcept { return value_.has_value(); }
    /// Sets the value, replacing any earlier one.
    void setValue(double value) noexcept { value_ = value; }
    std::string name() const { return name_; }
    bool isAnonymous() const noexcept { return anonymous_; }

private:
    std::optional<double> value_;
    std::string name_;
    bool anonymous_ = false;
};

/// Writes the value with the stream's floating-point format when there is one; otherwise the name
/// between double quotes for a named variable, and nothing for an anonymous one.
std::ostream& operator<<(std::ostream& stream, const Parameter& parameter);

}  // namespace Symb
