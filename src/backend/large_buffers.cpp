/*
 * Asks Linux to map every page a byte range touches with one madvise call; elsewhere it reports
 * false.
 */
#include "backend/large_buffers.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace Backend {

bool populatePages(void* data, std::size_t bytes) noexcept {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // older C library headers; the kernel refuses it before 5.14
#endif
    constexpr std::uintptr_t kPage = 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // madvise needs a page-aligned start, so the range is widened outward: 100 bytes at 5000 give
    // 4096 to 8192.
    const std::uintptr_t first = start & ~(kPage - 1);
    const std::uintptr_t last = (start + bytes + kPage - 1) & ~(kPage - 1);
    return madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0;
#else
    (void)data;
    (void)bytes;
    return false;
#endif
}

}  // namespace Backend
