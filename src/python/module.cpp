// The module entry: version check, multi-phase initialisation, the exception translator and the fixed
// definition sequence of every function and class of the module.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "backend/clifford2017.hpp"
#include "backend/configurator_map.hpp"
#include "backend/slap.hpp"
#include "backend/slap_sampler.hpp"
#include "backend/slos.hpp"
#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"
#include "circuit/rectangular_decomposer.hpp"
#include "postselect/post_select.hpp"
#include "python/basic_state_protocol.hpp"
#include "python/bindings.hpp"
#include "python/collectable.hpp"
#include "python/fork_hooks.hpp"
#include "python/interpreter_lock.hpp"
#include "python/memory_reserve.hpp"
#include "python/simulator_members.hpp"
#include "runtime/config.hpp"
#include "runtime/explained_error.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/logging.hpp"
#include "simulators/sampling_simulator.hpp"
#include "simulators/strong_simulator.hpp"
#include "source/simple_source_iterator.hpp"
#include "source/source.hpp"
#include "source/source_sampler.hpp"
#include "spaces/fs_array.hpp"
#include "spaces/fs_distribution.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_map.hpp"
#include "spaces/fs_mask.hpp"
#include "spaces/state_vector.hpp"
#include "spaces/state_vector_distribution.hpp"
#include "states/annotated_fock_state.hpp"
#include "states/annotation.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"
#include "states/parsed_basic_state.hpp"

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

/// An explained error is the exception of its standard class (ExplainedInvalidArgument a ValueError,
/// ExplainedRuntimeError a RuntimeError) with its message, which stays the documented text, and its reason added
/// as the exception's note. The note is added after the catch blocks, which run no Python code.
void translate_explained_error(std::exception_ptr exception) {
    if (!exception) return;
    std::string reason;
    try {
        std::rethrow_exception(exception);
    } catch (const ExplainedInvalidArgument& error) {
        reason = error.reason();
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const ExplainedRuntimeError& error) {
        reason = error.reason();
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    PyObject* const raised = PyErr_GetRaisedException();
    PyObject* const added = PyObject_CallMethod(raised, "add_note", "s", reason.c_str());
    if (added == nullptr)
        PyErr_Clear();  // no memory for the note: the RuntimeError goes without it
    else
        Py_DECREF(added);
    PyErr_SetRaisedException(raised);
}

/// The binding library fails with a C++ exception when it cannot allocate a result's list, dict or tuple;
/// Python's MemoryError is then pending, and it is what the call raises (instead of a RuntimeError naming
/// the container). Registered for this module's functions only.
void keep_pending_memory_error(std::exception_ptr exception) {
    if (!exception) return;
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    std::rethrow_exception(exception);
}

constexpr const char* module_docstring =
    "Optimized native classes and functions of the photonic quantum-computing framework.";

/// Every class object of the module, empty, in the order of the definition sequence (the step that
/// defines each one's members is named beside it). The classes whose values hold Python objects take part
/// in the garbage collector (collectable.hpp).
void declare_classes(py::module_& m) {
    declare_class<Annotation>(m, "Annotation");                                 // step 13
    declare_class<ParsedBasicState>(m, "ParsedBasicState");                     // step 14
    declare_class<AnnotatedFockState>(m, "AnnotatedFockState");                 // step 15
    declare_class<state_protocol::mode_iterator>(m, "ModeIterator");            // step 16
    declare_class<FockState>(m, "FockState");                                   // step 16
    declare_class<NoisyFockState>(m, "NoisyFockState");                         // step 17
    declare_class<StateVector>(m, "StateVector");                               // step 18
    declare_class<FsMask>(m, "FSMask");                                         // step 19
    declare_class<FsArray>(m, "FSArray");                                       // step 19
    declare_class<FsMap>(m, "FSMap");                                           // step 19
    declare_class<PostSelect>(m, "PostSelect");                                 // step 20
    declare_CircuitOptimizer(m);                                                // step 21
    declare_class<Circuit::RectangularDecomposer>(m, "RectangularDecomposer");  // step 22
    declare_class<Backend::SLOS_V2>(m, "SLOS_V2");                              // step 23
    declare_class<Backend::SLOS_V3>(m, "SLOS_V3");                              // step 23
    declare_class<Backend::SLOS>(m, "SLOS");                                    // step 23
    declare_class<ConfiguratorMap>(m, "ConfiguratorMap");                       // step 24
    declare_class<Backend::SLAP>(m, "SLAP");                                    // step 24
    declare_class<Backend::SLAPSampler>(m, "SLAPSampler");                      // step 24
    declare_class<Backend::Clifford2017>(m, "Clifford2017");                    // step 25
    declare_class<Logging>(m, "logging");                                       // step 26
    declare_class<Config>(m, "Config");                                         // step 27
    declare_BSCount(m);                                                         // step 29
    declare_BSSamples(m);                                                       // step 30
    declare_class<FockSpaceDistribution>(m, "FSDistribution");                  // step 31
    declare_class<FockSpaceFunction>(m, "FSFunction");                          // step 31
    declare_class<StateVectorDistribution>(m, "SVDistribution");                // step 32
    declare_class<SourceSampler>(m, "SourceSampler");                           // step 33
    declare_class<SimpleSourceIterator>(m, "SimpleSourceIterator");             // step 34
    declare_class<Source>(m, "Source");                                         // step 35
    declare_class<simulators::SamplingSimulator>(m, "SamplingSimulator",  // step 36
                                                 Python::collectable<simulators::SamplingSimulator>());
    declare_class<StrongSimulator>(m, "StrongSimulator", Python::collectable<StrongSimulator>());  // step 37
}

}  // namespace

// The entry, as the binding library's PYBIND11_MODULE writes it, except that it refuses every sub-interpreter
// before anything of the binding library is set up there. Once the library has seen another interpreter, its
// lookup of numpy's C interface gives the interpreter lock up and takes it back inside a destructor at every
// numpy conversion, which aborts the process when the interpreter's exit ends a daemon thread there
// (interpreter_lock.hpp). The interpreter itself refuses the module in an isolated sub-interpreter, as the
// definition declares no support for several interpreters, but lets a legacy one (sharing the main one's
// lock) take it: the entry refuses both, with the interpreter's own text.
static int pybind11_exec_lumenwarp(PyObject*);
PYBIND11_PLUGIN_IMPL(lumenwarp) {
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module lumenwarp does not support loading in subinterpreters");
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        static py::detail::slots_array slots =
            py::detail::init_slots(&pybind11_exec_lumenwarp, py::multiple_interpreters::not_supported());
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, "lumenwarp", nullptr, 0, nullptr, slots.data(),
                                      nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

static void pybind11_init_lumenwarp(py::module_& m);

// The signals that have a Python handler.
static std::vector<int> signals_with_python_handlers() {
    const py::module_ signals = py::module_::import("_signal");
    std::vector<int> numbers;
    for (const py::handle number : signals.attr("valid_signals")())
        if (PyCallable_Check(signals.attr("getsignal")(number).ptr()) != 0) numbers.push_back(number.cast<int>());
    return numbers;
}

// Sets the module up with every signal that has a Python handler held back (InterruptSignalHandler::SignalHold).
// The set-up registers every class with the binding library, and many of the interpreter's calls it makes check
// for signals: a handler that raised inside one would end the set-up half way, with its classes registered for
// good, so that every later import would fail. Held back, a signal reaches its handler once the module is complete
// and cached; what the handler raises then ends this import as it was raised (as the import of a pure-Python module
// ends), and a later import gives the complete module. The handlers of signals taken before the hold run first,
// before anything is registered. Returns 0, or -1 with the handler's exception set.
static int set_up_holding_signals(py::module_& m) {
    std::vector<int> held;
    try {
        held = signals_with_python_handlers();
    } catch (py::error_already_set& error) {  // what a handler raised in the import of the signal module, as it was
        error.restore();
        return -1;
    }
    InterruptSignalHandler::SignalHold hold(held);
    if (PyErr_CheckSignals() != 0) return -1;
    pybind11_init_lumenwarp(m);
    py::detail::cache_completed_module(m);
    if (hold.release() && PyErr_CheckSignals() != 0) return -1;
    return 0;
}

// The exec step, as PYBIND11_MODULE_EXEC writes it, after numpy's C interface is looked up, and with the set-up
// itself made under a signal hold (above). The lookup comes first, before anything of the module is set up, and
// an exception it leaves (a KeyboardInterrupt or whatever else a signal handler raises during numpy's import, an
// installed numpy's ImportError) ends the import as it was raised, as it ends the import of a pure-Python module
// that imports numpy (the binding library would turn it into an ImportError of its own). Nothing is left half
// done then: a later import starts over.
static int pybind11_exec_lumenwarp(PyObject* module) {
    if (!Python::interpreter_lock::prepare_numpy_interface()) return -1;
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) return set_up_holding_signals(m);
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}

static void pybind11_init_lumenwarp(py::module_& m) {
    // First, so that every object the module creates is built under the memory reserve (memory_reserve.hpp).
    Python::memory_reserve::install();
    py::register_exception_translator(translate_keyboard_interrupt);
    py::register_exception_translator(translate_explained_error);
    py::register_local_exception_translator(keep_pending_memory_error);
    // The module's SIGINT handler is installed only while interruptible computations run (run_interruptible):
    // at import Python keeps its own handler.
    Python::register_fork_hooks();
    m.doc() = module_docstring;
    m.attr("__version__") = "1.4.1";
    declare_classes(m);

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

    // Pickling, uninitialised objects, and results that run out of memory (surface_rules.hpp).
    Python::apply_surface_rules(m);
}
