// Python face of the Clifford & Clifford (2017) sampling back-end: the class `Clifford2017`.

#include "python/opaque_types.hpp"

#include "backend/clifford2017.hpp"
#include "python/array_conversion.hpp"
#include "python/bindings.hpp"
#include "python/interruptible_call.hpp"

namespace py = pybind11;

namespace {

// bind_Clifford2017 attaches this text to the class as its docstring. The example follows the call
// order that users need: the unitary and the input state are set on the object first, and sampling
// then takes no argument but a count.
constexpr const char* clifford_docstring =
    R"doc(Sampling back-end drawing output states with the Clifford & Clifford 2017 algorithm.

Sample generation is spread over several CPU cores; their number is set through
`Config.compute_max_thread_count` (single precision through `Config.use_single_precision`).

Example:
    >>> from lumenwarp import Clifford2017, FockState
    >>> clifford = Clifford2017()
    >>> clifford.set_unitary(unitary)
    >>> clifford.set_input_state(FockState([1, 1, 0]))
    >>> samples = clifford.samples(1000)
)doc";

}  // namespace

// The setters store their argument in the wrapped back-end, and `sample` and `samples` read it
// from there, so one configured object can serve many sampling calls.
void bind_Clifford2017(py::module_& m) {
    auto cls = class_at_step<Backend::Clifford2017>(m);
    cls.def(py::init<>())
        .def(
            "set_input_state",
            [](Backend::Clifford2017& self, const FockState& input_state) { self.setInputState(input_state); },
            py::arg("input_state"), "Sets the input Fock state of the sampling.\n\n:param input_state: the input state")
        .def("set_unitary", &Python::set_unitary<Backend::Clifford2017>, py::arg("u"),
             "Sets the unitary matrix to sample with.\n\n:param u: a square unitary matrix, entry [k, i] the amplitude "
             "from input mode i to output mode k")
        .def(
            "sample",
            [](Backend::Clifford2017& self) {
                // The lambda captures `self` by reference, which holds only because the call hands
                // its result back before this binding returns.
                return Python::call_interruptible([&] { return self.sample(); });
            },
            "Generates one output sample.\n\nCtrl-C stops it with KeyboardInterrupt.\n\n"
            ":return: the sampled output state")
        .def(
            "samples",
            [](Backend::Clifford2017& self, unsigned int count) -> BSSamples {
                // An `unsigned int` count means that pybind11 rejects a negative number or one
                // above 2**32 - 1 with TypeError before this body runs. For example, `samples(-1)`
                // never reaches the back-end.
                return Python::call_interruptible([&] { return self.samples(count); });
            },
            py::arg("count"),
            "Generates a list of samples, parallelised according to the module configuration.\n\n"
            "It reports its progress to nobody, and only Ctrl-C stops it: the progress callback of a "
            "SamplingSimulator built\non this back-end serves that simulator's runs alone.\n\n"
            "Ctrl-C stops it with KeyboardInterrupt; under a SIGINT handler that does not raise, a run stopped "
            "between two\nsamples returns those drawn so far.\n\n"
            "Every sample asked for must fit in memory: a count whose samples cannot be held raises MemoryError, "
            "saying how\nmuch they take, before any is drawn.\n\n"
            ":param count: the number of samples, at most 2**32 - 1\n"
            ":return: the samples, fewer than `count` when the sampling was stopped between samples");
    // The class object comes from class_at_step, which is given no text here, so the docstring is
    // set as an attribute once the methods are defined.
    cls.attr("__doc__") = clifford_docstring;
}
