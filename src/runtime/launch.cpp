#include "runtime/launch.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

#include "runtime/rng.hpp"

namespace {

// Memory that a thread, just started, makes sure of before it touches any thread-local storage: well above
// what this library's and the C++ runtime's thread-local blocks take (a few kB).
constexpr std::size_t kThreadStorageProbe = std::size_t(64) << 10;

// Whether the memory that the calling thread's thread-local storage needs can be had now: a block of a larger
// size is allocated and freed, so that the allocations of the storage, right after, find it. The C++ runtime's
// own storage, which it otherwise allocates at the thread's first throw, is allocated here too: a throw when memory
// has run out (a std::bad_alloc) would find none, and the C library ends the process where thread-local storage
// cannot be allocated.
bool thread_storage_available() noexcept {
    void* probe = std::malloc(kThreadStorageProbe);
    if (probe == nullptr) return false;
    std::free(probe);
    // Stored in a volatile: the call, declared pure, would otherwise be left out.
    [[maybe_unused]] const volatile int exceptions_under_way = std::uncaught_exceptions();
    return true;
}

}  // namespace

Task::~Task() {
    if (thread_ == nullptr) return;
    if (!started_in_this_process()) {
        static_cast<void>(thread_.release());
        static_cast<void>(state_.release());
        return;
    }
    if (thread_->joinable()) thread_->join();
}

bool Task::started_in_this_process() const noexcept { return fork_generation_ == RNG::fork_generation(); }

bool Task::ended_by(Clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->ended_signal.wait_until(lock, deadline, [this] { return state_->ended; });
}

bool Task::get() {
    thread_->join();
    if (state_->failure) std::rethrow_exception(state_->failure);
    return state_->ran;
}

Task start_task(const std::function<void()>& body) {
    Task task;
    try {
        task.state_ = std::make_unique<Task::State>();
        task.fork_generation_ = RNG::fork_generation();
        // std::thread, not std::async: a thread that std::async starts may touch thread-local storage before
        // the body runs, and so before the check below. The body is copied in here, where a failed copy is a
        // task that did not start.
        task.thread_ = std::make_unique<std::thread>([state = task.state_.get(), body] {
            const bool can_run = thread_storage_available();
            std::exception_ptr failure;
            if (can_run) {
                try {
                    body();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            {
                const std::lock_guard lock(state->mutex);
                state->ran = can_run;
                state->failure = std::move(failure);
                state->ended = true;
            }
            state->ended_signal.notify_all();
        });
    } catch (const std::system_error&) {  // no thread to be had (EAGAIN)
        return Task();
    } catch (const std::bad_alloc&) {  // no memory for the thread's state
        return Task();
    }
    return task;
}

namespace {

// The first function of a background thread: names the thread, then runs its body.
void* run_background_thread(void* thread) {
    const auto& background = *static_cast<const BackgroundThread*>(thread);
    pthread_setname_np(pthread_self(), background.name);
    background.body();
    return nullptr;
}

}  // namespace

bool start_background_thread(const BackgroundThread& thread) noexcept {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (thread.stack_size != 0) pthread_attr_setstacksize(&attributes, thread.stack_size);
    // A thread starts with the signal mask of the thread that creates it: every signal is blocked around the
    // creation, so that the new thread blocks them from its first instruction on.
    sigset_t all_signals, previous_mask;
    sigfillset(&all_signals);
    pthread_sigmask(SIG_SETMASK, &all_signals, &previous_mask);
    pthread_t started_thread;
    const bool started = pthread_create(&started_thread, &attributes, run_background_thread,
                                        const_cast<BackgroundThread*>(&thread)) == 0;
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}
