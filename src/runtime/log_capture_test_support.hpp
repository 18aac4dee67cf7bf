#pragma once

// Test code only: a capture of what the library logs on one channel.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

namespace runtime_test {

/// Collects what the library logs on one channel at debug level while it lives, one message per line
/// without prefix. The channel's logger is borrowed when logging is initialised (its level comes back
/// afterwards), else registered here and dropped afterwards. Captures may nest on one channel.
class LogCapture {
public:
    explicit LogCapture(const std::string& channel)
        : channel_(channel), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
        sink_->set_pattern("%v");
        logger_ = spdlog::get(channel_);
        registered_here_ = !logger_;
        if (registered_here_) {
            logger_ = std::make_shared<spdlog::logger>(channel_);
            spdlog::register_logger(logger_);
        }
        level_ = logger_->level();
        logger_->set_level(spdlog::level::debug);
        logger_->sinks().push_back(sink_);
    }

    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(level_);
        if (registered_here_) spdlog::drop(channel_);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Everything logged on the channel since the capture began.
    std::string text() {
        logger_->flush();
        return text_.str();
    }

private:
    std::string channel_;
    std::ostringstream text_;  // before sink_, which writes into it
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum level_ = spdlog::level::info;
    bool registered_here_ = false;
};

}  // namespace runtime_test
