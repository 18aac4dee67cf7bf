// Writing circuits, and round trips of circuits through bytes, streams and files; the bytes are
// cross-checked against protoc's own encoder and decoder on a fixture written by hand.

#include "serial/circuit_serializer.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>

#include "circuit/circuit_test_support.hpp"
#include "schema/circuit.pb.h"
#include "schema/schema_test_support.hpp"
#include "serial/circuit_deserializer.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using namespace Circuit;
using Serial::CircuitDeserializer;
using Serial::CircuitSerializer;
using state_tests::failure_of;

// The value makes the parameter count as fixed; in kFixtureText such a parameter shows a
// real_value and no name, unlike the two that were given a name.
std::shared_ptr<Symb::Parameter> fixed(double value) { return std::make_shared<Symb::Parameter>(value); }

// Every kind of component, a nested circuit, and parameters fixed, named, and named with a value.
std::shared_ptr<CompositeCircuit> fixture_circuit() {
    // A parameter with both a name and a value is written as real_value 1.25 plus name "p",
    // without the symbol field that the valueless theta below gets.
    auto named_valued = std::make_shared<Symb::Parameter>("p");
    named_valued->setValue(1.25);
    auto inner = std::make_shared<CompositeCircuit>(2, "inner");
    // The barrier goes in before the beam splitter, and the document keeps components in that
    // order, so swapping the two calls would change the expected bytes.
    inner->add(0, std::make_shared<Barrier>(2, true)).add(0, std::make_shared<BeamSplitter_Ry>(0.25));
    auto circuit = std::make_shared<CompositeCircuit>(4, "fixture");
    // The arguments run theta, phi_tl, phi_bl, phi_tr, phi_br. The 0.5 therefore lands in phi_tl
    // and the named 1.25 in phi_tr, which lets the text reveal phases that were swapped. Rx is the
    // default convention, so the text has no convention line here, while H and Ry have one.
    circuit->add(0, std::make_shared<BeamSplitter_Rx>(std::make_shared<Symb::Parameter>("theta"), fixed(0.5), fixed(0),
                                                      named_valued, fixed(0)));
    // Only theta is given; the four phases are still written, each with an explicit real_value of
    // 0.
    circuit->add(1, std::make_shared<BeamSplitter_H>(1.5707963));
    circuit->add(3, std::make_shared<PhaseShifter>(-0.75));
    // Three entries make a component of three modes, so at position 0 it covers modes 0 to 2 of
    // the four.
    circuit->add(0, std::make_shared<Permutation>(std::vector<int>{2, 0, 1}));
    // Zero parts of a matrix entry are left out, so the two 0 entries of the swap matrix appear as
    // empty data records. They must still be there, because 2 x 2 needs four entries.
    circuit->add(2, std::make_shared<Unitary>((Matrix(2, 2) << 0, 1, 1, 0).finished(), "swap", false));
    // The inner circuit has two modes of its own and sits on modes 1 and 2 of the outer one;
    // positions inside it count from its own mode 0.
    circuit->add(1, inner);
    // Position 0 and an invisible barrier are both defaults, so all that remains in the text is
    // the mode count and an empty barrier member. The inner barrier is the visible counterpart.
    circuit->add(0, std::make_shared<Barrier>(4, false));
    return circuit;
}

// The fixture in protoc's text form, written by hand from the field tables.
const char* const kFixtureText = R"(name: "fixture"
n_mode: 4
components {
  n_mode: 2
  beam_splitter {
    theta {
      symbol: "theta"
      name: "theta"
    }
    phi_tl {
      real_value: 0.5
    }
    phi_bl {
      real_value: 0
    }
    phi_tr {
      real_value: 1.25
      name: "p"
    }
    phi_br {
      real_value: 0
    }
  }
}
components {
  starting_mode: 1
  n_mode: 2
  beam_splitter {
    convention: H
    theta {
      real_value: 1.5707963
    }
    phi_tl {
      real_value: 0
    }
    phi_bl {
      real_value: 0
    }
    phi_tr {
      real_value: 0
    }
    phi_br {
      real_value: 0
    }
  }
}
components {
  starting_mode: 3
  n_mode: 1
  phase_shifter {
    phi {
      real_value: -0.75
    }
  }
}
components {
  n_mode: 3
  permutation {
    permutations: 2
    permutations: 0
    permutations: 1
  }
}
components {
  starting_mode: 2
  n_mode: 2
  unitary {
    mat {
      rows: 2
      cols: 2
      numeric {
        data {
        }
        data {
          real_value: 1
        }
        data {
          real_value: 1
        }
        data {
        }
      }
    }
    name: "swap"
  }
}
components {
  starting_mode: 1
  n_mode: 2
  circuit {
    name: "inner"
    n_mode: 2
    components {
      n_mode: 2
      barrier {
        visible: true
      }
    }
    components {
      n_mode: 2
      beam_splitter {
        convention: Ry
        theta {
          real_value: 0.25
        }
        phi_tl {
          real_value: 0
        }
        phi_bl {
          real_value: 0
        }
        phi_tr {
          real_value: 0
        }
        phi_br {
          real_value: 0
        }
      }
    }
  }
}
components {
  n_mode: 4
  barrier {
  }
}
)";

// Compares in both directions. The first check fails if a field is missing, extra or in another
// order than protoc writes it. The second compares protoc's printed text character for character,
// so kFixtureText must keep protoc's exact layout, indentation included, when the fixture is
// edited.
TEST(CircuitSerializer, BytesAgreeWithProtocOnAHandWrittenFixture) {
    const std::string bytes = CircuitSerializer::serialize(*fixture_circuit())->SerializeAsString();
    EXPECT_EQ(bytes, schema_test::protoc_encode("Circuit", kFixtureText));
    EXPECT_EQ(schema_test::protoc_decode("Circuit", bytes), kFixtureText);
}

// With no components there is no components record at all, and reading must take that absence as
// an empty circuit, not as an error.
TEST(CircuitSerializer, EmptyCompositeWritesNameAndModeCountOnly) {
    const std::string bytes = CircuitSerializer::serialize(CompositeCircuit(3, "e"))->SerializeAsString();
    EXPECT_EQ(bytes, schema_test::protoc_encode("Circuit", "name: \"e\" n_mode: 3"));
    std::istringstream stream(bytes);
    const auto back = CircuitDeserializer::deserialize(stream);
    EXPECT_EQ(back->name(), "e");
    EXPECT_EQ(back->m, 3u);
    EXPECT_EQ(back->componentCount(), 0u);
}

// Walks two circuits side by side: the same classes, positions, mode counts and parameters, where an
// anonymous parameter comes back anonymous under a fresh name and every other keeps its name.
void expect_same_structure(const CompositeCircuit& written, const CompositeCircuit& read) {
    EXPECT_EQ(read.name(), written.name());
    EXPECT_EQ(read.m, written.m);
    // Fatal on purpose: the loop below tests only w against its end, so r would run past its own
    // end if fewer components were read.
    ASSERT_EQ(read.componentCount(), written.componentCount());
    for (auto w = written.components().begin(), r = read.components().begin(); w != written.components().end();
         ++w, ++r) {
        EXPECT_EQ(r->position, w->position);
        // Fatal because the steps below depend on it: with differing classes the reference cast in
        // the nested case would throw std::bad_cast.
        ASSERT_EQ(circuit_test::class_of(*r->component), circuit_test::class_of(*w->component));
        EXPECT_EQ(r->component->m, w->component->m);
        const auto& w_parameters = w->component->parameters();
        const auto& r_parameters = r->component->parameters();
        // Both lists are indexed with the written one's size, so unequal sizes must stop the walk
        // here.
        ASSERT_EQ(r_parameters.size(), w_parameters.size());
        for (std::size_t index = 0; index < w_parameters.size(); ++index) {
            const Symb::Parameter &before = *w_parameters[index], &after = *r_parameters[index];
            EXPECT_EQ(after.isAnonymous(), before.isAnonymous());
            EXPECT_EQ(after.hasValue(), before.hasValue());
            if (before.hasValue()) {
                EXPECT_EQ(after.value(), before.value());
            }
            if (before.isAnonymous()) {
                // The document carries no name for an anonymous parameter, so the one read back is
                // a new variable and must not pass for the original.
                EXPECT_NE(after.name(), before.name());
            } else {
                EXPECT_EQ(after.name(), before.name());
            }
        }
        // The pointer cast gives null for a simple component, which ends the recursion. A fatal
        // failure inside a nested call leaves only that call, and the outer walk goes on.
        if (const auto* nested = dynamic_cast<const CompositeCircuit*>(w->component.get()))
            expect_same_structure(*nested, dynamic_cast<const CompositeCircuit&>(*r->component));
    }
}

// Sends each random circuit along three routes, message, stream and file, and holds every result
// against the same original.
TEST(CircuitSerializer, RandomCircuitsRoundTripThroughMessagesStreamsAndFiles) {
    circuit_test::RandomCircuits random(2024);
    schema_test::TemporaryDirectory directory;
    for (int round = 0; round < 12; ++round) {
        // Even rounds are valued. The first argument of circuit() below runs from 2 to 7 and then
        // starts again, so valued rounds get 2, 4 and 6 and the others 3, 5 and 7.
        const bool valued = round % 2 == 0;
        const auto circuit = random.circuit(2 + round % 6, 30, 2, valued);

        veltrane::schema::Circuit message;
        // The message goes through bytes first, so the message overload sees only what survives
        // encoding.
        ASSERT_TRUE(message.ParseFromString(CircuitSerializer::serialize(*circuit)->SerializeAsString()));
        std::stringstream stream;
        CircuitSerializer::toStream(*circuit, stream);
        // Each round reuses this path, so bytes left over from a longer earlier document would
        // spoil the next reading.
        const auto path = directory.path() / "circuit.bin";
        CircuitSerializer::toFile(*circuit, path);

        for (const auto& read : {CircuitDeserializer::deserialize(message), CircuitDeserializer::deserialize(stream),
                                 CircuitDeserializer::deserialize(path)}) {
            EXPECT_EQ(read->describe(), circuit->describe());
            expect_same_structure(*circuit, *read);
            if (valued) {
                EXPECT_EQ(read->unitary(), circuit->unitary());  // the doubles travel exactly
            }
        }
    }
}

TEST(CircuitSerializer, NamedSymbolsStayOneVariableAfterReading) {
    // One Parameter object is placed in two components. The document has no object identity, only
    // the name "x", so reading must join the two uses by that name.
    const auto shared = std::make_shared<Symb::Parameter>("x");
    CompositeCircuit circuit(3, "");
    circuit.add(0, std::make_shared<BeamSplitter_Rx>(shared, fixed(0), fixed(0), fixed(0), fixed(0)));
    circuit.add(2, std::make_shared<PhaseShifter>(shared));
    circuit.add(1, std::make_shared<PhaseShifter>(std::make_shared<Symb::Parameter>()));
    // Fetches the anonymous parameter back out of the component just added, so this line has to
    // follow directly on the one above. The argument is evaluated before add() runs, so back() is
    // still that earlier component.
    circuit.add(2, std::make_shared<PhaseShifter>(circuit.components().back().component->parameters()[0]));
    std::stringstream stream;
    CircuitSerializer::toStream(circuit, stream);
    const auto read = CircuitDeserializer::deserialize(stream);
    // x is one variable again; the anonymous parameter shared by two components became two variables.
    EXPECT_EQ(circuit.variableCount(), 2u);
    // Written: x and one anonymous variable make 2. Read: x and one new variable for each of the
    // two anonymous uses make 3.
    EXPECT_EQ(read->variableCount(), 3u);
    // One number for each of the three variables; the matrix can then be computed, whichever
    // variable gets which number.
    read->setAllVariableValues({0.3, 0.1, 0.2});
    EXPECT_NO_THROW((void)read->unitary());
}

// A stream buffer that refuses every byte, as a full disk does.
class FullBuffer final : public std::streambuf {
protected:
    // No put area is ever set, so the first character written already lands here. Returning eof
    // makes the write fail, and the stream on top records the error.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(CircuitSerializer, FailedWritesAreReported) {
    schema_test::TemporaryDirectory directory;
    const auto circuit = fixture_circuit();
    FullBuffer full;
    std::ostream full_stream(&full);
    std::ostringstream closed;
    // Puts the stream into a failed state before anything is written, as opposed to full_stream,
    // which is good until its first byte.
    closed.setstate(std::ios::failbit);
    EXPECT_EQ(failure_of([&] { CircuitSerializer::toStream(*circuit, full_stream); }),
              "runtime_error: Could not serialize to stream");
    EXPECT_EQ(failure_of([&] { CircuitSerializer::toStream(*circuit, closed); }),
              "runtime_error: Could not serialize to stream");
    // The target is the directory itself, which cannot be opened as an output file.
    EXPECT_EQ(failure_of([&] { CircuitSerializer::toFile(*circuit, directory.path()); }),
              "runtime_error: Could not serialize circuit to file: " + directory.path().string());
    // The parent "no" does not exist, and opening a file for writing does not create directories.
    const auto missing_directory = directory.path() / "no" / "such.bin";
    EXPECT_EQ(failure_of([&] { CircuitSerializer::toFile(*circuit, missing_directory); }),
              "runtime_error: Could not serialize circuit to file: " + missing_directory.string());
    // The device is not present on all systems, so this case runs only where it exists.
    if (std::filesystem::is_character_file("/dev/full")) {  // every write to it fails as on a full disk
        EXPECT_EQ(failure_of([&] { CircuitSerializer::toFile(*circuit, "/dev/full"); }),
                  "runtime_error: Could not serialize circuit to file: /dev/full");
    }
    // An empty circuit without name or modes is zero bytes, which even a full stream takes.
    const unsigned no_modes = 0;
    // full_stream keeps the error bit from its failed write above, so this case needs a stream in
    // good state on the same buffer.
    std::ostream fresh_full_stream(&full);
    EXPECT_NO_THROW(CircuitSerializer::toStream(CompositeCircuit(no_modes, ""), fresh_full_stream));
}

}  // namespace
