/*
 * Drives the logging singleton through one ordered run, from a call before set-up to a
 * switched-off file sink, then compares the log file's lines with the expected ones. Each step
 * relies on the state left by those before it.
 */
#include "runtime/logging.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened yields an empty string, so a missing log shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

// Logging is process-wide and initialised once, so one test walks through its whole life.
TEST(Logging, LifecycleLevelsAndFileMarks) {
    log_on_channel(Logging::Channel::General, spdlog::level::err, "dropped before initialize");
    EXPECT_EQ(spdlog::get("General"), nullptr);

    const auto folder = std::filesystem::temp_directory_path() / "lumenwarp_logging_test";
    std::filesystem::remove_all(folder);
    const auto path = folder / "run.log";

    // An inherited SPDLOG_LEVEL would be applied over the warn level passed below.
    unsetenv("SPDLOG_LEVEL");
    Logging::initialize(path.string(), spdlog::level::warn);
    Logging::enableFile();
    log_on_channel(Logging::Channel::General, spdlog::level::info, "below the caller's level");
    log_on_channel(Logging::Channel::General, spdlog::level::warn, "general {}", 1);
    log_on_channel(Logging::Channel::Resources, spdlog::level::err, "resources");
    Logging::setLevel(Logging::Channel::User, spdlog::level::debug);
    log_on_channel(Logging::Channel::User, spdlog::level::debug, "user debug");
    log_on_channel(static_cast<Logging::Channel>(7), spdlog::level::err, "unknown channel is dropped");
    // Must come before disableFile, since its error line is expected in the file.
    Logging::initialize("", spdlog::level::trace);  // refused, logged on General
    Logging::disableFile();
    log_on_channel(Logging::Channel::General, spdlog::level::critical, "file switched off");

    std::stringstream lines(read_file(path));
    std::vector<std::string> tails;
    // Cuts the timestamp, which differs per run: brackets 2 + date 10 + space 1 + time 8 + dot and
    // milliseconds 4 = 25 characters.
    for (std::string line; std::getline(lines, line);) tails.push_back(line.substr(25));
    EXPECT_EQ(tails, (std::vector<std::string>{" [W] general 1", "R[E] resources", "U[D] user debug",
                                               " [E] initialize was already called before, ignoring this call"}));
    std::filesystem::remove_all(folder);
}
