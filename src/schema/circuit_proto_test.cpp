// The generated classes of circuit.proto: the embedded descriptor, and the encoding rules the readers
// rely on (defaults, presence, UTF-8, nesting depth, unknown fields), checked against protoc's encoder.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "schema/circuit.pb.h"
#include "schema/schema_test_support.hpp"

namespace {

namespace schema = veltrane::schema;
using schema_test::protoc_encode;
using schema_test::record;
using schema_test::varint_record;

// The descriptor size and the message counts are pinned, so a schema edit that changes them must
// update these numbers too. The table counts map entries as messages, but they are nested inside
// the messages that own the maps, so the file's own count of top-level messages stays at 30.
TEST(CircuitProto, EmbeddedDescriptorIsTheSchemaFile) {
    EXPECT_EQ(descriptor_table_circuit_2eproto.size, 4942);
    EXPECT_STREQ(descriptor_table_circuit_2eproto.filename, "circuit.proto");
    EXPECT_EQ(descriptor_table_circuit_2eproto.num_deps, 0);
    EXPECT_EQ(descriptor_table_circuit_2eproto.num_messages, 36);  // 30 messages and 6 map entries
    const google::protobuf::FileDescriptor* file = schema::Circuit::descriptor()->file();
    EXPECT_EQ(file->package(), "veltrane.schema");
    EXPECT_EQ(file->message_type_count(), 30);
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(schema::BeamSplitter_Convention_descriptor()->value_count(), 3);
    EXPECT_TRUE(schema::Experiment::descriptor()->FindFieldByName("detectors")->is_map());
}

TEST(CircuitProto, ZeroBytesAreEveryDocumentAtItsDefaults) {
    schema::Circuit circuit;
    ASSERT_TRUE(circuit.ParseFromString(""));
    EXPECT_EQ(circuit.n_mode(), 0);
    EXPECT_EQ(circuit.components_size(), 0);
    schema::Matrix matrix;
    ASSERT_TRUE(matrix.ParseFromString(""));
    // A plain scalar cannot tell absent from zero, but a oneof has a separate not-set case, which
    // lets a reader notice that no alternative was given.
    EXPECT_EQ(matrix.data_case(), schema::Matrix::DATA_NOT_SET);
    schema::IDetector detector;
    ASSERT_TRUE(detector.ParseFromString(""));
    EXPECT_EQ(detector.type_case(), schema::IDetector::TYPE_NOT_SET);
}

TEST(CircuitProto, ScalarsAtTheirDefaultAreNotWrittenOneofMembersAre) {
    schema::BeamSplitter rx;
    rx.set_convention(schema::BeamSplitter_Convention_Rx);
    EXPECT_EQ(rx.SerializeAsString(), "");
    schema::Parameter zero;
    zero.set_real_value(0.0);
    // Tag 0x09 is field 1 with wire type 1 (1 * 8 + 1), followed by the eight bytes of the double.
    // The explicit length 9 is needed because the literal contains NUL bytes.
    EXPECT_EQ(zero.SerializeAsString(), std::string("\x09\0\0\0\0\0\0\0\0", 9));
    schema::ComplexDouble both_zero, negative_zero;
    // Negative zero compares equal to 0.0 but has its sign bit set. The encoder tests the bits, so
    // the value is written: one tag byte and eight data bytes.
    negative_zero.set_imaginary_value(-0.0);
    EXPECT_EQ(both_zero.SerializeAsString(), "");
    EXPECT_EQ(negative_zero.SerializeAsString(), protoc_encode("ComplexDouble", "imaginary_value: -0"));
    EXPECT_EQ(negative_zero.SerializeAsString().size(), 9u);
    schema::MatrixDouble entries;
    entries.add_data();
    // An element of a repeated field is written even when empty, otherwise the element count would
    // be lost: tag 0x0a (field 1, length-delimited), then length 0.
    EXPECT_EQ(entries.SerializeAsString(), std::string("\x0a\x00", 2));
}

TEST(CircuitProto, PackedAndUnpackedPermutationsReadAlike) {
    schema::Permutation packed, unpacked;
    ASSERT_TRUE(packed.ParseFromString(protoc_encode("Permutation", "permutations: [2, 0, 1]")));
    // Three separate records with a tag each, against one record holding all values. A parser must
    // accept both forms, and the zero in the middle still counts as an element.
    ASSERT_TRUE(unpacked.ParseFromString(varint_record(1, 2) + varint_record(1, 0) + varint_record(1, 1)));
    EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());
    EXPECT_EQ(packed.SerializeAsString(), record(1, std::string("\x02\x00\x01", 3)));  // written packed
    ASSERT_EQ(unpacked.permutations_size(), 3);
    EXPECT_EQ(unpacked.permutations(0), 2);
}

TEST(CircuitProto, OpenEnumsLaterOneofMembersAndUnknownFields) {
    schema::BeamSplitter seven;
    ASSERT_TRUE(seven.ParseFromString(varint_record(1, 7)));
    // The parse keeps an undeclared enum number instead of failing, so code that switches on the
    // convention has to handle values outside the declared ones.
    EXPECT_EQ(static_cast<int>(seven.convention()), 7);
    EXPECT_FALSE(schema::BeamSplitter_Convention_IsValid(7));

    // A component carrying a phase shifter and then a barrier reads as a barrier.
    schema::Component component;
    ASSERT_TRUE(component.ParseFromString(record(11, "") + record(22, varint_record(1, 1))));
    EXPECT_EQ(component.type_case(), schema::Component::kBarrier);

    // An undeclared field survives a parse and is written back after the declared ones.
    schema::Circuit circuit;
    const std::string unknown = varint_record(99, 5);
    // The unknown field comes first in the input but last in the output, so parsing and
    // serializing again need not reproduce the original bytes.
    ASSERT_TRUE(circuit.ParseFromString(unknown + varint_record(2, 3)));
    EXPECT_EQ(circuit.SerializeAsString(), varint_record(2, 3) + unknown);
}

TEST(CircuitProto, InvalidUtf8FailsTheParse) {
    schema::Circuit circuit;
    // 0xc3 0xa9 is a complete two-byte character. 0xff can never occur in UTF-8, and the lone 0xc3
    // further down lacks its continuation byte.
    EXPECT_TRUE(circuit.ParseFromString(record(1, "caf\xc3\xa9")));
    EXPECT_FALSE(circuit.ParseFromString(record(1, "\xff")));
    schema::VariableValues values;  // map keys are validated too
    // The outer record is the map entry and the inner one, field 1 of the entry, is its key.
    EXPECT_FALSE(values.ParseFromString(record(1, record(1, "\xc3"))));
}

// A circuit whose innermost circuit lies `levels` nested circuits below the document (2 levels each).
std::string nested_circuits(int levels) {
    // Built from the inside out: each round wraps the bytes so far in field 10 and then field 4,
    // which adds two length-delimited levels.
    std::string bytes = varint_record(2, 1);
    for (int level = 0; level < levels; ++level) bytes = record(4, record(10, bytes)) + varint_record(2, 1);
    return bytes;
}

// Protobuf's default recursion limit is 100 and the outermost message does not count: 50 circuits
// make exactly 100 levels and pass, 51 make 102 and fail.
TEST(CircuitProto, NestingDeeperThanOneHundredLevelsFailsTheParse) {
    schema::Circuit circuit;
    EXPECT_TRUE(circuit.ParseFromString(nested_circuits(50)));
    EXPECT_FALSE(circuit.ParseFromString(nested_circuits(51)));
}

}  // namespace
