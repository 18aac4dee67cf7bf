#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

/// The logging set-up handed to `Logging::initialize_`.
struct Config__Logging {
    bool console_enabled = false;
    std::string console_pattern = "[%l] %v";
    bool file_enabled = false;
    std::string file_path;
    std::string file_pattern = "[%Y-%m-%d %H:%M:%S.%e]%N[%L] %v";
    bool rotate_on_open = false;
    uint64_t max_file_size = 1048576;
    uint64_t max_files = 5;
    spdlog::level::level_enum level = spdlog::level::info;
    std::string env_variable = "SPDLOG_LEVEL";
    std::string levels = "=info";
};

/// Process-wide logging over three named channels, a console sink and an optional rotating file
/// sink, both switched off until enabled. Nothing is logged before `initialize`.
class Logging {
public:
    enum class Channel : int { General = 0, Resources = 1, User = 2 };

    /// The logger name of a channel; throws std::invalid_argument for a value outside the three channels.
    static std::string_view channelName(Channel channel);
    /// True when `channel` is one of the three channels.
    static bool isValidChannel(Channel channel) noexcept;
    /// True when `level` is one of spdlog's levels (trace to off).
    static bool isValidLevel(spdlog::level::level_enum level) noexcept;

    /// Builds sinks and channel loggers at `level` (then applies SPDLOG_LEVEL when set); a second
    /// call only logs "initialize was already called before, ignoring this call". A file sink that
    /// cannot be created throws and leaves logging uninitialised, so a later call can succeed.
    static void initialize(const std::string& file_path, spdlog::level::level_enum level);
    static void initialize_(Config__Logging settings);

    /// Applies a spdlog level-list text ("=debug", "User=off,General=info"); empty changes nothing.
    static void configure(const std::string& levels);
    static void configureFromEnvironmentVariable(const std::string& variable);

    static void enableConsole();
    static void disableConsole();
    static void enableFile();
    static void disableFile();
    static void setLevel(Channel channel, spdlog::level::level_enum level);

    static std::shared_ptr<spdlog::sinks::sink> sink_console;
    static std::shared_ptr<spdlog::sinks::sink> sink_file;
};

/// Logs `message` on `channel`; dropped silently when the channel's logger does not exist.
void log_on_channel(Logging::Channel channel, spdlog::level::level_enum level, std::string_view message);

/// Logs a formatted message on `channel`; the text is formatted only when the level passes the filter.
template <typename... Args>
void log_on_channel(Logging::Channel channel, spdlog::level::level_enum level, fmt::format_string<Args...> format,
                    Args&&... args) {
    if (!Logging::isValidChannel(channel)) return;
    if (auto logger = spdlog::get(std::string(Logging::channelName(channel))))
        logger->log(level, format, std::forward<Args>(args)...);
}
