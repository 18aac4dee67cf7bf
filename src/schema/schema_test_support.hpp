#pragma once

// Test code only: protoc's own text encoder and decoder as an independent oracle for the wire bytes, and
// hand-made wire records.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "schema/schema_test_paths.hpp"

namespace schema_test {

/// A fresh directory under the system's temporary directory, removed with the object.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("lumenwarp_serial_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Runs protoc with `mode` ("encode" or "decode") on the message `type` of circuit.proto, from `input`.
inline std::string run_protoc(const std::string& mode, const std::string& type, const std::string& input) {
    TemporaryDirectory directory;
    const auto in = directory.path() / "in", out = directory.path() / "out";
    write_file(in, input);
    const std::string command = std::string("'") + kProtoc + "' --" + mode + "=veltrane.schema." + type + " -I '" +
                                kSchemaDir + "' circuit.proto < '" + in.string() + "' > '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("protoc failed: " + command);
    return read_file(out);
}

/// The wire bytes that protoc encodes from the text form of a message of `type`.
inline std::string protoc_encode(const std::string& type, const std::string& text) {
    return run_protoc("encode", type, text);
}

/// The text form that protoc decodes from the wire bytes of a message of `type`.
inline std::string protoc_decode(const std::string& type, const std::string& bytes) {
    return run_protoc("decode", type, bytes);
}

/// A varint.
inline std::string varint(std::uint64_t value) {
    std::string bytes;
    do {
        const auto low = static_cast<unsigned char>(value & 0x7f);
        value >>= 7;
        bytes.push_back(static_cast<char>(value ? low | 0x80 : low));
    } while (value);
    return bytes;
}

/// A length-delimited record (wire type 2) of field `field`.
inline std::string record(int field, const std::string& payload) {
    return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(payload.size()) + payload;
}

/// A varint record (wire type 0) of field `field`.
inline std::string varint_record(int field, std::uint64_t value) {
    return varint(static_cast<std::uint64_t>(field) << 3) + varint(value);
}

}  // namespace schema_test
