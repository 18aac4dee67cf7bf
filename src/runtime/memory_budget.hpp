#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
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

/// Bytes this process can still take: the memory the machine has available (free RAM, reclaimable caches and
/// free swap), or the room left under the process's address-space limit when that is lower. It changes as
/// memory is taken and given back, by this process and by others. Costs a few system calls and file reads.
double available() noexcept;

/// Requests up to this many bytes are built without asking the system first: a failure to allocate them
/// comes at once, so the check would only slow the small calls that make most of a program down.
inline constexpr double kUncheckedBytes = 16.0 * (1 << 20);

/// Heap bytes that one allocation of `size` bytes takes, as glibc's malloc lays it out: an 8-byte header,
/// rounded up to 16 bytes, 32 at least. For the counts that estimate a result's peak.
inline constexpr double heap_bytes(std::size_t size) noexcept {
    const std::size_t chunk = (size + 8 + 15) / 16 * 16;
    return static_cast<double>(chunk < 32 ? 32 : chunk);
}

/// Throws TooLarge with the message `describe(available())` when `bytes` (the peak a result takes while it
/// is built, estimated from above) exceed what this process can still take. `describe` runs only then.
template <class Describe>
void require(double bytes, Describe&& describe) {
    if (!(bytes > kUncheckedBytes)) return;
    const double room = available();
    if (bytes <= room) return;
    throw TooLarge(std::forward<Describe>(describe)(room));
}

}  // namespace Memory
