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

/// Bytes this process can still take: the memory the machine has available (free RAM, reclaimable caches and
/// free swap), or the room left under the process's address-space limit when that is lower. It changes as
/// memory is taken and given back, by this process and by others. Costs a few system calls and file reads.
double available() noexcept;

/// Requests up to this many bytes are built without asking the system first: a failure to allocate them
/// comes at once, so the check would only slow the small calls that make most of a program down.
inline constexpr double kUncheckedBytes = 16.0 * (1 << 20);

/// Bytes the C library's allocator takes for one block of `request` bytes: 8 bytes of header, rounded up to
/// 16, at least 32; 0 for no block. What a node of a standard container or an owned array really costs.
inline double heap_block(double request) noexcept {
    if (!(request > 0)) return 0;
    return std::max(32.0, std::ceil((request + 8) / 16) * 16);
}

/// The refusal text of a result that cannot be held: "{what} holds up to {count} {things}, about {bytes}
/// bytes, more than the {room} bytes of memory can hold", the numbers in 3 significant digits.
std::string too_large(std::string_view what, double count, std::string_view things, double bytes, double room);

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
