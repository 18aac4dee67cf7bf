// libFuzzer target for the circuit reader: each input is read as a `veltrane.schema.Circuit` document.
//
// Refusals through the documented exceptions are fine (std::runtime_error for parse and format errors,
// std::invalid_argument and std::out_of_range from the components and the composite's mode check).
// Anything else is a finding: a crash, a sanitizer report, another exception, a circuit whose written
// form does not read back to the same description and structure, or a unitary that is not unitary.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/unitary_check.hpp"
#include "circuit/composite_circuit.hpp"
#include "serial/circuit_deserializer.hpp"
#include "serial/circuit_serializer.hpp"
#include "serial_fuzz_support.hpp"

namespace {

using serial_fuzz::finding;

constexpr unsigned kMaxModesForUnitary = 64;  // keeps each unitary small enough to compute on every input
// A beam splitter adds two of its phases before taking the exponential: beyond this magnitude the sum
// loses the smaller phase to rounding and the matrix drifts from unitary, as any double sum would.
constexpr double kLargestExactAngle = 1e6;

std::shared_ptr<Circuit::CompositeCircuit> read(const std::string& bytes) {
    std::istringstream stream(bytes);
    return Serial::CircuitDeserializer::deserialize(stream);
}

std::string written(const Circuit::CompositeCircuit& circuit) {
    std::ostringstream stream;
    Serial::CircuitSerializer::toStream(circuit, stream);
    return stream.str();
}

// The largest magnitude among the parameter values of the circuit and its nested circuits.
double largest_angle(const Circuit::CompositeCircuit& circuit) {
    double largest = 0.0;
    for (const auto& entry : circuit.components()) {
        for (const auto& parameter : entry.component->parameters())
            if (parameter->hasValue()) largest = std::max(largest, std::abs(parameter->value()));
        if (const auto* nested = dynamic_cast<const Circuit::CompositeCircuit*>(entry.component.get()))
            largest = std::max(largest, largest_angle(*nested));
    }
    return largest;
}

bool finite(const Matrix& matrix) {
    for (Eigen::Index index = 0; index < matrix.size(); ++index)
        if (!std::isfinite(matrix.data()[index].real()) || !std::isfinite(matrix.data()[index].imag())) return false;
    return true;
}

// Values for every variable, then the unitary: unitary up to the rounding of a long product (each fixed
// unitary was accepted at 1e-6), and equal to the unitary of the flattened copy.
void check_unitary(Circuit::CompositeCircuit& circuit, const std::shared_ptr<Circuit::CompositeCircuit>& shared) {
    if (circuit.m > kMaxModesForUnitary) return;
    circuit.setAllVariableValues(std::vector<double>(circuit.variableManager()->symbolCount(), 0.25));
    const Matrix unitary = circuit.unitary();
    if (!finite(unitary)) return;  // NaN or infinite angles in the document
    if (largest_angle(circuit) <= kLargestExactAngle && !Backend::isUnitary(unitary, 1e-3))
        finding("the unitary of a circuit read back is not unitary");
    const Matrix flattened = Circuit::CompositeCircuit(shared, true).unitary();
    if ((flattened - unitary).norm() > 1e-9 * (1.0 + unitary.norm())) finding("the flattened copy has another unitary");
}

void check(const std::string& bytes) {
    std::shared_ptr<Circuit::CompositeCircuit> circuit;
    try {
        circuit = read(bytes);
    } catch (const std::runtime_error&) {
        return;
    } catch (const std::invalid_argument&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    }
    // Anonymous parameters come back under fresh names (of other lengths, so the bytes differ), which
    // `describe` does not show: the text and the number of components stay the same.
    const std::string first = written(*circuit);
    const auto reread = read(first);
    if (reread->describe() != circuit->describe()) finding("a written circuit reads back with another description");
    if (reread->componentCount() != circuit->componentCount())
        finding("a written circuit reads back with another structure");
    check_unitary(*circuit, circuit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return serial_fuzz::run_input(data, size, check);
}
