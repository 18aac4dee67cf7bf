/*
 * Routes the library's log messages through one spdlog logger per channel, all of them writing to
 * a shared console sink and, when a file path is set, a shared rotating file sink. Initialisation
 * builds the sinks, registers the loggers by channel name and then applies level overrides from
 * the environment. Later calls find a logger again through spdlog's registry by that name, while
 * the two static sinks serve to switch console and file output on or off. A message therefore has
 * to pass its logger's level first and then each sink's own level.
 */
#include "runtime/logging.hpp"

#include <array>
#include <cstdlib>

#include <spdlog/cfg/helpers.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace {

// Indexed by the integer value of a channel, so the order here must match the enumerators; the
// size is also the upper bound of the validity check.
constexpr std::array<std::string_view, 3> channel_names{"General", "Resources", "User"};

/// The %N flag of the file pattern: a blank for "General", else the first letter of the logger name.
class formatter_short_name : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
        const char mark = (name == "General" || name.empty()) ? ' ' : name.front();
        dest.push_back(mark);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<formatter_short_name>();
    }
};

}  // namespace

// Null until initialisation succeeds; a non-null console sink is what marks logging as
// initialised.
std::shared_ptr<spdlog::sinks::sink> Logging::sink_console;
std::shared_ptr<spdlog::sinks::sink> Logging::sink_file;

// Compares as a signed int, so a value cast into the enum from outside is rejected on both sides:
// with three names, -1 and 3 both fail.
bool Logging::isValidChannel(Channel channel) noexcept {
    const int value = static_cast<int>(channel);
    return value >= 0 && value < static_cast<int>(channel_names.size());
}

bool Logging::isValidLevel(spdlog::level::level_enum level) noexcept {
    const int value = static_cast<int>(level);
    return value >= spdlog::level::trace && value <= spdlog::level::off;
}

std::string_view Logging::channelName(Channel channel) {
    if (!isValidChannel(channel))
        throw std::invalid_argument(fmt::format("invalid logging channel {}", static_cast<int>(channel)));
    return channel_names[static_cast<size_t>(channel)];
}

// An empty path keeps the default path of the settings rather than turning the file off.
void Logging::initialize(const std::string& file_path, spdlog::level::level_enum level) {
    Config__Logging settings;
    if (!file_path.empty()) settings.file_path = file_path;
    settings.level = level;
    initialize_(settings);
}

void Logging::initialize_(Config__Logging settings) {
    if (sink_console) {
        log_on_channel(Channel::General, spdlog::level::err, "initialize was already called before, ignoring this call");
        return;
    }
    // Everything is built in locals first: a file sink that cannot be created throws before any
    // global state changes, so a later call can still initialise logging.
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
    console->set_pattern(settings.console_pattern);

    std::shared_ptr<spdlog::sinks::sink> file;
    if (!settings.file_path.empty()) {
        file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            settings.file_path, static_cast<size_t>(settings.max_file_size), static_cast<size_t>(settings.max_files),
            settings.rotate_on_open);
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
        formatter->add_flag<formatter_short_name>('N').set_pattern(settings.file_pattern);
        file->set_formatter(std::move(formatter));
    }

    for (const auto name : channel_names) {
        // Registering a name that is already taken throws, so a logger registered earlier under
        // this name is dropped first; code still holding that logger keeps its old sinks.
        spdlog::drop(std::string(name));
        auto logger = std::make_shared<spdlog::logger>(std::string(name));
        logger->set_level(settings.level);
        logger->sinks().push_back(console);
        if (file) logger->sinks().push_back(file);
        spdlog::register_logger(logger);
        // Flushes after every message from trace up, so that little is lost if the process dies.
        logger->flush_on(spdlog::level::trace);
    }
    sink_console = console;
    sink_file = file;

    // The caller's level stands unless SPDLOG_LEVEL overrides it: the fixed "=info" level text is not
    // applied here, since it would silently override both.
    sink_console->set_level(settings.console_enabled ? spdlog::level::trace : spdlog::level::off);
    if (sink_file) sink_file->set_level(settings.file_enabled ? spdlog::level::trace : spdlog::level::off);
    if (!settings.env_variable.empty()) configureFromEnvironmentVariable(settings.env_variable);
}

// Takes spdlog's level list, e.g. "warn,User=debug": a bare level applies to all loggers, a named
// one to that logger alone.
void Logging::configure(const std::string& levels) {
    if (!levels.empty()) spdlog::cfg::helpers::load_levels(levels);
}

void Logging::configureFromEnvironmentVariable(const std::string& variable) {
    const char* value = std::getenv(variable.c_str());
    if (value != nullptr && *value != '\0') configure(value);
}

// Trace lets through whatever the loggers pass, so their own levels decide again; before
// initialisation this does nothing.
void Logging::enableConsole() {
    if (sink_console) sink_console->set_level(spdlog::level::trace);
}
void Logging::disableConsole() {
    if (sink_console) sink_console->set_level(spdlog::level::off);
}
void Logging::enableFile() {
    if (sink_file) sink_file->set_level(spdlog::level::trace);
}
void Logging::disableFile() {
    if (sink_file) sink_file->set_level(spdlog::level::off);
}

void Logging::setLevel(Channel channel, spdlog::level::level_enum level) {
    if (!isValidChannel(channel) || !isValidLevel(level)) return;
    if (auto logger = spdlog::get(std::string(channelName(channel)))) logger->set_level(level);
}

void log_on_channel(Logging::Channel channel, spdlog::level::level_enum level, std::string_view message) {
    if (!Logging::isValidChannel(channel) || !Logging::isValidLevel(level)) return;
    // The message is passed as an argument, not as the format string, so braces in it are printed
    // as they are. With no logger registered under the name, it is discarded.
    if (auto logger = spdlog::get(std::string(Logging::channelName(channel))))
        logger->log(level, "{}", message);
}
