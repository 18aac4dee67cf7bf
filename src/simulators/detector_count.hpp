#pragma once

// The refusal, shared by both simulators, of an input whose modes do not meet the detectors set, one per mode.

#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>

#include "runtime/explained_error.hpp"

namespace simulators {

/// Why an empty input distribution is refused, beside the message of the refusal.
inline constexpr const char* empty_input_reason = "the input distribution is empty";

/// std::invalid_argument "State length ({}) and detector count ({}) do not match" for an input of `mode_count`
/// modes and `detector_count` detectors.
inline std::invalid_argument detector_count_error(int mode_count, std::size_t detector_count) {
    return std::invalid_argument(
        fmt::format("State length ({}) and detector count ({}) do not match", mode_count, detector_count));
}

/// The same refusal for an empty input distribution, which has no mode count (-1): an ExplainedInvalidArgument
/// whose reason says that the input is empty.
inline ExplainedInvalidArgument empty_input_detector_count_error(std::size_t detector_count) {
    return ExplainedInvalidArgument(detector_count_error(-1, detector_count).what(), empty_input_reason);
}

}  // namespace simulators
