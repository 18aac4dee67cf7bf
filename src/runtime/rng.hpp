#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace RNG {

/// The calling thread's generator behind every random draw. Each thread's generator is seeded at its first
/// use with one value from the random device (the loading thread's when the library loads), unless the
/// thread called `seed_thread` before using it. In a child process just forked, the forking thread's
/// generator (the only thread the child has) starts again from a fresh random seed, as in a new process,
/// whether or not it had been seeded: children of one parent draw their own numbers.
extern thread_local std::mt19937 rng;

/// How many forks separate this process from the one that loaded the library (0 there, 1 in its children,
/// and so on). Work that drew its seeds before a fork compares it to renew them in a child.
unsigned fork_generation() noexcept;

/// Seeds the calling thread's generator with `seed` (the standard mt19937 seeding, position reset). On a
/// thread that has not used its generator yet, it is created from `seed` directly and the random device
/// is not read: a task seeded by its launcher costs no device read.
void seed_thread(uint32_t seed);

/// Makes the calling thread's generator a copy of `generator` (no random-device read on a fresh thread):
/// a task goes on drawing where the part of it that ran on another thread stopped.
void adopt_thread_generator(const std::mt19937& generator);

/// In a child process just forked (called by the library's fork handler): fresh random seeds for the forking
/// thread's generator and for the generators that its task-stream uses hold for it.
void reseed_after_fork() noexcept;

/// One 32-bit seed from the random device "/dev/urandom"; falls back to a clock- and address-based
/// value when the device cannot be opened or read, so a broken device never stops the library loading.
uint32_t seed_from_random_device() noexcept;

/// The draws of a task whose work its launcher may run itself: the generator that the task's own thread
/// would hold after `seed_thread(seed)`, kept apart from the launcher's.
class TaskStream {
public:
    explicit TaskStream(uint32_t seed) : generator_(seed) {}

    /// The task's generator where its draws stand.
    const std::mt19937& generator() const noexcept { return generator_; }

    /// Seeds the generator of the calling thread, that of the task of share `index` of a run whose share 0
    /// this stream draws for: share 0 goes on with the draws it may have begun on the launching thread,
    /// every other share starts from its own `seed`.
    void seed_task_thread(std::size_t index, uint32_t seed) const {
        if (index == 0)
            adopt_thread_generator(generator_);
        else
            seed_thread(seed);
    }

    /// While it lives, the calling thread's `rng` is the task's generator; it then takes the task's draws
    /// back and gives the thread its own generator back as it was, so the thread's own draws go on as if
    /// the task had run on another thread. Copies two generators (5 kB each) each way. A fork meanwhile
    /// gives the child fresh seeds for both.
    class Use {
    public:
        explicit Use(TaskStream& stream);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        friend void reseed_after_fork() noexcept;

        TaskStream& stream_;
        std::mt19937 own_;
        Use* outer_;  // an enclosing use on this thread, if any
    };

private:
    std::mt19937 generator_;
};

}  // namespace RNG
