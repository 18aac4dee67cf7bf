#include "runtime/memory_budget.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/fork_test_support.hpp"

namespace {

constexpr double kMiB = 1 << 20;

TEST(MemoryBudget, SmallRequestsPassWithoutAskingAndOversizedOnesSayWhatTheyAre) {
    int described = 0;
    Memory::require(Memory::kUncheckedBytes, [&](double) {
        ++described;
        return std::string("never");
    });
    EXPECT_EQ(described, 0);
    try {
        Memory::require(1e30, [&](double room) {
            ++described;
            EXPECT_GT(room, 0.0);
            return std::string("a result of 1e30 bytes");
        });
        ADD_FAILURE() << "1e30 bytes were accepted";
    } catch (const std::bad_alloc& error) {
        EXPECT_STREQ(error.what(), "a result of 1e30 bytes");
    }
    EXPECT_EQ(described, 1);
    EXPECT_GT(Memory::available(), 64 * kMiB);
}

// Under an address-space limit, the room is what the limit leaves above the space in use: a request just
// inside it is accepted and can be allocated, one just outside is refused.
TEST(MemoryBudget, TheRoomUnderAnAddressSpaceLimitIsWhatTheLimitLeaves) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's shadow memory needs no limit";
    fork_test::ForkedChild child;
    if (child.in_child()) {
        const double unlimited = Memory::available();
        struct rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (!statm || std::fscanf(statm, "%lu", &pages) != 1) child.send({0});
        std::fclose(statm);
        limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (256ul << 20);
        setrlimit(RLIMIT_AS, &limit);
        const double room = Memory::available();
        bool inside_accepted = true, outside_refused = false, inside_allocated = false;
        try {
            Memory::require(room - 16 * kMiB, [](double) { return std::string("inside"); });
        } catch (const std::bad_alloc&) {
            inside_accepted = false;
        }
        try {
            Memory::require(room + 16 * kMiB, [](double) { return std::string("outside"); });
        } catch (const std::bad_alloc&) {
            outside_refused = true;
        }
        try {
            auto bytes = std::make_unique<char[]>(static_cast<std::size_t>(room - 16 * kMiB));
            std::memset(bytes.get(), 1, 4096);
            inside_allocated = true;
        } catch (const std::bad_alloc&) {
        }
        child.send({static_cast<uint32_t>(room / kMiB), static_cast<uint32_t>(unlimited > room), inside_accepted,
                    outside_refused, inside_allocated});
    }
    const auto values = child.receive();
    ASSERT_EQ(values.size(), 5u);
    EXPECT_GE(values[0], 250u);
    EXPECT_LE(values[0], 256u);
    EXPECT_EQ(values[1], 1u);
    EXPECT_EQ(values[2], 1u);
    EXPECT_EQ(values[3], 1u);
    EXPECT_EQ(values[4], 1u);
}

}  // namespace
