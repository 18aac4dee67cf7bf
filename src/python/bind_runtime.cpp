// Python face of the runtime services: the `logging` class, `Config` and `set_seed`.

#include <pybind11/pybind11.h>

#include <stdexcept>

#include "python/bindings.hpp"
#include "runtime/config.hpp"
#include "runtime/logging.hpp"
#include "runtime/rng.hpp"

namespace py = pybind11;

namespace {

// The binding library's enumerations accept any integer (`logging.channel(7)`): refuse values that are
// not members before they can index a name table or reach the logging library's level tables.
Logging::Channel checked_channel(Logging::Channel channel) {
    // Returns its argument so that the check can be written inside the call that uses the channel.
    // pybind11 turns std::invalid_argument into Python's ValueError.
    if (!Logging::isValidChannel(channel))
        throw std::invalid_argument(fmt::format("invalid logging channel {}", static_cast<int>(channel)));
    return channel;
}

spdlog::level::level_enum checked_level(spdlog::level::level_enum level) {
    // The comparison relies on the numeric order of spdlog's levels, from debug = 1 up to off = 6.
    // So 0, which is spdlog's trace, and 7 are both refused, and what remains is exactly the set
    // of members that the Python enumeration offers.
    if (static_cast<int>(level) < spdlog::level::debug || static_cast<int>(level) > spdlog::level::off)
        throw std::invalid_argument(fmt::format("invalid logging level {}", static_cast<int>(level)));
    return level;
}

// The level is a template parameter so that each instantiation is an ordinary function of two
// arguments, whose address can be given to def_static under the name of its level.
template <spdlog::level::level_enum Level>
void log_message(const std::string& message, Logging::Channel channel) {
    // The channel is checked before it is used for logging, so a bad one raises and logs nothing.
    // The view points into `message`, which lives until this function returns.
    log_on_channel(checked_channel(channel), Level, std::string_view(message));
}

// The settings belong to the whole process, so an assignment made in one Python module is seen by
// the others.
constexpr const char* config_docstring = R"doc(Global configuration of the library.

All members are static: no instance is needed, read and assign them on the class.

- compute_max_thread_count: upper bound on the CPU threads used by the parallel algorithms (circuit
  optimizer, Clifford & Clifford sampling, permanents and their Gurvits estimate, noisy sampling
  simulator); 0 means as many threads as the hardware offers.
- use_single_precision: the Clifford & Clifford back-end computes in single precision when True
  (used by that back-end only).
- unitary_check_precision: tolerance of the unitarity test of matrices; large matrices may need a
  larger value.

Example:
    >>> Config.compute_max_thread_count = 4
    >>> Config.unitary_check_precision = 1e-4
)doc";

constexpr const char* logging_docstring = R"doc(The library's logging, on three channels: general, resources and user.

Nothing is logged until `initialize` has run, and nothing is written until `enable_console` or `enable_file`
is called. All members are static: no instance is needed. Levels are members of `logging.level` (debug, info,
warn, err, critical, off) and channels members of `logging.channel` (general, resources, user).

Example:
    >>> import lumenwarp as lw
    >>> lw.logging.initialize()  # give a file path to write size-rotated log files too
    >>> lw.logging.enable_console()
    >>> lw.logging.info("Starting the simulation", lw.logging.channel.user)
)doc";

#define LUMENWARP_MESSAGE_DOC_TAIL                     \
    "\n\n:param message: the text, written as it is\n" \
    ":param channel: a logging.channel, general when not given"

constexpr const char* debug_doc = "Log a message at level debug" LUMENWARP_MESSAGE_DOC_TAIL;
constexpr const char* info_doc = "Log a message at level info" LUMENWARP_MESSAGE_DOC_TAIL;
constexpr const char* warn_doc = "Log a message at level warn" LUMENWARP_MESSAGE_DOC_TAIL;
// The Python method is called `error`, while the matching member of logging.level is `err`, as in
// spdlog.
constexpr const char* error_doc = "Log a message at level err" LUMENWARP_MESSAGE_DOC_TAIL;
constexpr const char* critical_doc = "Log a message at level critical" LUMENWARP_MESSAGE_DOC_TAIL;

#undef LUMENWARP_MESSAGE_DOC_TAIL

}  // namespace

// Registers the class, then its two enumerations nested inside it, then the static methods that
// use them. Values coming from Python pass through checked_level and checked_channel before they
// reach the logging code, so a method added here with a level or channel parameter should do the
// same.
void bind_logging(py::module_& m) {
    auto logging = class_at_step<Logging>(m);
    // Both enumerations must be registered before the methods below. pybind11 converts a default
    // argument such as spdlog::level::info to a Python object while def_static runs, and it fails
    // when the import of the module meets a type it does not know yet.
    py::enum_<spdlog::level::level_enum>(logging, "level")
        .value("debug", spdlog::level::debug)
        .value("info", spdlog::level::info)
        .value("warn", spdlog::level::warn)
        .value("err", spdlog::level::err)
        .value("critical", spdlog::level::critical)
        .value("off", spdlog::level::off);
    // The scope argument is the class itself, so Python code writes logging.channel.user, and no
    // separate `channel` name appears in the module.
    py::enum_<Logging::Channel>(logging, "channel")
        .value("general", Logging::Channel::General)
        .value("resources", Logging::Channel::Resources)
        .value("user", Logging::Channel::User);

    // The default arguments are converted once, here, and reused for each call. A default logs to
    // `general`, so callers name a channel just when they want another one.
    logging
        .def_static(
            "initialize",
            [](const std::string& log_filepath, spdlog::level::level_enum initial_level) {
                // The level is checked while the arguments are being prepared, so an invalid one
                // raises ValueError before Logging::initialize has started and leaves the logging
                // as it was.
                Logging::initialize(log_filepath, checked_level(initial_level));
            },
            py::arg("log_filepath") = "", py::arg("initial_level") = spdlog::level::info,
            "This method must be called prior to any use of the class")
        .def_static("enable_file", &Logging::enableFile,
                    "Switch the log file on (when `initialize` was given a file path)")
        .def_static("disable_file", &Logging::disableFile, "Switch the log file off")
        .def_static("enable_console", &Logging::enableConsole, "Switch the console log on")
        .def_static("disable_console", &Logging::disableConsole, "Switch the console log off")
        .def_static(
            "set_level",
            [](spdlog::level::level_enum level, Logging::Channel channel) {
                // Both checks finish before setLevel is entered, so a bad value changes no level.
                // C++ leaves the order of the two checks open: when both values are invalid,
                // either message may be the one raised.
                Logging::setLevel(checked_channel(channel), checked_level(level));
            },
            py::arg("level"), py::arg("channel") = Logging::Channel::General,
            "Set the lowest level of the messages that a channel logs.\n\n"
            ":param level: a logging.level\n"
            ":param channel: a logging.channel, general when not given")
        .def_static("debug", &log_message<spdlog::level::debug>, py::arg("message"),
                    py::arg("channel") = Logging::Channel::General, debug_doc)
        .def_static("info", &log_message<spdlog::level::info>, py::arg("message"),
                    py::arg("channel") = Logging::Channel::General, info_doc)
        .def_static("warn", &log_message<spdlog::level::warn>, py::arg("message"),
                    py::arg("channel") = Logging::Channel::General, warn_doc)
        .def_static("error", &log_message<spdlog::level::err>, py::arg("message"),
                    py::arg("channel") = Logging::Channel::General, error_doc)
        .def_static("critical", &log_message<spdlog::level::critical>, py::arg("message"),
                    py::arg("channel") = Logging::Channel::General, critical_doc);
    logging.doc() = logging_docstring;
}

// Exposes the fields of the global `config` object as static properties. The getters and setters
// receive the Python class as their first argument and ignore it, because the values live in that
// one C++ object and not in Python.
void bind_Config(py::module_& m) {
    auto config_class = class_at_step<Config>(m);
    // pybind11's metaclass routes an assignment on the class, such as Config.use_single_precision
    // = True, to the setter; with an ordinary property it would replace the property itself. The
    // thread count is taken as a signed number so that a negative one can be seen at all.
    config_class
        .def_property_static(
            "compute_max_thread_count", [](const py::object&) { return config.compute_max_thread_count; },
            [](const py::object&, int32_t count) {
                // A negative count would wrap to a thread count in the billions: refuse it, keep the old value.
                if (count < 0) throw py::type_error("compute_max_thread_count must not be negative");
                // The cast is exact because negative values were refused above. The largest count
                // that can be set is 2147483647, since a larger integer does not convert to
                // int32_t and pybind11 raises TypeError.
                config.compute_max_thread_count = static_cast<uint32_t>(count);
            },
            "The upper bound on the CPU threads of the parallel algorithms; 0 (the default) means as many as the "
            "hardware offers.")
        .def_property_static(
            "use_single_precision", [](const py::object&) { return config.use_single_precision; },
            [](const py::object&, bool single) { config.use_single_precision = single; },
            "Whether the Clifford & Clifford back-end computes in single precision (False by default).")
        .def_property_static(
            "unitary_check_precision", [](const py::object&) { return config.unitary_check_precision; },
            [](const py::object&, double precision) { config.unitary_check_precision = precision; },
            "The tolerance of the unitarity test of matrices (1e-6 by default).");
    config_class.attr("__doc__") = config_docstring;
}

// The seed applies to the thread that makes the call, so it has to be set on the same thread that
// later starts the draws. It is a 32-bit unsigned value: a negative number, or one from 4294967296
// upwards, is refused with TypeError before the generator is touched.
void bind_set_seed(py::module_& m) {
    m.def(
        "set_seed", [](uint32_t seed) { RNG::seed_thread(seed); }, py::arg("seed"),
        "Fix the seed of the calling thread's random number generator, which every random draw of the library "
        "made on\nthis thread uses. Other threads keep their own generators: each thread starts from a random "
        "seed of its own\nuntil it calls set_seed.\n\n"
        "Parallel computations are deterministic once a seed has been set: every task draws its own seed "
        "from the calling thread's generator.\nOnly how a sampler shares its samples among its threads depends on "
        "timing, so samples drawn on several threads may differ from run to run.\n\n"
        "A process forked from this one starts from a fresh random seed, whether or not this one was seeded: "
        "a forked\nchild (a worker of a multiprocessing pool) that should draw reproducibly calls set_seed "
        "itself.");
}
