#include "runtime/disposal.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

#include "runtime/interrupt.hpp"
#include "runtime/launch.hpp"
#include "runtime/memory_budget.hpp"

namespace Disposal {

namespace {

/// The queue of the background thread. At most one such thread runs: it frees what is queued, one container
/// after the other, and ends when the queue is empty; the next hand-over starts a new one.
struct Queue {
    std::mutex mutex;
    std::condition_variable drained;  // notified when `pending` falls to 0
    detail::Garbage* head = nullptr;  // guarded by mutex, as the fields below
    std::size_t pending = 0;          // queued, plus the one being freed
    bool thread_running = false;
};

/// The queue's storage, never destroyed: a background thread may still use the queue while the process exits.
alignas(Queue) unsigned char queue_storage[sizeof(Queue)];

/// The queue, built at its first use.
Queue& queue() noexcept {
    static Queue* const instance = new (queue_storage) Queue();
    return *instance;
}

/// Gives the memory of the containers just freed back to the system. The C library defers the merging of the
/// small blocks they were made of: without this, the next allocation of a kilobyte or more on any thread
/// would pay for it, seconds for tens of millions of blocks, long after the interruption.
void return_freed_memory() noexcept { Memory::give_back_free_pages(); }

/// The background thread: frees the queued containers until none is left, then returns the memory to the
/// system. It runs only the containers' destructors, the C library's allocator and the queue's locking, so it
/// touches no thread_local (see the header).
void free_queued() noexcept {
    Queue& shared = queue();
    std::unique_lock lock(shared.mutex);
    while (shared.head != nullptr) {
        std::unique_ptr<detail::Garbage> garbage(shared.head);
        shared.head = garbage->next;
        const bool last = shared.head == nullptr;  // one queued meanwhile only costs one more trim
        lock.unlock();
        garbage.reset();
        if (last) return_freed_memory();
        lock.lock();
        if (--shared.pending == 0) shared.drained.notify_all();
    }
    shared.thread_running = false;
}

constexpr BackgroundThread kFreeingThread{free_queued, "lumenwarp free"};

/// Starts the background thread on what is queued; false when no thread can start. Called with the lock held.
bool start_thread(Queue& shared) noexcept {
    if (!start_background_thread(kFreeingThread)) return false;
    shared.thread_running = true;
    return true;
}

/// Has what is queued freed when no background thread runs: by one started for it or, when none can start
/// (memory or thread limits), by the calling thread before this returns. Called with `lock` held, which it may
/// release meanwhile.
void free_what_is_queued(Queue& shared, std::unique_lock<std::mutex>& lock) noexcept {
    if (shared.thread_running || shared.head == nullptr || start_thread(shared)) return;
    shared.thread_running = true;  // taken by this thread, as the background thread would take them
    lock.unlock();
    free_queued();
    lock.lock();
}

// A fork copies only the forking thread: the child has no background thread, though its copy of the queue may
// say one runs. The lock is held across the fork, so that the child's queue is whole; the child then starts
// with a fresh lock and condition, and its copies of the containers still queued wait for the queue's next use,
// which starts a thread for them or frees them inline, as for any container handed over: no thread is started
// inside the fork (the one that the parent's thread was freeing at the fork is left as it is: half freed, it is
// no container).
void lock_before_fork() noexcept { queue().mutex.lock(); }
void unlock_in_parent() noexcept { queue().mutex.unlock(); }
void reset_in_child() noexcept {
    detail::Garbage* const head = queue().head;
    // Built over the copy without destroying it: the copy's condition may count waiters of the parent's
    // threads, and destroying it would wait for them.
    Queue& fresh = *new (queue_storage) Queue();
    fresh.head = head;
    for (detail::Garbage* garbage = head; garbage != nullptr; garbage = garbage->next) ++fresh.pending;
}

[[maybe_unused]] const int fork_handlers_registered =
    pthread_atfork(lock_before_fork, unlock_in_parent, reset_in_child);

}  // namespace

bool interruption_unwinding() noexcept {
    // The count first: it is 0 in every destruction outside an interruption, and it is a plain atomic, while
    // std::uncaught_exceptions reads the C++ runtime's thread-local exception state.
    return KeyboardInterruptException::alive() > 0 && std::uncaught_exceptions() > 0;
}

void detail::dispose(std::unique_ptr<Garbage> garbage) noexcept {
    Queue& shared = queue();
    std::unique_lock lock(shared.mutex);
    garbage->next = shared.head;
    shared.head = garbage.release();
    ++shared.pending;
    free_what_is_queued(shared, lock);
}

std::size_t pending() noexcept {
    Queue& shared = queue();
    const std::lock_guard lock(shared.mutex);
    return shared.pending;
}

void wait_for_pending() noexcept {
    Queue& shared = queue();
    std::unique_lock lock(shared.mutex);
    free_what_is_queued(shared, lock);
    shared.drained.wait(lock, [&shared] { return shared.pending == 0; });
}

}  // namespace Disposal
