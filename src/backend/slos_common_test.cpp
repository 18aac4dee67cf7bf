/*
 * Checks Backend::appended_bytes against a real std::vector grown by emplace_back. A counting
 * allocator records live and peak bytes in one global ledger while it is open, and the test
 * compares that peak and the final capacity with the predicted values.
 */
#include "backend/slos_common.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <memory>
#include <vector>


namespace {

// The blocks a vector takes while it is appended to, the block it held before aside: what appended_bytes counts.
struct GrowthLedger {
    const void* held = nullptr;
    bool open = false;
    double live = 0;
    double peak = 0;
};
GrowthLedger ledger;

template <class T>
struct LedgerAllocator {
    using value_type = T;
    LedgerAllocator() = default;
    template <class U>
    LedgerAllocator(const LedgerAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        T* block = std::allocator<T>().allocate(count);
        if (ledger.open) {
            ledger.live += static_cast<double>(count * sizeof(T));
            // Growth allocates the new block before freeing the old one, so the peak covers both.
            // With doubling from empty, three 16-byte entries take blocks of 16, 32 and 64 bytes
            // and peak at 32 + 64 = 96.
            ledger.peak = std::max(ledger.peak, ledger.live);
        }
        return block;
    }
    void deallocate(T* block, std::size_t count) noexcept {
        if (ledger.open && block != ledger.held) ledger.live -= static_cast<double>(count * sizeof(T));
        std::allocator<T>().deallocate(block, count);
    }
    bool operator==(const LedgerAllocator&) const noexcept { return true; }
};

TEST(SLOSCommon, AppendedBytesAreThePeakOfAVectorGrownOneEntryAtATime) {
    using Entry = std::complex<double>;
    struct Case {
        std::size_t capacity, count;
    };
    const Case cases[] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 1000}, {4, 4}, {4, 5}, {4, 9}, {1000, 1000},
                          {1000, 1001}, {3, 1u << 16}, {0, (1u << 16) + 1}};
    for (const Case& c : cases) {
        std::vector<Entry, LedgerAllocator<Entry>> vector;
        vector.reserve(c.capacity);
        vector.assign(c.capacity, Entry(1.0, 0.0));
        // Opened after reserve and assign, so the starting block adds nothing to live; clear()
        // keeps its capacity, and appends fill it before any growth.
        ledger = {vector.data(), true, 0, 0};
        vector.clear();
        for (std::size_t i = 0; i < c.count; ++i) vector.emplace_back(2.0, 0.0);
        ledger.open = false;
        // No vector has capacity -1, so an output left unwritten fails the comparison below.
        double capacity = -1;
        const double bytes = Backend::appended_bytes(static_cast<double>(c.capacity), static_cast<double>(c.count),
                                                     sizeof(Entry), &capacity);
        EXPECT_EQ(bytes, ledger.peak) << c.capacity << " held, " << c.count << " appended";
        EXPECT_EQ(capacity, static_cast<double>(vector.capacity())) << c.capacity << " held, " << c.count;
    }
}

}  // namespace
