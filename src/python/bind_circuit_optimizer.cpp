// Python face of the circuit tools: the classes `CircuitOptimizer` and `RectangularDecomposer`, which take
// circuits as serialized `veltrane.schema.Circuit` bytes and give serialized bytes back.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "circuit/circuit_optimization_fidelity.hpp"
#include "circuit/circuit_optimizer.hpp"
#include "circuit/rectangular_decomposer.hpp"
#include "python/bindings.hpp"
#include "python/interruptible_call.hpp"
#include "python/serialized_bytes.hpp"
#include "runtime/rng.hpp"
#include "serial/circuit_deserializer.hpp"
#include "serial/circuit_serializer.hpp"

namespace py = pybind11;

namespace Python {

/// A complex matrix taken from a numpy array only as it stands: two-dimensional, dtype complex128,
/// C-contiguous; anything else does not match the argument (no conversion is attempted).
struct ExactComplexMatrix {
    // Owns its elements: the type caster below copies them out of the numpy buffer, so the matrix
    // does not depend on the array's lifetime.
    Matrix value;
};

/// The optimizer behind the Python class `CircuitOptimizer`: the fidelity fit of a deserialized template.
class CircuitOptimizerWrapper {
public:
    /// Draws one value from the calling thread's generator in every case (the trial seed when no
    /// `random_seed` is given), then reads the template ("Could not parse serialized content") and builds
    /// the fidelity problem, whose errors propagate.
    CircuitOptimizerWrapper(const Matrix& target, const std::string& serial_circuit,
                            const std::vector<int>& empty_modes, std::optional<unsigned long> random_seed)
        : CircuitOptimizerWrapper(RNG::rng(), target, serial_circuit, empty_modes, random_seed) {}

    // The three setters pass their value straight to the optimizer, with no range check or unit
    // conversion at this level.
    void setThreshold(double threshold) { optimizer_.setThreshold(threshold); }
    void setMaxTimePerTrial(double seconds) { optimizer_.setMaxTimePerTrial(seconds); }
    void setMaxEvalPerTrial(unsigned int evaluations) { optimizer_.setMaxEvalPerTrial(evaluations); }
    /// 1 - the best fitness of the latest optimization (0.0 before the first).
    double getFidelity() const { return 1.0 - optimizer_.result().getFitness(); }

    /// The best circuit of `max_trials` descents from random points, whether or not it reached the threshold.
    std::shared_ptr<Circuit::CompositeCircuit> optimize(unsigned int max_trials) {
        // The lambda captures by reference, which works because the call finishes before this
        // method returns. If it throws, for instance on an interruption, the next line is skipped
        // and no circuit is handed out.
        Python::call_interruptible([&] { optimizer_.optimize(max_trials); });
        // The circuit is generated from the result the optimizer holds, so this must follow the
        // optimization.
        return optimizer_.generateBestCircuit();
    }
    /// The best circuit of one descent from `first_guess`, whether or not it reached the threshold.
    std::shared_ptr<Circuit::CompositeCircuit> optimize(std::vector<double> first_guess) {
        // The guess was taken by value, so it can be moved into the optimizer without another
        // copy; it must not be read after this line.
        Python::call_interruptible([&] { optimizer_.optimize(std::move(first_guess)); });
        return optimizer_.generateBestCircuit();
    }

private:
    // Taking the drawn seed as a parameter forces the draw to happen before anything else, even if
    // the template then fails to parse. With random_seed 7 the trials use 7 and the drawn number
    // is dropped; without it the drawn number is used. Either way the thread's generator advances
    // by one value, so later random numbers in a script do not depend on whether a seed was given.
    CircuitOptimizerWrapper(std::uint32_t drawn_seed, const Matrix& target, const std::string& serial_circuit,
                            const std::vector<int>& empty_modes, std::optional<unsigned long> random_seed)
        : optimizer_(_problem(target, serial_circuit, empty_modes), random_seed.value_or(drawn_seed)) {}

    // Static because it runs while optimizer_ is still being initialised, when no member may be
    // used yet. The returned pointer hands ownership of the problem to the optimizer.
    static std::unique_ptr<Circuit::ACircuitOptimizationProblem> _problem(const Matrix& target,
                                                                          const std::string& serial_circuit,
                                                                          const std::vector<int>& empty_modes) {
        // The stream is built from the whole std::string, length included, so NUL bytes inside the
        // protobuf data do not cut it short.
        std::istringstream stream(serial_circuit);
        const auto circuit_template = Serial::CircuitDeserializer::deserialize(stream);
        return std::make_unique<Circuit::CircuitOptimizationFidelity>(target, circuit_template, empty_modes);
    }

    // Holds everything that lasts between Python calls: the fidelity problem, the settings and the
    // latest result that getFidelity reads. Both optimize overloads work on this same object, so
    // the later call decides what fidelity reports.
    Circuit::CircuitOptimizer optimizer_;
};

}  // namespace Python

namespace pybind11::detail {

// This specialisation has to be visible before the bindings below use ExactComplexMatrix as an
// argument; otherwise pybind11 would look for a registered Python class of that type.
template <>
struct type_caster<Python::ExactComplexMatrix> {
    // The macro declares the member named value that load fills, and the text given here is the
    // type shown in Python signatures and error messages.
    PYBIND11_TYPE_CASTER(Python::ExactComplexMatrix,
                         const_name("typing.Annotated[numpy.typing.NDArray[numpy.complex128], \"[m, n]\", "
                                    "\"flags.c_contiguous\"]"));

    // The unnamed flag is pybind11's permission to convert. It is ignored, so the strict rule
    // holds even for an argument not marked noconvert. Returning false raises nothing by itself:
    // pybind11 goes on to the next overload and raises TypeError when none matches.
    bool load(handle source, bool) {
        using Exact = array_t<std::complex<double>, array::c_style>;
        // Checks both dtype and memory layout. A 3 x 3 float64 array fails on the dtype, and the
        // transpose of a C-ordered 3 x 3 complex array fails on the layout.
        if (!isinstance<Exact>(source)) return false;
        // Borrowing adds a reference to the same array; no elements are copied or converted here.
        const auto array = reinterpret_borrow<Exact>(source);
        // The check above accepts arrays of other dimensions, such as a vector of 4 entries, and
        // reading shape(1) below needs two.
        if (array.ndim() != 2) return false;
        // The map only views the numpy buffer; assigning it to a Matrix makes the copy. The view
        // reads elements in Matrix's own storage order, so this line relies on Matrix being
        // row-major, like the C-contiguous array.
        value.value = Eigen::Map<const Matrix>(array.data(), array.shape(0), array.shape(1));
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

using lumenwarp_python::SerializedBytes;
using Python::CircuitOptimizerWrapper;
using Python::ExactComplexMatrix;

// The description of random_seed mirrors the wrapper's constructor, which draws the fallback seed
// from the thread's generator. Change the two together.
constexpr const char* circuit_optimizer_docstring =
    "CircuitOptimizer fits a unitary matrix on an interferometer containing variable parameters.\n\n"
    "A gradient descent algorithm is used to get as close as possible to the unitary matrix. The distance between "
    "the target and the result is computed with fidelity.\n\n"
    ":param target_matrix: Unitary matrix to fit\n"
    ":param serial_circuit: Byte representation of a unitary circuit serialised with the specialised protobuf call\n"
    ":param empty_modes: Optional list of modes where there won't be any input. Knowing this information makes the "
    "gradient descent easier\n    (quicker, better fidelity on the remaining columns)\n"
    ":param random_seed: Optional seed of the trials' random starting points: the same target, template and seed "
    "give\n    the same starting points on every run. Without it the seed is drawn from the calling thread's random "
    "number\n    generator, which set_seed seeds. Each optimize(max_trials) call goes on along the object's sequence "
    "of\n    starting points: a second call on the same object starts from other points than the first and may "
    "return\n    another circuit and fidelity; a new object built with the same seed starts from the first call's "
    "points again\n"
    "\n"
    "target_matrix is a two-dimensional, C-contiguous numpy array of dtype complex128 (a real or transposed array "
    "is\nrefused with TypeError). A fit ends once 1 - fidelity is below the threshold (see set_threshold).\n";

// The default of 4 trials is written here and again in the binding of optimize, so a change must
// be made in both places.
constexpr const char* optimize_trials_docstring =
    "Start the gradient descent algorithm multiple times, from arbitrary starting points.\n\n"
    ":param max_trials: Number of gradient descent algorithms to run (default 4). Several CPU cores may be used to "
    "run them parallely (see lumenwarp.Config for additional information)\n"
    ":return: Byte representation of the optimised circuit, serialised with the specialised protobuf call\n"
    "\n"
    "No further trial is launched once one has gone below the threshold, so fewer than max_trials may run. "
    "Ctrl-C stops it\nwith KeyboardInterrupt: the running trials stop at their next evaluation and no further "
    "one starts.\nThe trials start where the previous call's left off in the object's sequence of starting points "
    "(see random_seed):\nrepeating the call on the same object gives other trials, and may give another circuit "
    "and fidelity.\n";

constexpr const char* optimize_guess_docstring =
    "Start the gradient descent algorithm from guessed starting points.\n\n"
    ":param first_guess: Guessed optimized parameters\n"
    ":return: Byte representation of the optimised circuit, serialised with the specialised protobuf call\n"
    "\n"
    "Ctrl-C stops it with KeyboardInterrupt.\n";

// For example, a threshold of 1e-6 lets a descent stop once the fidelity exceeds 0.999999; a
// smaller threshold asks for a closer fit.
constexpr const char* set_threshold_docstring =
    "Set a fidelity threshold.\n\nGradient descent algorithm will try to match this threshold before stopping.\n\n"
    ":param threshold: Fidelity threshold (typically 1e-6)\n"
    "\n"
    "The threshold bounds 1 - fidelity, not the fidelity: a descent stops once 1 - fidelity is below it (default "
    "1e-6).\nset_threshold(0.999999999999) asks only for a fidelity above 1e-12, which almost any fit meets.\n";

constexpr const char* set_max_time_docstring =
    "Set a time limit for a single gradient descent.\n\n"
    ":param max_time: Time (in seconds) which stops the trial when exceeded\n";

constexpr const char* set_max_eval_docstring =
    "Set a maximum number of iterations in a single gradient descent.\n\n"
    ":param max_eval: Number of iterations which stops a trial when exceeded\n";

// As a worked count, a 4 x 4 unitary gives 4 * 3 / 2 = 6 interferometers of four components each,
// so 24 components, and 28 when the four output phase shifters are added.
constexpr const char* rectangular_decomposer_docstring =
    R"doc(RectangularDecomposer decomposes a unitary matrix into a rectangular mesh of Mach-Zehnder interferometers.

An n x n unitary becomes n(n - 1)/2 interferometers in the rectangular (Clements) layout, each a phase shifter,
a beam splitter, a phase shifter and a beam splitter whose two phases are found by a numerical minimisation,
optionally followed by one phase shifter per mode that corrects the output phases. Circuits are given as the
bytes of a serialized veltrane.schema.Circuit message.

:param precision: An entry counts as zeroed once its squared modulus is below this value (default 1e-6)
)doc";

constexpr const char* decompose_docstring =
    "Decompose a unitary matrix.\n\n"
    ":param target: Square unitary matrix to decompose\n"
    ":param add_phase_correction: When True, the circuit ends with one phase shifter per mode, so that its unitary "
    "is the target itself; otherwise it is the mesh alone, equal to the target up to one phase per output mode\n"
    ":return: Byte representation of the circuit, serialised with the specialised protobuf call\n";

constexpr const char* get_interferometer_docstring =
    "Get the circuit of the latest successful decomposition again.\n\n"
    ":param add_phase_correction: When True, the circuit ends with the output phase shifters (see decompose)\n"
    ":return: Byte representation of the circuit, serialised with the specialised protobuf call\n";

// A serialized circuit as Python bytes.
py::bytes serialized(const Circuit::CompositeCircuit& circuit) {
    // Shared by both classes, so every circuit returned to Python takes the same path: written to
    // a memory stream, then copied into a bytes object.
    std::ostringstream stream;
    Serial::CircuitSerializer::toStream(circuit, stream);
    // Building from std::string passes the length along, so zero bytes in the message are kept.
    return py::bytes(stream.str());
}

}  // namespace

// The Python name is given here, while the members are added separately in bind_CircuitOptimizer,
// which looks the class up by its C++ type alone.
void declare_CircuitOptimizer(py::module_& m) { declare_class<CircuitOptimizerWrapper>(m, "CircuitOptimizer"); }

void bind_CircuitOptimizer(py::module_& m) {
    auto cls = class_at_step<CircuitOptimizerWrapper>(m);
    // serial_circuit: bytes in the signature; a str is still taken as its UTF-8 encoding.
    cls.def(py::init([](const ExactComplexMatrix& target_matrix, const SerializedBytes& serial_circuit,
                        const std::vector<int>& empty_modes, std::optional<unsigned long> random_seed) {
                // pybind11 takes ownership of the returned pointer and deletes the wrapper along
                // with its Python object. An exception from the constructor leaves nothing to own
                // and is translated into a Python error.
                return new CircuitOptimizerWrapper(target_matrix.value, serial_circuit.value, empty_modes, random_seed);
            }),
            py::arg("target_matrix").noconvert(), py::arg("serial_circuit"),
            py::arg("empty_modes") = std::vector<int>{}, py::arg("random_seed") = py::none())
        .def(
            "optimize",
            [](CircuitOptimizerWrapper& self, unsigned int max_trials) {
                // Overloads are tried in registration order: an integer matches this one, a list
                // of floats falls through to the next, and a call with no argument fits both and
                // so runs 4 trials here. The shared pointer returned by the wrapper lives until
                // the end of the full expression, long enough for the circuit to be serialized.
                return serialized(*self.optimize(max_trials));
            },
            py::arg("max_trials") = 4, optimize_trials_docstring)
        .def(
            "optimize",
            [](CircuitOptimizerWrapper& self, std::vector<double> first_guess) {
                // pybind11 has already converted the Python sequence into a fresh vector, so
                // moving it on leaves the caller's list untouched.
                return serialized(*self.optimize(std::move(first_guess)));
            },
            py::arg("first_guess") = std::vector<double>{}, optimize_guess_docstring)
        .def("set_threshold", &CircuitOptimizerWrapper::setThreshold, py::arg("threshold"), set_threshold_docstring)
        .def("set_max_time_per_trial", &CircuitOptimizerWrapper::setMaxTimePerTrial, py::arg("max_time"),
             set_max_time_docstring)
        .def("set_max_eval_per_trial", &CircuitOptimizerWrapper::setMaxEvalPerTrial, py::arg("max_eval"),
             set_max_eval_docstring)
        .def_property_readonly("fidelity", &CircuitOptimizerWrapper::getFidelity,
                               ":return: The computed fidelity for the latest optimisation");
    cls.attr("__doc__") = circuit_optimizer_docstring;
}

void bind_RectangularDecomposer(py::module_& m) {
    auto cls = class_at_step<Circuit::RectangularDecomposer>(m);
    // The precision applies to a squared modulus, so the default 1e-6 treats an entry as zero once
    // its modulus is below 1e-3. To ask for a modulus below 1e-5, pass 1e-10.
    cls.def(py::init([](double precision) { return new Circuit::RectangularDecomposer(precision); }),
            py::arg("precision") = 1e-06)
        .def(
            "decompose",
            [](Circuit::RectangularDecomposer& self, const ExactComplexMatrix& target, bool add_phase_correction) {
                // The decomposition is stored in the object and read back on the next line, so the
                // order matters. If this call throws, nothing is returned, and get_interferometer
                // can still serve the latest successful result.
                self.decompose(target.value);
                return serialized(*self.getInterferometer(add_phase_correction));
            },
            py::arg("target").noconvert(), py::arg("add_phase_correction") = false, decompose_docstring)
        .def(
            "get_interferometer",
            [](const Circuit::RectangularDecomposer& self, bool add_phase_correction) {
                // Works on a const object and runs no new decomposition, so the circuit can be
                // fetched both with and without the output phase shifters after a single decompose
                // call.
                return serialized(*self.getInterferometer(add_phase_correction));
            },
            py::arg("add_phase_correction") = false, get_interferometer_docstring)
        .def("set_precision", &Circuit::RectangularDecomposer::setPrecision, py::arg("precision"),
             "Set the precision of the next decompositions.\n\n"
             ":param precision: An entry counts as zeroed once its squared modulus is below this value\n")
        .def("get_precision", &Circuit::RectangularDecomposer::getPrecision,
             ":return: The precision: an entry counts as zeroed once its squared modulus is below this value");
    cls.doc() = rectangular_decomposer_docstring;
}
