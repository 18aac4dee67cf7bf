#pragma once

// Oracles of the sampling simulator tests (test code only): exact output laws of noisy inputs built from
// per-output permanents of each group of indistinguishable photons (the strong simulator's oracles), and a
// capture of the library's log messages.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "backend/clifford_test_support.hpp"
#include "detector/detector.hpp"
#include "simulators/strong_simulator_test_support.hpp"
#include "states/fock_state.hpp"

namespace sampling_test {

using Counts = std::vector<int>;
using Law = strong_test::Distribution;

/// The output law of an input given as its groups of mutually indistinguishable photons: each group
/// through `u` on its own (permanents over every output), the outputs added mode by mode.
inline Law output_law(const Matrix& u, const std::vector<FockState>& groups) {
    Law law{{Counts(static_cast<std::size_t>(groups.front().m()), 0), 1.0}};
    for (const FockState& group : groups)
        law = strong_test::convolve(law, strong_test::permanent_distribution(u, group.to_vect()));
    return law;
}

/// The weighted mixture of the output laws of several inputs.
inline Law mixture(const Matrix& u, const std::vector<std::pair<std::vector<FockState>, double>>& inputs) {
    Law law;
    for (const auto& [groups, weight] : inputs)
        for (const auto& [counts, p] : output_law(u, groups)) law[counts] += weight * p;
    return law;
}

/// The law of the detected counts: mode j's count c is reported as k with probability detect(c)[k].
inline Law detected_law(const Law& law, const std::vector<const Detector::ADetector*>& detectors) {
    return strong_test::detect_all(law, detectors);
}

/// The total of a count vector.
inline int total(const Counts& counts) {
    int sum = 0;
    for (int count : counts) sum += count;
    return sum;
}

/// Collects what the library logs on one channel at debug level while it lives (the channel's logger
/// is borrowed when logging is initialised, else registered here and dropped afterwards).
class LogCapture {
public:
    explicit LogCapture(const std::string& channel) : channel_(channel) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
        sink_->set_pattern("%v");
        logger_ = spdlog::get(channel);
        registered_here_ = !logger_;
        if (registered_here_) {
            logger_ = std::make_shared<spdlog::logger>(channel);
            spdlog::register_logger(logger_);
        }
        level_ = logger_->level();
        logger_->set_level(spdlog::level::debug);
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        logger_->sinks().pop_back();
        logger_->set_level(level_);
        if (registered_here_) spdlog::drop(channel_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Everything logged so far, one message per line.
    std::string text() {
        logger_->flush();
        return text_.str();
    }

private:
    std::string channel_;
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum level_ = spdlog::level::info;
    bool registered_here_ = false;
};

}  // namespace sampling_test
