#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Backend {

/// Maps the pages of [data, data + bytes) in one system call where the system offers that (Linux 5.14 and
/// later), instead of one page fault per 4 KB page on first touch. False when it could not: the pages are
/// then mapped by the first write, as usual. Changes no value.
bool populatePages(void* data, std::size_t bytes) noexcept;

/// Makes `buffer` hold `size` entries whose values do not matter, because the caller overwrites them all:
/// nothing when it holds that many already; a shrink or a growth within the capacity keeps the storage. New
/// storage is taken after the old is released (no copy of old values, never two buffers alive) and grown
/// 256 KB at a time, each piece's pages mapped in one call right before the resize zeroes it, while they are
/// still in cache: a fresh buffer of hundreds of MB costs about a fifth less than first-touch page faults.
template <class T>
void resizeForOverwrite(std::vector<T>& buffer, std::size_t size) {
    if (buffer.size() == size) return;
    if (buffer.capacity() < size) {
        buffer = std::vector<T>();
        buffer.reserve(size);
        constexpr std::size_t kPiece = std::max<std::size_t>(1, (std::size_t(256) << 10) / sizeof(T));
        while (buffer.size() + kPiece < size) {
            if (!populatePages(buffer.data() + buffer.size(), kPiece * sizeof(T))) break;
            buffer.resize(buffer.size() + kPiece);
        }
    }
    buffer.resize(size);
}

}  // namespace Backend
