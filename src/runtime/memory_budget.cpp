#include "runtime/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace Memory {

namespace {

/// The value in kB of the /proc/meminfo line that starts with `field` (with its colon), or -1.
double meminfo_kilobytes(std::FILE* meminfo, const char* field) {
    std::rewind(meminfo);
    char line[256];
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, meminfo))
        if (std::strncmp(line, field, length) == 0) return std::strtod(line + length, nullptr);
    return -1;
}

/// Free RAM, reclaimable caches and free swap, as the kernel reckons what a process can still be given;
/// infinite when that cannot be read.
double machine_available() noexcept {
    std::FILE* meminfo = std::fopen("/proc/meminfo", "re");
    if (!meminfo) return HUGE_VAL;
    const double ram = meminfo_kilobytes(meminfo, "MemAvailable:");
    const double swap = meminfo_kilobytes(meminfo, "SwapFree:");
    std::fclose(meminfo);
    if (ram < 0) return HUGE_VAL;
    return (ram + std::max(swap, 0.0)) * 1024.0;
}

/// The address space this process maps now, in bytes; 0 when it cannot be read.
double address_space_in_use() noexcept {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return 0;
    unsigned long pages = 0;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    return read ? static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

std::string too_large(std::string_view what, double count, std::string_view things, double bytes, double room) {
    return fmt::format("{} holds up to {:.3g} {}, about {:.3g} bytes, more than the {:.3g} bytes of memory can hold",
                       what, count, things, bytes, room);
}

double available() noexcept {
    double room = machine_available();
    struct rlimit address_space{};
    if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY)
        room = std::min(room, std::max(0.0, static_cast<double>(address_space.rlim_cur) - address_space_in_use()));
    return room;
}

}  // namespace Memory
