/*
 * Holds the shared steps for moving protobuf messages through streams and files, turning each
 * failure into a std::runtime_error. Reading opens a file and then parses it to its end; writing
 * opens, serializes, flushes and, for files, closes. A stream's state is checked after each of
 * these steps that can fail late.
 */
#include "serial/document_io.hpp"

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include <stdexcept>

namespace Serial {

void parseDocument(google::protobuf::Message& message, std::istream& stream) {
    if (!message.ParseFromIstream(&stream)) throw std::runtime_error("Could not parse serialized content");
}

std::ifstream openForReading(const std::filesystem::path& path) {
    // A missing path gives a status, not an exception, so it lands in this message, as a directory
    // does. Symbolic links are followed.
    if (!std::filesystem::is_regular_file(std::filesystem::status(path)))
        throw std::runtime_error(fmt::format("File not found: {}", path.string()));
    std::ifstream stream(path, std::ios::in | std::ios::binary);
    if (!stream) throw std::runtime_error(fmt::format("Could not open file: {}", path.string()));
    return stream;
}

std::string fileWriteFailure(const std::filesystem::path& path) {
    return fmt::format("Could not serialize circuit to file: {}", path.string());
}

std::ofstream openForWriting(const std::filesystem::path& path) {
    std::ofstream stream(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!stream) throw std::runtime_error(fileWriteFailure(path));
    return stream;
}

void writeDocument(const google::protobuf::Message& message, std::ostream& stream, const std::string& failure) {
    const bool written = message.SerializePartialToOstream(&stream);
    // Buffered bytes may reach the device only now, so the state is tested after the flush.
    stream.flush();
    if (!written || !stream) throw std::runtime_error(failure);
}

void writeDocumentToFile(const google::protobuf::Message& message, std::ofstream& stream,
                         const std::filesystem::path& path) {
    writeDocument(message, stream, fileWriteFailure(path));
    // Closing can fail too and then sets the stream's fail bit, which the destructor would
    // swallow.
    stream.close();
    if (!stream) throw std::runtime_error(fileWriteFailure(path));
}

}  // namespace Serial
