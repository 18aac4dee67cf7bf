#include "circuit/parameter.hpp"

#include <atomic>
#include <stdexcept>
#include <utility>

namespace Symb {

namespace {

// The anonymous-name counter: touched only by drawing names, so names are "__0", "__1", ... in the
// order of the draws, on any thread (it wraps silently after 2^32 draws).
std::atomic<unsigned int> anonymous_counter{0};

}  // namespace

Parameter::Parameter() { initSymbol(""); }

Parameter::Parameter(double value) : value_(value) {}

Parameter::Parameter(const std::string& name) { initSymbol(name); }

Parameter::Parameter(const Parameter& other) : value_(other.value_), anonymous_(other.anonymous_) {
    if (other.anonymous_)
        initSymbol("");
    else
        name_ = other.name_;
}

Parameter& Parameter::operator=(Parameter other) noexcept {
    std::swap(value_, other.value_);
    std::swap(name_, other.name_);
    std::swap(anonymous_, other.anonymous_);
    return *this;
}

void Parameter::initSymbol(const std::string& name) {
    if (!name.empty()) {
        name_ = name;
        anonymous_ = false;
        return;
    }
    name_ = "__" + std::to_string(anonymous_counter.fetch_add(1));
    anonymous_ = true;
}

double Parameter::value() const {
    if (!value_) throw std::runtime_error("Parameter has no value");
    return *value_;
}

std::ostream& operator<<(std::ostream& stream, const Parameter& parameter) {
    if (parameter.hasValue())
        stream << parameter.value();
    else if (!parameter.isAnonymous())
        stream << '"' << parameter.name() << '"';
    return stream;
}

}  // namespace Symb
