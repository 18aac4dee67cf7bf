#include "backend/large_buffers.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <vector>

namespace {

using Complex = std::complex<double>;

// A fresh buffer grows in 256 KB pieces: sizes around whole pieces, from empty, from a smaller and from a larger
// buffer, end at exactly the size asked for, and every entry can be written.
TEST(ResizeForOverwrite, EndsAtTheSizeAskedForAcrossPieceBoundaries) {
    constexpr std::size_t piece = (std::size_t(256) << 10) / sizeof(Complex);
    const std::size_t sizes[] = {0, 1, piece - 1, piece, piece + 1, 3 * piece, 3 * piece + 7, 40 * piece + 3};
    for (std::size_t start : {std::size_t(0), std::size_t(5), 2 * piece, 50 * piece})
        for (std::size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << "start=" << start << " size=" << size);
            std::vector<Complex> buffer(start, Complex(1.0, 2.0));
            Backend::resizeForOverwrite(buffer, size);
            ASSERT_EQ(buffer.size(), size);
            for (Complex& value : buffer) value = Complex(3.0, 4.0);
        }
}

// The storage stays where it is while it is large enough: the back-ends reuse their amplitudes' storage.
TEST(ResizeForOverwrite, KeepsStorageThatIsLargeEnough) {
    std::vector<double> buffer(1000, 1.0);
    const double* storage = buffer.data();
    for (std::size_t size : {1000, 10, 0, 1000, 999}) {
        Backend::resizeForOverwrite(buffer, size);
        EXPECT_EQ(buffer.size(), size);
        EXPECT_EQ(buffer.data(), storage);
    }
    Backend::resizeForOverwrite(buffer, 1001);
    EXPECT_EQ(buffer.size(), 1001u);
}

}  // namespace
