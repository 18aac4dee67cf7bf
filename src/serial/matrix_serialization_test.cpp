/*
 * Tests matrix documents in three respects: values survive every route bit for bit, the bytes
 * match protoc's encoding, and bad documents or targets are refused with the exact message. Round
 * trips alone would not notice an error made alike in writing and reading, such as a wrong entry
 * order, so the comparison with protoc covers that.
 */
#include "serial/matrix_serialization.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "schema/circuit.pb.h"
#include "schema/schema_test_support.hpp"
#include "states/state_test_helpers.hpp"

namespace {

namespace schema = veltrane::schema;
using Serial::MatrixSerialization;
using state_tests::failure_of;

// The same seed gives the same matrix on each run. Inside the braces the draws are evaluated left
// to right, so the real part is drawn before the imaginary one.
Matrix random_matrix(long rows, long cols, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> gauss;
    Matrix matrix(rows, cols);
    for (long index = 0; index < matrix.size(); ++index) matrix.data()[index] = {gauss(generator), gauss(generator)};
    return matrix;
}

// Same shape and the same bits in every entry (NaN and -0.0 included).
bool identical(const Matrix& a, const Matrix& b) {
    // The shapes are compared first, so that both buffers hold the same number of bytes when
    // memcmp runs. An empty matrix may have no buffer at all and skips it. Comparing with == would
    // not do, as NaN differs from itself and -0.0 equals 0.0.
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(Matrix::Scalar) * std::size_t(a.size())) == 0);
}

TEST(MatrixSerialization, RoundTripsThroughMessagesStreamsAndFiles) {
    Matrix special(2, 2);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Values that a careless encoding would change: negative zeros, which must not be dropped like
    // a default 0, a NaN, an infinity, a number below the normal range of a double and one near
    // its upper end.
    special << Matrix::Scalar(-0.0, 0.0), Matrix::Scalar(nan, -inf), Matrix::Scalar(1e-310, 5e300),
        Matrix::Scalar(0.0, -0.0);
    schema_test::TemporaryDirectory directory;
    // The 0 x 3 case has no entries, yet its column count must come back. The larger cases include
    // one that is not square, where swapped rows and cols would show.
    const Matrix cases[] = {Matrix(0, 0),           Matrix(0, 3),           random_matrix(1, 5, 1),
                            random_matrix(3, 2, 2), random_matrix(6, 6, 3), special};
    for (const Matrix& matrix : cases) {
        schema::Matrix message;
        // Parsing from bytes, instead of using the returned message directly, puts the encoding
        // itself under test.
        ASSERT_TRUE(message.ParseFromString(MatrixSerialization::serialize(matrix)->SerializeAsString()));
        EXPECT_TRUE(identical(MatrixSerialization::deserialize(message), matrix));

        std::stringstream stream;
        MatrixSerialization::toStream(matrix, stream);
        EXPECT_TRUE(identical(MatrixSerialization::deserialize(stream), matrix));

        const auto path = directory.path() / "matrix.bin";
        // The same file is used for all cases. The last matrix has 4 entries and follows one with
        // 36, so this also relies on toFile truncating the old content.
        MatrixSerialization::toFile(matrix, path);
        EXPECT_TRUE(identical(MatrixSerialization::deserialize(path), matrix));
    }
}

TEST(MatrixSerialization, WritesRowMajorEntriesAndAlwaysTheNumericMember) {
    Matrix matrix(2, 2);
    // All eight numbers differ, so any exchange of rows and columns or of real and imaginary parts
    // shows. In column order, for example, the second entry would be 5 and 6 instead of 3 and 4.
    matrix << Matrix::Scalar(1, 2), Matrix::Scalar(3, 4), Matrix::Scalar(5, 6), Matrix::Scalar(7, 8);
    const std::string text =
        "rows: 2\ncols: 2\nnumeric {\n"
        "  data {\n    real_value: 1\n    imaginary_value: 2\n  }\n"
        "  data {\n    real_value: 3\n    imaginary_value: 4\n  }\n"
        "  data {\n    real_value: 5\n    imaginary_value: 6\n  }\n"
        "  data {\n    real_value: 7\n    imaginary_value: 8\n  }\n}\n";
    const std::string bytes = MatrixSerialization::serialize(matrix)->SerializeAsString();
    EXPECT_EQ(bytes, schema_test::protoc_encode("Matrix", text));
    EXPECT_EQ(schema_test::protoc_decode("Matrix", bytes), text);
    // A 0 x 0 matrix: an empty numeric member and no rows or cols record.
    EXPECT_EQ(MatrixSerialization::serialize(Matrix())->SerializeAsString(), std::string("\x1a\x00", 2));
}

TEST(MatrixSerialization, RefusesSymbolicAndMalformedDocuments) {
    // Builds documents that serialize() would never write, with a shape and an entry count that
    // need not agree. The numeric flag matters only when entries is 0, because adding an entry
    // selects the member anyway.
    const auto matrix_with = [](int rows, int cols, int entries, bool numeric) {
        schema::Matrix message;
        message.set_rows(rows);
        message.set_cols(cols);
        if (numeric) message.mutable_numeric();
        for (int index = 0; index < entries; ++index) message.mutable_numeric()->add_data();
        return message;
    };
    // A shape of 3 x 1 without numeric entries would also count as malformed, so the message
    // received tells which test ran first.
    schema::Matrix symbolic = matrix_with(3, 1, 0, false);
    symbolic.mutable_symbolic()->add_data();
    // Some cases defeat a plain comparison of counts: -2 x -2 gives 4 and has 4 entries, so only
    // the sign test refuses it, and 65536 x 65536 equals the 0 entries unless the product is taken
    // in 64 bits.
    const struct {
        const char* name;
        schema::Matrix message;
        const char* failure;
    } cases[] = {
        {"symbolic, before the shape test", symbolic,
         "runtime_error: Deserialization of symbolic matrices is not yet supported"},
        {"more entries", matrix_with(1, 2, 3, true), "runtime_error: Malformed matrix: 1 x 2 with 3 entries"},
        {"fewer entries", matrix_with(2, 2, 3, true), "runtime_error: Malformed matrix: 2 x 2 with 3 entries"},
        {"no data member", matrix_with(2, 2, 0, false), "runtime_error: Malformed matrix: 2 x 2 with 0 entries"},
        {"negative rows", matrix_with(-1, 0, 0, true), "runtime_error: Malformed matrix: -1 x 0 with 0 entries"},
        {"negative rows and cols", matrix_with(-2, -2, 4, true),
         "runtime_error: Malformed matrix: -2 x -2 with 4 entries"},
        {"product wrapping to 0 in 32 bits", matrix_with(65536, 65536, 0, true),
         "runtime_error: Malformed matrix: 65536 x 65536 with 0 entries"},
        {"entries without rows", matrix_with(0, 0, 1, true), "runtime_error: Malformed matrix: 0 x 0 with 1 entries"},
    };
    // The case name is added to the output on failure, since all cases share this one line.
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { MatrixSerialization::deserialize(c.message); }), c.failure) << c.name;
    // An unset data member is fine when there are no entries to define.
    EXPECT_EQ(MatrixSerialization::deserialize(matrix_with(0, 4, 0, false)).cols(), 4);
}

TEST(MatrixSerialization, StreamAndFileFailures) {
    schema_test::TemporaryDirectory directory;
    const std::string dir = directory.path().string();
    std::istringstream garbage(std::string("\x0a\x05", 2));
    const std::string missing = (directory.path() / "missing.bin").string();
    std::ostringstream closed;
    // The stream is already bad before the call, so the error must be reported although
    // serializing the matrix itself succeeds.
    closed.setstate(std::ios::badbit);
    // The actions capture by reference and run only in the loop below, so the streams and paths
    // above must outlive it.
    const struct {
        const char* name;
        std::function<void()> action;
        std::string failure;
    } cases[] = {
        {"unparsable", [&] { MatrixSerialization::deserialize(garbage); },
         "runtime_error: Could not parse serialized content"},
        {"missing file", [&] { MatrixSerialization::deserialize(std::filesystem::path(missing)); },
         "runtime_error: File not found: " + missing},
        {"directory read", [&] { MatrixSerialization::deserialize(directory.path()); },
         "runtime_error: File not found: " + dir},
        {"directory written", [&] { MatrixSerialization::toFile(Matrix::Identity(2, 2), directory.path()); },
         "runtime_error: Could not serialize circuit to file: " + dir},
        {"failed stream", [&] { MatrixSerialization::toStream(Matrix::Identity(2, 2), closed); },
         "runtime_error: Could not serialize to stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.action), c.failure) << c.name;
    if (std::filesystem::is_character_file("/dev/full")) {  // every write to it fails as on a full disk
        // Opening the device succeeds, unlike the directory case above. The small document may fit
        // into the stream's buffer, so the error can first appear at the flush, and this case
        // fails if the state is not checked after it.
        EXPECT_EQ(failure_of([] { MatrixSerialization::toFile(Matrix::Identity(2, 2), "/dev/full"); }),
                  "runtime_error: Could not serialize circuit to file: /dev/full");
    }
}

}  // namespace
