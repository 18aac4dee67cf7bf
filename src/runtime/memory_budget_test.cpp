#include "runtime/memory_budget.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/fork_test_support.hpp"

namespace {

constexpr double kMiB = 1 << 20;

/// A directory of stand-in files for the system's, removed with it: the paths relative to it and their texts.
class StandInFiles {
public:
    explicit StandInFiles(const std::map<std::string, std::string>& files) {
        char pattern[] = "/tmp/memory_budget_XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no temporary directory");
        root_ = pattern;
        for (const auto& [path, text] : files) {
            const std::filesystem::path file = root_ / path;
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file) << text;
        }
        proc_ = (root_ / "proc").string();
        cgroup_ = (root_ / "cgroup").string();
    }
    StandInFiles(const StandInFiles&) = delete;
    StandInFiles& operator=(const StandInFiles&) = delete;
    ~StandInFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    Memory::SystemFiles system() const { return {proc_.c_str(), cgroup_.c_str()}; }

private:
    std::filesystem::path root_;
    std::string proc_, cgroup_;
};

/// /proc/meminfo with `available` kB available and `swap` kB of free swap, and commit figures in kB.
std::string meminfo(long available, long swap, long commit_limit = 4'000'000, long committed = 1'000'000) {
    return "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:   " + std::to_string(available) +
           " kB\nSwapTotal:       2000000 kB\nSwapFree:        " + std::to_string(swap) +
           " kB\nCommitLimit:    " + std::to_string(commit_limit) + " kB\nCommitted_AS:   " +
           std::to_string(committed) + " kB\n";
}

std::string bytes(double count) { return std::to_string(static_cast<long long>(count)) + "\n"; }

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

// Under an address-space limit (RLIMIT_AS) or a data limit (RLIMIT_DATA), the room is what the limit leaves above
// what the process uses of it (its whole size, or its data with the main thread's stack: the first and sixth
// figures of /proc/self/statm): a request just inside it is accepted and can be allocated, one just outside is
// refused.
TEST(MemoryBudget, TheRoomUnderAProcessLimitIsWhatTheLimitLeaves) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's shadow memory needs no limit";
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        fork_test::ForkedChild child;
        if (child.in_child()) {
            const double unlimited = Memory::available();
            if (!fork_test::limit_above_use(resource, 256ul << 20)) child.send({0});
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
            child.send({static_cast<uint32_t>(room / kMiB), static_cast<uint32_t>(unlimited > room),
                        inside_accepted, outside_refused, inside_allocated});
        }
        const auto values = child.receive();
        ASSERT_EQ(values.size(), 5u) << resource;
        EXPECT_GE(values[0], 250u) << resource;
        EXPECT_LE(values[0], 256u) << resource;
        EXPECT_EQ(values[1], 1u) << resource;
        EXPECT_EQ(values[2], 1u) << resource;
        EXPECT_EQ(values[3], 1u) << resource;
        EXPECT_EQ(values[4], 1u) << resource;
    }
}

// The room is the lowest of the limits that apply: the machine's memory, the commit limit under strict overcommit,
// the memory limit of the process's cgroup and of every parent (version 2, or version 1's memory controller), less
// what is charged to them beyond their page cache. A figure that cannot be read is no limit.
TEST(MemoryBudget, TheRoomIsTheLowestOfTheLimitsThatApply) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        double room;
    };
    const std::string machine = meminfo(2'000'000, 48'000);  // 2,048,000 kB
    const std::string v2_job = "0::/jobs/job7/step0\n";
    const std::string v1_job = "12:pids:/user.slice\n4:memory:/slurm/uid_5/job_7\n1:name=systemd:/init\n";
    const std::vector<Case> cases = {
        {"the machine's memory and free swap", {{"proc/meminfo", machine}}, 2'048'000 * 1024.0},
        {"free swap unread", {{"proc/meminfo", "MemAvailable:    100 kB\n"}}, 100 * 1024.0},
        {"nothing readable", {}, HUGE_VAL},
        {"strict overcommit: the commit limit less what is committed",
         {{"proc/meminfo", meminfo(2'000'000, 48'000, 1'500'000, 1'400'000)},
          {"proc/sys/vm/overcommit_memory", "2\n"}},
         100'000 * 1024.0},
        {"heuristic overcommit leaves the commit limit out",
         {{"proc/meminfo", meminfo(2'000'000, 48'000, 1'500'000, 1'400'000)},
          {"proc/sys/vm/overcommit_memory", "0\n"}},
         2'048'000 * 1024.0},
        {"a version 2 limit of a parent, its page cache reclaimable",
         {{"proc/meminfo", machine},
          {"proc/self/cgroup", v2_job},
          {"cgroup/jobs/job7/step0/memory.max", "max\n"},
          {"cgroup/jobs/job7/step0/memory.current", bytes(50 * kMiB)},
          {"cgroup/jobs/job7/memory.max", bytes(300 * kMiB)},
          {"cgroup/jobs/job7/memory.current", bytes(200 * kMiB)},
          {"cgroup/jobs/job7/memory.stat",
           "anon 140000000\nfile 80000000\nactive_file " + bytes(10 * kMiB) + "inactive_file " + bytes(20 * kMiB)}},
         130 * kMiB},
        {"the lowest of two version 2 limits",
         {{"proc/meminfo", machine},
          {"proc/self/cgroup", v2_job},
          {"cgroup/jobs/job7/step0/memory.max", bytes(100 * kMiB)},
          {"cgroup/jobs/job7/step0/memory.current", bytes(60 * kMiB)},
          {"cgroup/jobs/memory.max", bytes(1000 * kMiB)},
          {"cgroup/jobs/memory.current", bytes(990 * kMiB)}},
         10 * kMiB},
        {"a container's own cgroup shown as the root",
         {{"proc/meminfo", machine},
          {"proc/self/cgroup", "0::/system.slice/docker-1f2e.scope\n"},
          {"cgroup/memory.max", bytes(512 * kMiB)},
          {"cgroup/memory.current", bytes(112 * kMiB)}},
         400 * kMiB},
        {"a version 1 limit of the memory controller",
         {{"proc/meminfo", machine},
          {"proc/self/cgroup", v1_job},
          {"cgroup/memory/slurm/uid_5/job_7/memory.limit_in_bytes", bytes(256 * kMiB)},
          {"cgroup/memory/slurm/uid_5/job_7/memory.usage_in_bytes", bytes(200 * kMiB)},
          {"cgroup/memory/slurm/uid_5/job_7/memory.stat",
           "cache 1000\ninactive_file 1\ntotal_inactive_file " + bytes(8 * kMiB) + "total_active_file " +
               bytes(16 * kMiB)},
          {"cgroup/memory/slurm/memory.limit_in_bytes", "9223372036854771712\n"},
          {"cgroup/memory/slurm/memory.usage_in_bytes", bytes(4000 * kMiB)}},
         80 * kMiB},
        // What a cgroup uses the machine uses too: a limit at the machine's memory and swap or above cannot be
        // the lowest, and its use and statistics are not read.
        {"a limit at the machine's memory and swap is passed by",
         {{"proc/meminfo", machine},
          {"proc/self/cgroup", v1_job},
          {"cgroup/memory/slurm/uid_5/job_7/memory.limit_in_bytes", bytes(18'000'000 * 1024.0)},
          {"cgroup/memory/slurm/uid_5/job_7/memory.usage_in_bytes", bytes(17'990'000 * 1024.0)}},
         2'048'000 * 1024.0},
        {"a limit just below them binds",
         {{"proc/meminfo", machine},
          {"proc/self/cgroup", v1_job},
          {"cgroup/memory/slurm/uid_5/job_7/memory.limit_in_bytes", bytes(17'999'000 * 1024.0)},
          {"cgroup/memory/slurm/uid_5/job_7/memory.usage_in_bytes", bytes(17'990'000 * 1024.0)}},
         9'000 * 1024.0},
        {"a limit whose use cannot be read is none",
         {{"proc/meminfo", machine},
          {"proc/self/cgroup", v2_job},
          {"cgroup/jobs/job7/memory.max", bytes(300 * kMiB)}},
         2'048'000 * 1024.0},
        {"a limit that is not a number is none",
         {{"proc/meminfo", machine},
          {"proc/self/cgroup", v2_job},
          {"cgroup/jobs/job7/memory.max", "unlimited\n"},
          {"cgroup/jobs/job7/memory.current", bytes(200 * kMiB)}},
         2'048'000 * 1024.0},
        {"a full cgroup leaves no room",
         {{"proc/meminfo", machine},
          {"proc/self/cgroup", v2_job},
          {"cgroup/jobs/job7/memory.max", bytes(300 * kMiB)},
          {"cgroup/jobs/job7/memory.current", bytes(310 * kMiB)}},
         0},
    };
    struct rlimit address_space{}, data{};
    getrlimit(RLIMIT_AS, &address_space);
    getrlimit(RLIMIT_DATA, &data);
    if (address_space.rlim_cur != RLIM_INFINITY || data.rlim_cur != RLIM_INFINITY)
        GTEST_SKIP() << "the process's own limits would take part";
    for (const Case& test : cases) {
        const StandInFiles files(test.files);
        EXPECT_EQ(Memory::available(files.system()), test.room) << test.name;
    }
}

// Under a data limit (RLIMIT_DATA), the room is what the limit leaves above the data in use (read with the main
// thread's stack from /proc/self/statm), and under an address-space limit what that leaves above all mappings.
TEST(MemoryBudget, TheRoomUnderTheProcessLimitsIsWhatTheyLeaveAboveItsUse) {
    const long page = sysconf(_SC_PAGESIZE);
    // statm: size resident shared text lib data dt, in pages.
    const StandInFiles files({{"proc/meminfo", meminfo(64'000'000, 0)},
                              {"proc/self/statm", "50000 20000 3000 100 0 30000 0\n"}});
    fork_test::ForkedChild child;
    if (child.in_child()) {
        struct rlimit data{}, address_space{};
        getrlimit(RLIMIT_DATA, &data);
        getrlimit(RLIMIT_AS, &address_space);
        data.rlim_cur = 30000 * page + (100ul << 20);
        const bool data_set = setrlimit(RLIMIT_DATA, &data) == 0;
        const double data_room = Memory::available(files.system());
        address_space.rlim_cur = 50000 * page + (60ul << 20);
        const bool address_space_set = setrlimit(RLIMIT_AS, &address_space) == 0;
        const double both_room = Memory::available(files.system());
        // Lifted before anything is allocated, so that the answer can be sent.
        data.rlim_cur = address_space.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_DATA, &data);
        setrlimit(RLIMIT_AS, &address_space);
        child.send({data_set, address_space_set, static_cast<uint32_t>(data_room / kMiB),
                    static_cast<uint32_t>(both_room / kMiB)});
    }
    EXPECT_EQ(child.receive(), (std::vector<uint32_t>{1, 1, 100, 60}));
}

TEST(MemoryBudget, RefusalsEndWithTheBytesAskedForAndTheRoom) {
    EXPECT_EQ(Memory::beyond_room(2.5e9, 1.07e9),
              "about 2.5e+09 bytes, more than the 1.07e+09 bytes of memory can hold");
    // A count that stopped once it passed the room knows only a lower bound.
    EXPECT_EQ(Memory::beyond_room(1.912e9, 1.9e9, Memory::Figure::LowerBound),
              "more than 1.91e+09 bytes, more than the 1.9e+09 bytes of memory can hold");
    EXPECT_EQ(Memory::too_large("Tensor product of 3 and 4 entries", 12e6, "entries", 1.5e9, 1e9),
              "Tensor product of 3 and 4 entries holds up to 1.2e+07 entries, about 1.5e+09 bytes, more than the "
              "1e+09 bytes of memory can hold");
    // A list of samples counts its items and what it holds besides.
    try {
        Memory::require_list(std::size_t{1} << 62, 16, 1e6, [](double bytes, double room) {
            return std::to_string(bytes) + " " + Memory::beyond_room(bytes, room);
        });
        ADD_FAILURE() << "2^62 items were accepted";
    } catch (const Memory::TooLarge& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with(std::to_string(0x1p66 + 1e6))) << error.what();
    }
}

}  // namespace
