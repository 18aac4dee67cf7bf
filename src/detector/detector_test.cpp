/*
 * Exercises what detectors inherit from ADetector: caching, cloning, visiting, drawing and
 * may_report. A stub with a uniform law increments a counter owned by the test on each
 * _inner_detect call, so a request served from the cache shows as an unchanged counter. The
 * counter must outlive the stub and its clones, which hold only a pointer to it. Where the
 * concrete class matters, PPNRDetector and BSLayeredDetector are used, with a visitor that records
 * which overload was reached.
 */
#include "detector/detector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "detector/bs_layered_detector.hpp"
#include "detector/ppnr_detector.hpp"

namespace {

/// A detector that counts its computations: the uniform law over 0..n.
class CountingDetector final : public Detector::ADetector {
public:
    explicit CountingDetector(int* computations)
        : ADetector(Detector::General, "counting"), computations_(computations) {}
    bool is_deterministic(int n) const override { return n == 0; }
    void accept(Detector::IDetectorVisitor&) const override {}
    double get_efficiency() const override { return 1.0; }
    // The copy keeps the same counter pointer, so a law computed by a clone counts in the
    // original's total.
    std::unique_ptr<ADetector> clone() const override { return std::make_unique<CountingDetector>(*this); }
    std::vector<double> _inner_detect(int n) const override {
        ++*computations_;
        // For n = 3 this is four entries of 0.25, exact in binary, so a test can compare with ==.
        return std::vector<double>(n + 1, 1.0 / (n + 1));
    }

private:
    int* computations_;
};

struct RecordingVisitor final : Detector::IDetectorVisitor {
    std::vector<std::string> visited;
    void visit(const Detector::PPNRDetector& detector) override { visited.push_back("ppnr " + detector.get_name()); }
    void visit(const Detector::BSLayeredDetector& detector) override {
        visited.push_back("layered " + detector.get_name());
    }
};

}  // namespace

TEST(ADetector, CachesEachVectorOnceAndKeepsReferencesValid) {
    int computations = 0;
    const CountingDetector detector(&computations);
    const std::vector<double>& three = detector.detect(3);
    const std::vector<double>* address = &three;
    EXPECT_EQ(&detector.detect(3), address);
    EXPECT_EQ(computations, 1);
    // Requests for many larger counts leave the first reference where it was, contents intact.
    for (int n = 4; n < 200; ++n) detector.detect(n);
    EXPECT_EQ(&detector.detect(3), address);
    EXPECT_EQ(three, std::vector<double>(4, 0.25));
    // One computation for 3 and one for each of 4 to 199: 1 + 196 = 197. The repeated requests for
    // 3 add none.
    EXPECT_EQ(computations, 197);
    // Slot 1 has existed since the first request, but with an empty vector, the mark of a count
    // not computed yet.
    detector.detect(1);  // a smaller count, computed on its first request
    EXPECT_EQ(computations, 198);
}

TEST(ADetector, ClonesCarryTheCacheAndTheirClass) {
    int computations = 0;
    const CountingDetector detector(&computations);
    detector.detect(5);
    const auto clone = detector.clone();
    EXPECT_EQ(clone->detect(5), std::vector<double>(6, 1.0 / 6));
    EXPECT_EQ(computations, 1);  // served from the copied cache
    EXPECT_NE(&clone->detect(5), &detector.detect(5));

    const Detector::PPNRDetector ppnr(2, 3, 0.5, "p");
    const Detector::BSLayeredDetector layered(2, 0.4, "l");
    ppnr.detect(4);
    const std::unique_ptr<Detector::ADetector> copies[] = {ppnr.clone(), layered.clone()};
    EXPECT_EQ(copies[0]->detect(4), ppnr.detect(4));
    EXPECT_EQ(copies[0]->behaviour(), ppnr.behaviour());
    EXPECT_EQ(copies[1]->detect(3), layered.detect(3));
    RecordingVisitor visitor;
    for (const auto& copy : copies) copy->accept(visitor);
    EXPECT_EQ(visitor.visited, (std::vector<std::string>{"ppnr p", "layered l"}));
    const auto* as_ppnr = dynamic_cast<const Detector::PPNRDetector*>(copies[0].get());
    ASSERT_NE(as_ppnr, nullptr);
    EXPECT_EQ(as_ppnr->n_wires(), 2);
    EXPECT_EQ(as_ppnr->max_detections(), 3);
    EXPECT_EQ(as_ppnr->wire_efficiency(), 0.5);
}

TEST(ADetector, GeneralSamplesFollowTheVector) {
    int computations = 0;
    const CountingDetector detector(&computations);
    std::vector<int> seen(4, 0);
    for (int draw = 0; draw < 4000; ++draw) ++seen.at(detector.sample(3));
    // Each count has mean 1000 and standard deviation sqrt(4000 * 0.25 * 0.75), about 27, so 150
    // is over five deviations.
    for (const int count : seen) EXPECT_NEAR(count, 1000, 150);
}

TEST(ADetector, MayReportTheCountsWhoseProbabilityIsNotZero) {
    // Without a cap or wires, losses alone: every count up to n. A cap of 2 leaves 0 above it.
    const Detector::PPNRDetector lossy(0, 0, 0.9, "lossy");
    const Detector::PPNRDetector capped(0, 2, 0.9, "capped");
    // -1 and 5 lie outside [0, 4] and are refused before a law is looked up.
    for (int k = -1; k <= 5; ++k) {
        EXPECT_EQ(lossy.may_report(4, k), k >= 0 && k <= 4) << k;
        EXPECT_EQ(capped.may_report(4, k), k >= 0 && k <= 2) << k;
    }
}
