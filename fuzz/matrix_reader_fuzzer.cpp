// libFuzzer target for the matrix reader: each input is read as a `veltrane.schema.Matrix` document.
//
// std::runtime_error refusals (parse errors, symbolic or malformed matrices) are fine. Anything else is
// a finding: a crash, a sanitizer report (a read or write outside the matrix), another exception, or a
// matrix that does not survive writing and reading back bit for bit.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "serial/matrix_serialization.hpp"
#include "serial_fuzz_support.hpp"

namespace {

using serial_fuzz::finding;

Matrix read(const std::string& bytes) {
    std::istringstream stream(bytes);
    return Serial::MatrixSerialization::deserialize(stream);
}

std::string written(const Matrix& matrix) {
    std::ostringstream stream;
    Serial::MatrixSerialization::toStream(matrix, stream);
    return stream.str();
}

void check(const std::string& bytes) {
    Matrix matrix;
    try {
        matrix = read(bytes);
    } catch (const std::runtime_error&) {
        return;
    }
    const std::string first = written(matrix);
    const Matrix reread = read(first);
    if (reread.rows() != matrix.rows() || reread.cols() != matrix.cols() ||
        (matrix.size() > 0 &&
         std::memcmp(reread.data(), matrix.data(), sizeof(Matrix::Scalar) * std::size_t(matrix.size())) != 0))
        finding("a written matrix reads back with other entries");
    if (written(reread) != first) finding("a matrix read back is written with other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return serial_fuzz::run_input(data, size, check);
}
