#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace fork_test {

/// Whether the tests run under AddressSanitizer. Its allocator, unlike the C library's, is not made whole for a
/// child forked while other threads allocate: such a child may wait for ever for a lock that one of those threads
/// held. Tests that fork while their own threads draw are left out there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAllocatorLocksStayHeldInChild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAllocatorLocksStayHeldInChild = true;
#else
inline constexpr bool kAllocatorLocksStayHeldInChild = false;
#endif
#else
inline constexpr bool kAllocatorLocksStayHeldInChild = false;
#endif

/// A child process forked at construction, which hands numbers back to its parent: the child goes on from the
/// fork as the parent does and ends with `send`; the parent reads what it sent with `receive`.
class ForkedChild {
public:
    ForkedChild() {
        if (pipe(fds_) != 0) throw std::runtime_error("no pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("no fork");
        if (pid_ == 0) alarm(20);  // a child that hangs fails the test instead of blocking it
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    bool in_child() const noexcept { return pid_ == 0; }

    /// In the child: hands `values` to the parent and ends the child.
    [[noreturn]] void send(const std::vector<uint32_t>& values) const noexcept {
        const auto* bytes = reinterpret_cast<const char*>(values.data());
        std::size_t left = values.size() * sizeof(uint32_t);
        while (left > 0) {
            const ssize_t written = write(fds_[1], bytes, left);
            if (written <= 0) _exit(1);
            bytes += written;
            left -= static_cast<std::size_t>(written);
        }
        _exit(0);
    }

    /// In the parent: what the child sent, once it has ended; throws when it failed.
    std::vector<uint32_t> receive() {
        close(fds_[1]);
        std::vector<char> bytes;
        char chunk[4096];
        for (ssize_t got; (got = read(fds_[0], chunk, sizeof chunk)) > 0;)
            bytes.insert(bytes.end(), chunk, chunk + got);
        close(fds_[0]);
        std::vector<uint32_t> values(bytes.size() / sizeof(uint32_t));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(uint32_t));
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("the child failed");
        return values;
    }

private:
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

/// In a child: limits the process's `resource` (RLIMIT_AS or RLIMIT_DATA) to what it uses of it now and `room`
/// bytes more: its whole size for the address space, its data with the main thread's stack (the first and sixth
/// figures of /proc/self/statm) for the data. `hard` lowers the hard limit too, for good. False when the use
/// cannot be read or the limit cannot be set.
inline bool limit_above_use(int resource, unsigned long room, bool hard = false) noexcept {
    if (resource != RLIMIT_AS && resource != RLIMIT_DATA) return false;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return false;
    unsigned long pages[6] = {};
    const bool read = std::fscanf(statm, "%lu %lu %lu %lu %lu %lu", &pages[0], &pages[1], &pages[2], &pages[3],
                                  &pages[4], &pages[5]) == 6;
    std::fclose(statm);
    struct rlimit limit{};
    if (!read || getrlimit(resource, &limit) != 0) return false;
    const unsigned long in_use = pages[resource == RLIMIT_AS ? 0 : 5];
    limit.rlim_cur = in_use * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + room;
    if (hard) limit.rlim_max = limit.rlim_cur;
    return setrlimit(resource, &limit) == 0;
}

/// In a child: limits the address space of the process to what it maps now and `room` bytes more; false when
/// that cannot be read or set.
inline bool limit_address_space(unsigned long room) noexcept { return limit_above_use(RLIMIT_AS, room); }

/// In a child: from here on, blocks of 128 KiB or more are mapped on their own and unmapped when freed, so that such
/// a block needs the room of the address space, never finding memory that the allocator kept. (A block freed before
/// the call may still serve: a test keeps the allocations it measures out of the parent.)
inline void map_large_blocks_alone() noexcept { mallopt(M_MMAP_THRESHOLD, 128 << 10); }

/// In a child: runs `call` with the address space limited to what the process maps now and `room` bytes more, and
/// lifts the limit after. True when `call` threw std::bad_alloc; false when it returned, threw anything else, or the
/// limit could not be set.
template <class Call>
bool runs_out_of_memory(unsigned long room, Call&& call) {
    if (!limit_address_space(room)) return false;
    bool ran_out = false;
    try {
        call();
    } catch (const std::bad_alloc&) {
        ran_out = true;
    } catch (...) {
    }
    struct rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_AS, &limit);
    return ran_out;
}

}  // namespace fork_test
