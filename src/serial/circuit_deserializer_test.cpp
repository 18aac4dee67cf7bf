// Reading circuits: documents written by protoc from hand-written text, the reader's edge cases and
// every error it reports.

#include "serial/circuit_deserializer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "circuit/circuit_test_support.hpp"
#include "schema/circuit.pb.h"
#include "schema/schema_test_support.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using namespace Circuit;
using Serial::CircuitDeserializer;
using state_tests::failure_of;

// The circuit that protoc encodes from `text`, read back through a stream.
std::shared_ptr<CompositeCircuit> read_text(const std::string& text) {
    // protoc encodes the text, so the bytes come from an encoder independent of the project's own
    // writer. A mistake shared by that writer and the reader cannot cancel out here, as it could
    // in a round trip.
    std::istringstream stream(schema_test::protoc_encode("Circuit", text));
    return CircuitDeserializer::deserialize(stream);
}

// The result of the read is dropped, as only the exception matters. The expected strings have the
// form "type: message", so a row checks the exception's class as well as its text.
std::string failure_reading(const std::string& text) {
    return failure_of([&] { read_text(text); });
}

// Protobuf leaves out fields at their default value, so no bytes at all are a valid message with
// an empty name, zero modes and no components. The reader must accept it and not take it for a
// truncated document.
TEST(CircuitDeserializer, ZeroBytesAreAnEmptyCircuit) {
    std::istringstream empty("");
    const auto circuit = CircuitDeserializer::deserialize(empty);
    EXPECT_EQ(circuit->name(), "");
    EXPECT_EQ(circuit->m, 0u);
    EXPECT_EQ(circuit->componentCount(), 0u);
}

TEST(CircuitDeserializer, ReadsWhatTheWriterNeverWrites) {
    // Carried fields are ignored; absent phases and an absent phi are new anonymous variables; the
    // component's n_mode counts only for a barrier; permutations may come unpacked.
    const auto circuit = read_text(R"(
        name: "read" n_mode: 3 annotation: "ignored"
        components { starting_mode: 1 n_mode: 7 offset_x: 2.5 annotation: "x" phase_shifter { max_error { real_value: 1 } } }
        components { beam_splitter { convention: Ry theta { symbol: "t" } } }
        components { n_mode: 3 barrier { visible: true } }
        components { n_mode: 1 permutation { permutations: 1 permutations: 0 } }
        components { starting_mode: 1 circuit { name: "inner" n_mode: 2 components { n_mode: 2 barrier { } } } }
    )");
    // The one string checks order, positions and nesting together. The phase shifter prints
    // without an argument and the splitter with four empty ones, because those parameters are
    // anonymous, while theta keeps its symbol "t".
    EXPECT_EQ(circuit->describe(),
              "[ modes: 3, name: read\nPhaseShifter(), h pos: 1\nBeamSplitter_Ry(\"t\",,,,), h pos: 0\n"
              "Barrier(3, 1), h pos: 0\nPERM({1, 0}), h pos: 0\n[ modes: 2, name: inner\nBarrier(2, 0), h pos: 0\n], "
              "h pos: 1\n]");
    // The entries come in document order. The phase shifter has one mode although its record says
    // n_mode 7, since the reader takes that field into account for barriers alone.
    auto entry = circuit->components().begin();
    EXPECT_EQ((entry++)->component->m, 1u);
    // A cast to a reference throws std::bad_cast on another class, so this line also checks that
    // convention Ry chose the right type.
    const auto& splitter = dynamic_cast<const BeamSplitter_Ry&>(*(entry++)->component);
    for (auto location :
         {ABeamSplitter::TopLeft, ABeamSplitter::BottomLeft, ABeamSplitter::TopRight, ABeamSplitter::BottomRight}) {
        // Each of the four absent phases must be a free variable. One read as a fixed zero would
        // have a value and would drop out of the variable count below.
        EXPECT_TRUE(splitter.phi(location)->isAnonymous());
        EXPECT_FALSE(splitter.phi(location)->hasValue());
    }
    // After the two increments above the iterator stands on the barrier, so the pre-increment
    // steps over it to the permutation.
    EXPECT_EQ(circuit_test::class_of(*(++entry)->component), "Permutation");  // never a plain Unitary
    EXPECT_EQ(circuit->variableCount(), 6u);                                  // phi, t and four phases
}

// Covers the members that carry a matrix or a named parameter. An empty `data { }` is a complex
// zero, so the four entries give the diagonal matrix with i and -1, which is unitary and passes
// the constructor.
TEST(CircuitDeserializer, UnitariesAndParametersFromTheirMessages) {
    const auto circuit = read_text(R"(
        n_mode: 2
        components { n_mode: 2 unitary { name: "U" mat { rows: 2 cols: 2 numeric {
            data { imaginary_value: 1 } data { } data { } data { real_value: -1 } } } } }
        components { starting_mode: 1 phase_shifter { phi { name: "__999999999" symbol: "ignored" } } }
        components { phase_shifter { phi { name: "phase" real_value: 0.5 } } }
    )");
    auto entry = circuit->components().begin();
    const auto& unitary = dynamic_cast<const Unitary&>(*(entry++)->component);
    EXPECT_EQ(unitary.getName(), "U");
    EXPECT_EQ(unitary.unitary()(0, 0), Matrix::Scalar(0, 1));
    EXPECT_EQ(unitary.unitary()(1, 1), Matrix::Scalar(-1, 0));
    // A document name of this form marks an anonymous parameter: its symbol is ignored, and the
    // new parameter gets a name of its own instead of the one in the document.
    const auto& anonymous = *(entry++)->component->parameters()[0];
    EXPECT_TRUE(anonymous.isAnonymous());
    EXPECT_NE(anonymous.name(), "__999999999");
    const auto& valued = *entry->component->parameters()[0];
    EXPECT_EQ(valued.name(), "phase");
    EXPECT_EQ(valued.value(), 0.5);
    // Only the anonymous phase counts. "phase" has the value 0.5 and is therefore no longer a
    // variable.
    EXPECT_EQ(circuit->variableCount(), 1u);
}

// Each row is one document and the first error it must give. Many rows hold two faults at once and
// so fix the order of the checks: changing when readComponent tests the position changes the
// expected text. The exception class tells the origin: out_of_range comes from the room check,
// invalid_argument from a component's own checks or from `add`, and runtime_error from the reader
// and its helpers.
TEST(CircuitDeserializer, EveryErrorOfTheReader) {
    // Shared by two rows, one at mode 0 and one at a negative position. Both must give the same
    // text, because the matrix is decoded before the position is looked at.
    const char* const bad_matrix = "runtime_error: Malformed matrix: 2 x 2 with 1 entries";
    const struct {
        const char* name;
        const char* text;
        const char* failure;
    } cases[] = {
        {"no member", "n_mode: 2 components { }", "runtime_error: Component type not supported by serialization"},
        {"wave plate, nested", "n_mode: 2 components { circuit { n_mode: 2 components { wave_plate { } } } }",
         "runtime_error: Component type not supported by serialization"},
        {"time delay", "n_mode: 1 components { time_delay { } }",
         "runtime_error: Component type not supported by serialization"},
        {"no theta", "n_mode: 2 components { beam_splitter { phi_tl { real_value: 1 } } }",
         "runtime_error: BS needs theta parameter"},
        {"convention 3", "n_mode: 2 components { beam_splitter { convention: 3 theta { real_value: 1 } } }",
         "runtime_error: Unknown beam splitter convention"},
        {"convention 3 with an expression, which is read first",
         "n_mode: 2 components { beam_splitter { convention: 3 theta { real_value: 1 } phi_br { expression: \"x\" } } "
         "}",
         "runtime_error: Symbolic expression deserialization has not been implemented yet"},
        {"symbolic matrix", "n_mode: 1 components { unitary { mat { rows: 1 cols: 1 symbolic { } } } }",
         "runtime_error: Deserialization of symbolic matrices is not yet supported"},
        {"malformed matrix", "n_mode: 2 components { unitary { mat { rows: 2 cols: 2 numeric { data { } } } } }",
         bad_matrix},
        {"absent matrix", "n_mode: 2 components { unitary { } }",
         "invalid_argument: Matrix must be unitary and not null"},
        {"polarized unitary",
         "n_mode: 2 components { unitary { use_polarization: true mat { rows: 2 cols: 2 numeric { data { real_value: "
         "1 } data { } data { } data { real_value: 1 } } } } }",
         "invalid_argument: Cannot add a component whose unitary is not k x k for its k modes"},
        {"not a permutation", "n_mode: 2 components { permutation { permutations: [1, 1] } }",
         "invalid_argument: permutationVector is not a permutation"},
        {"empty permutation", "n_mode: 2 components { permutation { } }",
         "invalid_argument: permutationVector is empty"},
        {"beyond the modes", "n_mode: 2 components { starting_mode: 1 beam_splitter { theta { real_value: 1 } } }",
         "out_of_range: Cannot add a 2-mode component on mode 1"},
        {"negative mode count", "n_mode: -1",
         "runtime_error: Negative mode count or starting mode in serialized circuit"},
        {"negative starting mode", "n_mode: 3 components { starting_mode: -1 phase_shifter { } }",
         "runtime_error: Negative mode count or starting mode in serialized circuit"},
        {"negative barrier", "n_mode: 3 components { n_mode: -2 barrier { } }",
         "runtime_error: Negative mode count or starting mode in serialized circuit"},
        {"nested negative", "n_mode: 3 components { circuit { n_mode: -3 } }",
         "runtime_error: Negative mode count or starting mode in serialized circuit"},
        // A component is built before its position is checked: its own fault wins over a negative position.
        {"no member at a negative position", "n_mode: 2 components { starting_mode: -1 }",
         "runtime_error: Component type not supported by serialization"},
        {"no theta at a negative position",
         "n_mode: 2 components { starting_mode: -1 beam_splitter { phi_tl { real_value: 1 } } }",
         "runtime_error: BS needs theta parameter"},
        {"bad matrix at a negative position",
         "n_mode: 2 components { starting_mode: -2 unitary { mat { rows: 2 cols: 2 numeric { data { } } } } }",
         bad_matrix},
        // ... unless building it costs more than reading it: a nested circuit, a permutation or a unitary
        // is refused for its position before it is built (after the checks of its own that cost no more).
        {"nested wave plate at a negative position",
         "n_mode: 2 components { starting_mode: -1 circuit { n_mode: 2 components { wave_plate { } } } }",
         "runtime_error: Negative mode count or starting mode in serialized circuit"},
        {"nested wave plate beyond the modes",
         "n_mode: 2 components { starting_mode: 1 circuit { n_mode: 2 components { wave_plate { } } } }",
         "out_of_range: Cannot add a 2-mode component on mode 1"},
        {"not a permutation, beyond the modes",
         "n_mode: 2 components { starting_mode: 1 permutation { permutations: [1, 1] } }",
         "invalid_argument: permutationVector is not a permutation"},
        {"permutation at a negative position",
         "n_mode: 2 components { starting_mode: -1 permutation { permutations: [1, 0] } }",
         "runtime_error: Negative mode count or starting mode in serialized circuit"},
        {"permutation beyond the modes", "n_mode: 2 components { permutation { permutations: [2, 0, 1] } }",
         "out_of_range: Cannot add a 3-mode component on mode 0"},
        {"non-unitary matrix beyond the modes",
         "n_mode: 1 components { unitary { mat { rows: 2 cols: 2 numeric { data { real_value: 2 } data { } data { } "
         "data { real_value: 1 } } } } }",
         "out_of_range: Cannot add a 2-mode component on mode 0"},
        {"polarized matrix beyond the modes",
         "n_mode: 1 components { starting_mode: 1 unitary { use_polarization: true mat { rows: 2 cols: 2 numeric { "
         "data { real_value: 1 } data { } data { } data { real_value: 1 } } } } }",
         "out_of_range: Cannot add a 1-mode component on mode 1"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every failing row, each under its
    // label.
    for (const auto& c : cases) EXPECT_EQ(failure_reading(c.text), c.failure) << c.name;
}

// A component too large for its place is refused before it is built: a 100000-entry permutation is an
// n x n matrix of 160 GB, which would end in std::bad_alloc rather than in the position's error.
TEST(CircuitDeserializer, ComponentsTooLargeForTheirPlaceAreNeverBuilt) {
    // The matrix would have 10^10 complex entries of 16 bytes each. The messages are filled in
    // memory through the generated classes, without protoc.
    constexpr int size = 100000;
    const auto reversal = [](veltrane::schema::Component& component) {
        // Counting down from size - 1 to 0 uses each mode once, so the vector passes the
        // permutation check and the lack of room is the only fault left to report.
        for (int mode = size - 1; mode >= 0; --mode) component.mutable_permutation()->add_permutations(mode);
    };
    veltrane::schema::Circuit direct;
    direct.set_n_mode(2);
    // The starting mode stays at its default 0, which is the mode named in the expected error.
    reversal(*direct.add_components());

    veltrane::schema::Circuit nested;  // fits its own circuit, which does not fit the outer one
    nested.set_n_mode(2);
    auto* inner = nested.add_components()->mutable_circuit();
    // With this count the reversal fits its own circuit, so nothing inside the nested document
    // would stop the build. Only the outer check, made on n_mode before the components are read,
    // can refuse it in time.
    inner->set_n_mode(size);
    reversal(*inner->add_components());

    // This copy is both negative and too large. The starting mode is converted before the room
    // check is called, so the negative position is the fault reported.
    veltrane::schema::Circuit negative = direct;
    negative.mutable_components(0)->set_starting_mode(-1);

    const std::string too_large = "out_of_range: Cannot add a 100000-mode component on mode 0";
    EXPECT_EQ(failure_of([&] { CircuitDeserializer::deserialize(direct); }), too_large);
    EXPECT_EQ(failure_of([&] { CircuitDeserializer::deserialize(nested); }), too_large);
    EXPECT_EQ(failure_of([&] { CircuitDeserializer::deserialize(negative); }),
              "runtime_error: Negative mode count or starting mode in serialized circuit");
}

// Goes from opening a file to parsing its bytes. A valid document is read first, which shows that
// the path overload works before its failures are tested.
TEST(CircuitDeserializer, StreamAndFileErrors) {
    schema_test::TemporaryDirectory directory;
    const auto missing = directory.path() / "missing.bin";
    const auto document = directory.path() / "circuit.bin";
    schema_test::write_file(document, schema_test::protoc_encode("Circuit", "name: \"f\" n_mode: 2"));
    EXPECT_EQ(CircuitDeserializer::deserialize(document)->name(), "f");
    EXPECT_EQ(failure_of([&] { CircuitDeserializer::deserialize(missing); }),
              "runtime_error: File not found: " + missing.string());
    // A directory exists, yet it is refused with the same message as a missing path.
    EXPECT_EQ(failure_of([&] { CircuitDeserializer::deserialize(directory.path()); }),
              "runtime_error: File not found: " + directory.path().string());

    using schema_test::record;
    // Builds nested circuits from the inside out. Each turn wraps the bytes in a component (field
    // 4) and a circuit (field 10), two message levels, so 51 turns give 102 and pass protobuf's
    // default limit of 100, which 50 turns would only reach. Every circuit has one mode and would
    // fit its parent, so only the parser can object.
    std::string deep = schema_test::varint_record(2, 1);
    for (int level = 0; level < 51; ++level) deep = record(4, record(10, deep)) + schema_test::varint_record(2, 1);
    // The truncated record is 0a 03 61: it announces three bytes and holds one. The byte 0x0f is
    // field 1 with wire type 7, which does not exist. In the UTF-8 rows, c3 needs a continuation
    // byte and 28 is none, while ff cannot occur at all; the second such row shows that strings
    // deep inside a component are checked too.
    const struct {
        const char* name;
        std::string bytes;
    } unparsable[] = {
        {"truncated record", record(1, "abc").substr(0, 3)},
        {"wire type 7", "\x0f"},
        {"invalid UTF-8 in the name", record(1, "\xc3\x28")},
        {"invalid UTF-8 in a parameter symbol", record(4, record(11, record(1, record(2, "\xff"))))},
        {"nested more than 100 levels", deep},
    };
    for (const auto& c : unparsable) {
        std::istringstream stream(c.bytes);
        EXPECT_EQ(failure_of([&] { CircuitDeserializer::deserialize(stream); }),
                  "runtime_error: Could not parse serialized content")
            << c.name;
    }
}

TEST(CircuitDeserializer, UnreadableFile) {
    schema_test::TemporaryDirectory directory;
    const auto unreadable = directory.path() / "unreadable.bin";
    // Zero bytes would read as an empty circuit, so an error can come only from opening the file,
    // not from its content.
    schema_test::write_file(unreadable, "");
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
    // A privileged user such as root can read the file in spite of its mode, and the expected
    // error would then not occur. The test asks the system instead of assuming, and skips.
    if (::access(unreadable.c_str(), R_OK) == 0) GTEST_SKIP() << "permissions do not stop this user from reading";
    EXPECT_EQ(failure_of([&] { CircuitDeserializer::deserialize(unreadable); }),
              "runtime_error: Could not open file: " + unreadable.string());
}

}  // namespace
