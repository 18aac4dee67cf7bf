// The module entry: version check, multi-phase initialisation, the exception translator and the fixed
// definition sequence of every function and class of the module.

#include <pybind11/pybind11.h>

#include "python/bindings.hpp"
#include "runtime/interrupt.hpp"

namespace py = pybind11;

namespace {

void translate_keyboard_interrupt(std::exception_ptr exception) {
    if (!exception) return;
    try {
        std::rethrow_exception(exception);
    } catch (const KeyboardInterruptException& interrupt) {
        PyErr_SetString(PyExc_KeyboardInterrupt, interrupt.what());
    }
}

constexpr const char* module_docstring =
    "Optimized native classes and functions of the photonic quantum-computing framework.";

}  // namespace

PYBIND11_MODULE(lumenwarp, m, py::multiple_interpreters::not_supported()) {
    py::register_exception_translator(translate_keyboard_interrupt);
    // The SIGINT handler is installed only around each interruptible computation (InterruptGuard);
    // at import the stop flag is just cleared and Python keeps its own handler.
    InterruptSignalHandler::interrupted.exchange(false);
    m.doc() = module_docstring;
    m.attr("__version__") = "1.4.1";

    // Steps 6-12: permanent_in, permanent_fl, permanent_cx, estimate_permanent_fl,
    //             estimate_permanent_cx, sub_permanents_fl, sub_permanents_cx
    bind_permanents(m);
    // Step 13: Annotation
    bind_Annotation(m);
    // Step 14: ParsedBasicState
    bind_ParsedBasicState(m);
    // Step 15: AnnotatedFockState
    bind_AnnotatedFockState(m);
    // Step 16: ModeIterator and FockState
    bind_FockState(m);
    // Step 17: NoisyFockState
    bind_NoisyFockState(m);
    // Step 18: StateVector
    bind_StateVector(m);
    // Step 19: npos, FSMask, FSArray, FSMap
    bind_FSMask_FSArray_FSMap(m);
    // Step 20: PostSelect
    bind_PostSelect(m);
    // Step 21: CircuitOptimizer
    bind_CircuitOptimizer(m);
    // Step 22: RectangularDecomposer
    bind_RectangularDecomposer(m);
    // Step 23: all_prob_normalize_output, SLOS_V2, SLOS_V3, SLOS
    bind_SLOS(m);
    // Step 24: ConfiguratorMap, SLAP, SLAPSampler
    bind_SLAP(m);
    // Step 25: Clifford2017
    bind_Clifford2017(m);
    // Step 26: logging
    bind_logging(m);
    // Step 27: Config
    bind_Config(m);
    // Step 28: set_seed
    bind_set_seed(m);
    // Step 29: BSCount
    bind_BSCount(m);
    // Step 30: BSSamples
    bind_BSSamples(m);
    // Step 31: FSDistribution, FSFunction
    bind_FSDistribution_FSFunction(m);
    // Step 32: SVDistribution
    bind_SVDistribution(m);
    // Step 33: SourceSampler
    bind_SourceSampler(m);
    // Step 34: SimpleSourceIterator
    bind_SimpleSourceIterator(m);
    // Step 35: Source
    bind_Source(m);
    // Step 36: SamplingSimulator
    bind_SamplingSimulator(m);
    // Step 37: StrongSimulator
    bind_StrongSimulator(m);
}
