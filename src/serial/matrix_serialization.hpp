#pragma once

// Complex matrices to and from `veltrane.schema.Matrix` documents, as messages, streams and files.

#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>

#include "backend/matrix.hpp"
#include "serial/schema_types.hpp"

namespace Serial {

/// Converts between the system's complex matrix and its document. Stateless.
class MatrixSerialization {
public:
    /// `rows`, `cols` and, always, `numeric` with the rows x cols entries in row-major order.
    static std::unique_ptr<veltrane::schema::Matrix> serialize(const Matrix& matrix);
    /// Writes the document to `stream`; throws std::runtime_error "Could not serialize to stream" when
    /// the stream has failed after writing and flushing.
    static void toStream(const Matrix& matrix, std::ostream& stream);
    /// Writes the document to the file `path` (created or truncated); throws std::runtime_error "Could
    /// not serialize circuit to file: <path>" when the file cannot be opened or written.
    static void toFile(const Matrix& matrix, const std::filesystem::path& path);

    /// The matrix of a document. Throws std::runtime_error "Deserialization of symbolic matrices is not
    /// yet supported" for `symbolic` data, then "Malformed matrix: {rows} x {cols} with {n} entries"
    /// when rows or cols is negative or the entries are not exactly rows x cols (checked before
    /// anything is allocated).
    static Matrix deserialize(const veltrane::schema::Matrix& message);
    /// The matrix of the document that is the whole remaining content of `stream`; std::runtime_error
    /// "Could not parse serialized content" when it is not one.
    static Matrix deserialize(std::istream& stream);
    /// The matrix of the document in the file `path`; std::runtime_error "File not found: <path>" or
    /// "Could not open file: <path>" when it cannot be read.
    static Matrix deserialize(const std::filesystem::path& path);
};

}  // namespace Serial
