#pragma once

// Moving whole documents of the serialized format between messages, streams and files, with the
// format's error texts.

#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>

namespace google::protobuf {
class Message;
}

namespace Serial {

/// Parses `message` from the whole remaining content of `stream`. Throws std::runtime_error "Could not
/// parse serialized content" when it is not a valid encoding (a truncated or malformed record, invalid
/// UTF-8 in a string field, messages nested more than 100 levels deep).
void parseDocument(google::protobuf::Message& message, std::istream& stream);

/// A binary input stream on `path`. Throws std::runtime_error "File not found: <path>" when the path does
/// not exist or is not a regular file, "Could not open file: <path>" when it cannot be opened; other file
/// status errors pass as std::filesystem::filesystem_error.
std::ifstream openForReading(const std::filesystem::path& path);

/// A binary output stream on `path`, created or truncated. Throws std::runtime_error "Could not serialize
/// circuit to file: <path>" when it cannot be opened.
std::ofstream openForWriting(const std::filesystem::path& path);

/// Writes `message` to `stream` and flushes it; throws std::runtime_error `failure` when the stream has
/// failed by then (a closed stream, a full disk), so a failed write is never reported as success.
void writeDocument(const google::protobuf::Message& message, std::ostream& stream, const std::string& failure);

/// The failure text of writes to a file: "Could not serialize circuit to file: <path>".
std::string fileWriteFailure(const std::filesystem::path& path);

/// The failure text of writes to a stream: "Could not serialize to stream".
inline constexpr const char* kStreamWriteFailure = "Could not serialize to stream";

/// Writes `message` to the file `stream` opened by `openForWriting` on `path`, flushes and closes it;
/// throws std::runtime_error "Could not serialize circuit to file: <path>" when any of it fails.
void writeDocumentToFile(const google::protobuf::Message& message, std::ofstream& stream,
                         const std::filesystem::path& path);

}  // namespace Serial
