#include "runtime/memory_budget.hpp"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace Memory {

namespace {

// The figures are read with plain system calls into buffers on the stack: the check runs when memory may be
// short, and must neither allocate nor throw.

/// A file's text, up to a buffer's size less one, made a C string; empty when the file cannot be read.
template <std::size_t Size>
struct Text {
    char chars[Size] = {};
    bool read = false;

    explicit Text(const char* path) noexcept {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::size_t length = 0;
        while (length + 1 < Size) {
            const ssize_t got = ::read(fd, chars + length, Size - 1 - length);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            length += static_cast<std::size_t>(got);
        }
        close(fd);
        chars[length] = '\0';
        read = length > 0;
    }
};

/// The path "{root}{middle}{leaf}" in `path`; false when it does not fit.
template <std::size_t Size>
bool join(char (&path)[Size], const char* root, const char* middle, const char* leaf) noexcept {
    const int length = std::snprintf(path, Size, "%s%s%s", root, middle, leaf);
    return length > 0 && static_cast<std::size_t>(length) < Size;
}

/// The number after `key` (a whole word, then blanks) on a line of `text` that starts with it.
std::optional<double> field(const char* text, const char* key) noexcept {
    const std::size_t length = std::strlen(key);
    for (const char* line = text; *line; ++line) {
        if (std::strncmp(line, key, length) == 0 && (line[length] == ' ' || line[length] == '\t')) {
            char* end = nullptr;
            const double value = std::strtod(line + length, &end);
            if (end != line + length) return value;
        }
        line = std::strchr(line, '\n');
        if (!line) break;
    }
    return std::nullopt;
}

/// The number a file holds alone (a cgroup's limit or use); none for "max" or a file that cannot be read.
std::optional<double> file_number(const char* path) noexcept {
    const Text<64> text(path);
    if (!text.read) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.chars, &end);
    if (end == text.chars) return std::nullopt;
    return value;
}

/// The lowest of two rooms.
void lower(double& room, double other) noexcept { room = std::min(room, std::max(0.0, other)); }

/// What the machine has: the memory and swap it holds, and the room it leaves a process.
struct MachineMemory {
    double total = HUGE_VAL;  // RAM and swap; unbounded when it cannot be read
    double room = HUGE_VAL;
};

/// Free RAM, reclaimable caches and free swap, as the kernel reckons what a process can still be given; under
/// strict overcommit (every mapping counted against a fixed limit), also the commit limit less what is committed.
/// No limit for what cannot be read.
MachineMemory machine_memory(const SystemFiles& files) noexcept {
    char path[512];
    MachineMemory machine;
    if (!join(path, files.proc, "/meminfo", "")) return machine;
    const Text<8192> meminfo(path);
    if (const auto ram = field(meminfo.chars, "MemTotal:"))
        machine.total = (*ram + field(meminfo.chars, "SwapTotal:").value_or(0.0)) * 1024.0;
    if (const auto ram = field(meminfo.chars, "MemAvailable:"))
        machine.room = (*ram + field(meminfo.chars, "SwapFree:").value_or(0.0)) * 1024.0;
    // The overcommit mode is read only where the commit room would be the lower: most often it is not.
    const auto limit = field(meminfo.chars, "CommitLimit:");
    const auto committed = field(meminfo.chars, "Committed_AS:");
    if (!limit || !committed) return machine;
    const double commit_room = (*limit - *committed) * 1024.0;
    if (!(commit_room < machine.room)) return machine;
    if (!join(path, files.proc, "/sys/vm/overcommit_memory", "") || file_number(path) != 2.0) return machine;
    lower(machine.room, commit_room);
    return machine;
}

/// The room that the process's address-space limit (RLIMIT_AS, against all it maps) and data limit (RLIMIT_DATA,
/// against its private writable mappings) leave above its use. The data in use is read with the main thread's
/// stack, which the limit leaves out: a few pages of room less. A use that cannot be read counts as none.
double process_limits_room(const SystemFiles& files) noexcept {
    double room = HUGE_VAL;
    struct rlimit address_space{}, data{};
    const bool limits_address_space = getrlimit(RLIMIT_AS, &address_space) == 0 &&
                                      address_space.rlim_cur != RLIM_INFINITY;
    const bool limits_data = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!limits_address_space && !limits_data) return room;
    // statm: size resident shared text lib data dt, in pages.
    unsigned long size = 0, ignored = 0, data_and_stack = 0;
    char path[512];
    if (join(path, files.proc, "/self/statm", "")) {
        const Text<256> statm(path);
        if (std::sscanf(statm.chars, "%lu %lu %lu %lu %lu %lu", &size, &ignored, &ignored, &ignored, &ignored,
                        &data_and_stack) != 6)
            size = data_and_stack = 0;
    }
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (limits_address_space) lower(room, static_cast<double>(address_space.rlim_cur) - size * page);
    if (limits_data) lower(room, static_cast<double>(data.rlim_cur) - data_and_stack * page);
    return room;
}

/// The memory limit of one cgroup less what is charged to it and cannot be reclaimed (its page cache can);
/// none when it has no limit, a limit not below `machine_total` (what is charged to the cgroup is charged to the
/// machine too: the machine's room is the lower), or it cannot be read. Only a limit that can bind has its use and
/// statistics read: most levels have none, and the statistics cost the most to read. `directory` is the cgroup's
/// directory; the file names are those of the hierarchy's version.
struct CgroupFiles {
    const char* limit;
    const char* usage;
    const char* active_cache;
    const char* inactive_cache;
};
constexpr CgroupFiles kCgroupV2{"/memory.max", "/memory.current", "active_file", "inactive_file"};
constexpr CgroupFiles kCgroupV1{"/memory.limit_in_bytes", "/memory.usage_in_bytes", "total_active_file",
                                "total_inactive_file"};

std::optional<double> cgroup_room(const char* directory, const CgroupFiles& names, double machine_total) noexcept {
    char path[4608];
    if (!join(path, directory, names.limit, "")) return std::nullopt;
    const auto limit = file_number(path);
    if (!limit || !(*limit < machine_total)) return std::nullopt;
    if (!join(path, directory, names.usage, "")) return std::nullopt;
    const auto usage = file_number(path);
    if (!usage) return std::nullopt;
    double cache = 0;
    if (join(path, directory, "/memory.stat", "")) {
        const Text<8192> stat(path);
        cache = field(stat.chars, names.active_cache).value_or(0.0) +
                field(stat.chars, names.inactive_cache).value_or(0.0);
    }
    return *limit - std::max(0.0, *usage - cache);
}

/// The lowest room that the memory limits of the cgroup at `relative` (below `mount`) and of its parents leave.
/// A cgroup directory that is not there (a container shows its own cgroup as the hierarchy's root) is passed by.
double cgroup_tree_room(const char* mount, const char* relative, std::size_t relative_length,
                        const CgroupFiles& names, double machine_total) noexcept {
    char directory[4096];
    if (!join(directory, mount, "", "")) return HUGE_VAL;
    const std::size_t mount_length = std::strlen(directory);
    if (mount_length + relative_length >= sizeof directory) return HUGE_VAL;
    std::memcpy(directory + mount_length, relative, relative_length);
    std::size_t length = mount_length + relative_length;
    double room = HUGE_VAL;
    while (true) {
        while (length > mount_length && directory[length - 1] == '/') --length;
        directory[length] = '\0';
        if (const auto level = cgroup_room(directory, names, machine_total)) lower(room, *level);
        if (length == mount_length) return room;
        while (length > mount_length && directory[length - 1] != '/') --length;
    }
}

/// The lowest room that the memory limits of the process's cgroups leave: of the unified hierarchy (version 2,
/// the line "0::{path}" of /proc/self/cgroup) and of version 1's memory controller ("{id}:memory:{path}").
double cgroups_room(const SystemFiles& files, double machine_total) noexcept {
    char path[512];
    if (!join(path, files.proc, "/self/cgroup", "")) return HUGE_VAL;
    const Text<8192> cgroups(path);
    char mount[512];
    double room = HUGE_VAL;
    for (const char* line = cgroups.chars; *line;) {
        const char* end = std::strchr(line, '\n');
        if (!end) end = line + std::strlen(line);
        // "{id}:{controllers}:{path}"
        const char* first = static_cast<const char*>(std::memchr(line, ':', static_cast<std::size_t>(end - line)));
        const char* second =
            first ? static_cast<const char*>(std::memchr(first + 1, ':', static_cast<std::size_t>(end - first - 1)))
                  : nullptr;
        if (second) {
            const std::string_view controllers(first + 1, static_cast<std::size_t>(second - first - 1));
            const bool unified = controllers.empty();
            bool memory = false;
            for (std::size_t start = 0; !unified && start <= controllers.size();) {
                const std::size_t comma = std::min(controllers.find(',', start), controllers.size());
                memory = memory || controllers.substr(start, comma - start) == "memory";
                start = comma + 1;
            }
            const auto relative_length = static_cast<std::size_t>(end - second - 1);
            if (unified && join(mount, files.cgroup, "", ""))
                lower(room, cgroup_tree_room(mount, second + 1, relative_length, kCgroupV2, machine_total));
            if (memory && join(mount, files.cgroup, "/memory", ""))
                lower(room, cgroup_tree_room(mount, second + 1, relative_length, kCgroupV1, machine_total));
        }
        line = *end ? end + 1 : end;
    }
    return room;
}

}  // namespace

std::string beyond_room(double bytes, double room, Figure figure) {
    return fmt::format("{} {:.3g} bytes, more than the {:.3g} bytes of memory can hold",
                       figure == Figure::LowerBound ? "more than" : "about", bytes, room);
}

std::string too_large(std::string_view what, double count, std::string_view things, double bytes, double room,
                      Figure figure) {
    return fmt::format("{} holds up to {:.3g} {}, {}", what, count, things, beyond_room(bytes, room, figure));
}

double available(const SystemFiles& files) noexcept {
    const MachineMemory machine = machine_memory(files);
    return std::min({machine.room, process_limits_room(files), cgroups_room(files, machine.total)});
}

double available() noexcept { return available(SystemFiles{}); }

bool give_back_free_pages() noexcept {
#if defined(__GLIBC__)
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}

}  // namespace Memory
