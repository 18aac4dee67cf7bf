/*
 * Converts complex matrices to and from their protobuf document. Entries travel as one flat list
 * in storage order, and rows and cols give it its shape, so writing and reading must walk the
 * matrix in the same way. Stream and file overloads wrap the message overloads, and the checks on
 * shape and data kind sit in the message overload that all reading passes through.
 */
#include "serial/matrix_serialization.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

#include "schema/circuit.pb.h"
#include "serial/document_io.hpp"

namespace Serial {

namespace {

using MatrixMessage = veltrane::schema::Matrix;

// The document must define every entry and nothing else: rows x cols entries (in 64 bits), none
// negative, and entries present whenever there are any.
void refuseMalformed(const MatrixMessage& message) {
    // Widened before multiplying: 65536 x 65536 is 0 in 32 bits and would match an empty list.
    const std::int64_t rows = message.rows(), cols = message.cols();
    const std::int64_t entries = message.numeric().data_size();
    const bool unset_with_entries = message.data_case() == MatrixMessage::DATA_NOT_SET && rows * cols != 0;
    // The signs need their own test, since -2 x -2 with 4 entries has a matching product.
    if (rows < 0 || cols < 0 || unset_with_entries || entries != rows * cols)
        throw std::runtime_error(fmt::format("Malformed matrix: {} x {} with {} entries", rows, cols, entries));
}

}  // namespace

std::unique_ptr<MatrixMessage> MatrixSerialization::serialize(const Matrix& matrix) {
    auto message = std::make_unique<MatrixMessage>();
    message->set_rows(static_cast<std::int32_t>(matrix.rows()));
    message->set_cols(static_cast<std::int32_t>(matrix.cols()));
    // Selects the numeric member even when the matrix is empty and the loop adds nothing.
    auto* entries = message->mutable_numeric()->mutable_data();
    entries->Reserve(static_cast<int>(matrix.size()));
    for (Eigen::Index index = 0; index < matrix.size(); ++index) {  // row-major storage: row 0 first
        auto* entry = entries->Add();
        entry->set_real_value(matrix.data()[index].real());
        entry->set_imaginary_value(matrix.data()[index].imag());
    }
    return message;
}

void MatrixSerialization::toStream(const Matrix& matrix, std::ostream& stream) {
    writeDocument(*serialize(matrix), stream, kStreamWriteFailure);
}

void MatrixSerialization::toFile(const Matrix& matrix, const std::filesystem::path& path) {
    std::ofstream stream = openForWriting(path);
    writeDocumentToFile(*serialize(matrix), stream, path);
}

Matrix MatrixSerialization::deserialize(const MatrixMessage& message) {
    // Comes first because numeric() reads as empty for a symbolic document, which would then be
    // reported as malformed.
    if (message.data_case() == MatrixMessage::kSymbolic)
        throw std::runtime_error("Deserialization of symbolic matrices is not yet supported");
    refuseMalformed(message);
    Matrix matrix(message.rows(), message.cols());
    for (Eigen::Index index = 0; index < matrix.size(); ++index) {
        // The cast cannot overflow: the matrix size equals data_size(), which is an int.
        const auto& entry = message.numeric().data(static_cast<int>(index));
        matrix.data()[index] = {entry.real_value(), entry.imaginary_value()};
    }
    return matrix;
}

Matrix MatrixSerialization::deserialize(std::istream& stream) {
    MatrixMessage message;
    parseDocument(message, stream);
    return deserialize(message);
}

Matrix MatrixSerialization::deserialize(const std::filesystem::path& path) {
    std::ifstream stream = openForReading(path);
    return deserialize(stream);
}

}  // namespace Serial
