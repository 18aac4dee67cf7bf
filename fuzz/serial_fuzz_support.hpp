#pragma once

// Shared by the fuzz targets of the serialized-format readers: how a finding is reported, and silence
// for the protobuf runtime's own log lines (invalid UTF-8 is an expected refusal, not news).

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace serial_fuzz {

/// Reports a finding and stops the run, leaving the input as a crash artifact.
[[noreturn]] inline void finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

/// Discards the protobuf runtime's log lines from now on.
inline void silence_protobuf() {
    static const bool silenced = [] {
        google::protobuf::SetLogHandler(nullptr);
        return true;
    }();
    (void)silenced;
}

/// The body of a target: silences protobuf, hands the input to `check` as bytes, and reports any
/// exception that `check` lets through as a finding.
template <class Check>
int run_input(const std::uint8_t* data, std::size_t size, Check check) {
    silence_protobuf();
    try {
        check(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception& error) {
        finding(std::string("undocumented exception: ") + error.what());
    }
    return 0;
}

}  // namespace serial_fuzz
