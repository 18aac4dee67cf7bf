/*
 * Checks that detector documents yield the right class with the right field values, and that each
 * kind of bad input fails with its own message. Most inputs are written as protoc text and encoded
 * by protoc, so the reader is tested against an independent encoder. Besides the getters, the
 * tests compare detection probabilities, which shows that the values also take effect in the
 * model.
 */
#include "serial/detector_deserializer.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "detector/bs_layered_detector.hpp"
#include "detector/ppnr_detector.hpp"
#include "schema/circuit.pb.h"
#include "schema/schema_test_support.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using Serial::DetectorDeserializer;
using state_tests::failure_of;

// The detector of the description that protoc encodes from `text`, read through a stream.
std::shared_ptr<Detector::ADetector> read_text(const std::string& text) {
    std::istringstream stream(schema_test::protoc_encode("IDetector", text));
    return DetectorDeserializer::deserialize(stream);
}

TEST(DetectorDeserializer, WireDetectorFromTheDetectorMember) {
    // Writing max_detections as 0 is the same as leaving it out, since 0 is the field's default.
    const auto detector = read_text(R"(detector { name: "wires" n_wires: 2 max_detections: 0 wire_efficiency: 1 })");
    const auto* ppnr = dynamic_cast<const Detector::PPNRDetector*>(detector.get());
    ASSERT_NE(ppnr, nullptr);
    EXPECT_EQ(ppnr->get_name(), "wires");
    EXPECT_EQ(ppnr->n_wires(), 2);
    EXPECT_EQ(ppnr->max_detections(), 0);
    EXPECT_EQ(ppnr->wire_efficiency(), 1.0);
    EXPECT_EQ(ppnr->behaviour(), 3);
    // The list is indexed by the number of detections. Of two photons on two equal wires, the
    // second joins the first with probability 1/2, so one and two detections get 0.5 each and none
    // gets 0.
    EXPECT_EQ(ppnr->detect(2), (std::vector<double>{0, 0.5, 0.5}));

    // Every field at its default is a detector without wires that sees nothing: code 3.
    const auto defaults = read_text("detector { }");
    EXPECT_EQ(dynamic_cast<const Detector::PPNRDetector&>(*defaults).wire_efficiency(), 0.0);
    EXPECT_EQ(defaults->behaviour(), 3);
    // Only n_wires is left at 0 here, and the code changes from 3 to 1 with max_detections at 1.
    EXPECT_EQ(read_text("detector { max_detections: 1 wire_efficiency: 1 }")->behaviour(), 1);
}

TEST(DetectorDeserializer, LayeredDetectorFromThePpnrMember) {
    const auto detector = read_text(R"(ppnr { name: "tree" bs_layers: 1 reflectivity: 0.5 })");
    const auto* layered = dynamic_cast<const Detector::BSLayeredDetector*>(detector.get());
    ASSERT_NE(layered, nullptr);
    EXPECT_EQ(layered->get_name(), "tree");
    EXPECT_EQ(layered->bs_layers(), 1);
    EXPECT_EQ(layered->reflectivity(), 0.5);
    // One layer with reflectivity 0.5 splits evenly onto two outputs, which gives the same numbers
    // as the two wires in the test above.
    EXPECT_EQ(layered->detect(2), (std::vector<double>{0, 0.5, 0.5}));
    // Two descriptions one after the other: the later member of the oneof wins.
    std::istringstream both(schema_test::protoc_encode("IDetector", "detector { n_wires: 1 }") +
                            schema_test::protoc_encode("IDetector", "ppnr { bs_layers: 2 reflectivity: 1 }"));
    EXPECT_NE(dynamic_cast<const Detector::BSLayeredDetector*>(DetectorDeserializer::deserialize(both).get()), nullptr);
}

TEST(DetectorDeserializer, Errors) {
    // The empty input parses and is refused only for lack of a member, while the other two already
    // fail in the parser, hence the different messages below.
    std::istringstream empty(""), garbage(std::string("\x12\x07", 2)),
        bad_utf8(schema_test::record(2, schema_test::record(1, "\xfe")));
    EXPECT_EQ(failure_of([&] { DetectorDeserializer::deserialize(empty); }),
              "runtime_error: Component type not supported by serialization");
    EXPECT_EQ(failure_of([&] { DetectorDeserializer::deserialize(garbage); }),
              "runtime_error: Could not parse serialized content");
    EXPECT_EQ(failure_of([&] { DetectorDeserializer::deserialize(bad_utf8); }),
              "runtime_error: Could not parse serialized content");
    EXPECT_EQ(failure_of([] { read_text("detector { n_wires: -1 }"); }),
              "invalid_argument: n_wires must be at least 0 (got -1)");  // the constructor's own refusal
    // The missing bs_layers reads as 0 and raises no complaint; the text names reflectivity as the
    // refused value.
    EXPECT_EQ(failure_of([] { read_text("ppnr { reflectivity: 2 }"); }),
              "invalid_argument: reflectivity must be in [0,1] (got 2)");

    schema_test::TemporaryDirectory directory;
    const auto description = directory.path() / "detector.bin";
    schema_test::write_file(description, schema_test::protoc_encode("IDetector", "ppnr { bs_layers: 3 }"));
    // Reflectivity is not in the text and reads as 0, which lies within the accepted range. The
    // reference cast would throw if another class came back.
    EXPECT_EQ(
        dynamic_cast<const Detector::BSLayeredDetector&>(*DetectorDeserializer::deserialize(description)).bs_layers(),
        3);
    const auto missing = directory.path() / "none.bin";
    EXPECT_EQ(failure_of([&] { DetectorDeserializer::deserialize(missing); }),
              "runtime_error: File not found: " + missing.string());
}

}  // namespace
