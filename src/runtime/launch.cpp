#include "runtime/launch.hpp"

#include <pthread.h>
#include <sys/mman.h>

namespace {

// Room that a starting thread finds beside its stack, for its thread-local storage and first allocations.
constexpr std::size_t kStartRoom = std::size_t(8) << 20;

// The stack size of a thread that std::async starts: the process's default (from the stack limit at start-up).
std::size_t default_stack_size() noexcept {
    std::size_t size = std::size_t(8) << 20;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

}  // namespace

bool room_for_a_thread() noexcept {
    static const std::size_t room = default_stack_size() + kStartRoom;
    void* const mapping = mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return false;
    munmap(mapping, room);
    return true;
}
