#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// The one check that a result whose size is known before it is built can be held: the caller counts the bytes
// its result will take at its peak, and the check compares them with what this process can still take. A
// request that cannot be held is refused at once, before anything is built, with a MemoryError (in Python)
// that says what is too large; one that can be held is built as usual.

namespace Memory {

/// A result that cannot be held: a std::bad_alloc (MemoryError in Python) whose `what()` says what was asked
/// for and how much memory there is.
class TooLarge : public std::bad_alloc {
public:
    explicit TooLarge(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.what(); }

private:
    std::runtime_error message_;  // a shared, reference-counted text: copies cannot throw
};

/// Bytes this process can still take: the lowest of the rooms that apply to it. The memory the machine has
/// available (free RAM, reclaimable caches and free swap); under strict overcommit, the commit limit less what is
/// committed; under an address-space limit (RLIMIT_AS) or a data limit (RLIMIT_DATA), what the limit leaves above
/// the process's use; under the memory limit of its cgroup or of any parent (what job schedulers and containers
/// set), what that limit leaves beside the memory charged to it that cannot be reclaimed. A room that cannot be
/// read counts as no limit. It changes as memory is taken and given back, by this process and by others. Costs a
/// few system calls and small file reads.
double available() noexcept;

/// Where `available` reads the system's figures: the root of the proc file system and the mount point of the
/// cgroup hierarchies (version 2 there, version 1's memory controller in its "memory" directory below).
struct SystemFiles {
    const char* proc = "/proc";
    const char* cgroup = "/sys/fs/cgroup";
};

/// `available()` from the files under `files` (the resource limits are the process's own).
double available(const SystemFiles& files) noexcept;

/// Gives the whole pages of the memory that the C library's allocator holds freed back to the system (they are
/// taken again, zeroed, when that memory is used next): until then they stay resident, charged to the process and
/// its memory cgroup, and `available` counts them as taken. True when any was given back. Costs a walk over the
/// allocator's free memory and a system call per free piece: for a room read too small, not for every call.
bool give_back_free_pages() noexcept;

/// Requests up to this many bytes are built without asking the system first: a failure to allocate them
/// comes at once, so the check would only slow the small calls that make most of a program down.
inline constexpr double kUncheckedBytes = 16.0 * (1 << 20);

/// Bytes the C library's allocator takes for one block of `request` bytes: 8 bytes of header, rounded up to
/// 16, at least 32; 0 for no block. What a node of a standard container or an owned array really costs.
inline double heap_block(double request) noexcept {
    if (!(request > 0)) return 0;
    return std::max(32.0, std::ceil((request + 8) / 16) * 16);
}

/// How a refusal's byte figure stands to what the request takes: an estimate from above, or a lower bound, where a
/// count stopped as soon as what it had found passed the room.
enum class Figure { Estimate, LowerBound };

/// The tail of every refusal: "about {bytes} bytes, more than the {room} bytes of memory can hold" ("more than
/// {bytes} bytes, ..." for a lower bound), the numbers in 3 significant digits.
std::string beyond_room(double bytes, double room, Figure figure = Figure::Estimate);

/// The refusal text of a result that cannot be held: "{what} holds up to {count} {things}, " and the tail
/// (`beyond_room`), the count in 3 significant digits.
std::string too_large(std::string_view what, double count, std::string_view things, double bytes, double room,
                      Figure figure = Figure::Estimate);

/// How a request is judged. A `Fresh` request of up to kUncheckedBytes is granted unasked: an allocation that
/// cannot be had fails at once. A `Growth` of storage that is filled as it grows, a little at a time, is judged at
/// every size: in a memory cgroup an allocation is granted before its pages are charged, so a room too small for it
/// shows only once it is written, when the kernel ends the process.
enum class Request { Fresh, Growth };

/// Whether `bytes` can be taken where `room` bytes are left, as `require` judges a `request` of them. What counts a
/// size step by step against the room stops where this turns false.
inline bool fits(double bytes, double room, Request request = Request::Fresh) noexcept {
    return (request == Request::Fresh && !(bytes > kUncheckedBytes)) || bytes <= room;
}

/// Throws TooLarge with the message `describe(available())` when `bytes` (the peak a result takes while it
/// is built, estimated from above) exceed what this process can still take. `describe` runs only then.
template <class Describe>
void require(double bytes, Describe&& describe) {
    if (!(bytes > kUncheckedBytes)) return;
    const double room = available();
    if (fits(bytes, room)) return;
    throw TooLarge(std::forward<Describe>(describe)(room));
}

/// Throws TooLarge with the message `describe(bytes, room)` when a list of `count` items of `item_bytes` bytes
/// each, beside `fixed_bytes` held while it is filled, cannot be held. The check of a list whose length is known
/// before it is filled: the samples drawn from a distribution or a state vector, a source's noisy input states,
/// the lists of numbers handed to Python. The threaded samplers check theirs through `Backend::SampleHolding`,
/// which also counts what their shares hold and lets a run that reports grow its result as the samples come.
template <class Describe>
void require_list(std::size_t count, double item_bytes, double fixed_bytes, Describe&& describe) {
    const double bytes = static_cast<double>(count) * item_bytes + fixed_bytes;
    require(bytes, [&](double room) { return std::forward<Describe>(describe)(bytes, room); });
}

}  // namespace Memory
