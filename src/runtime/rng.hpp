#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace RNG {

/// The calling thread's generator behind every random draw. Each thread's generator is seeded at its first
/// use with one value from the random device (the loading thread's when the library loads), unless the
/// thread called `seed_thread` before using it.
extern thread_local std::mt19937 rng;

/// Seeds the calling thread's generator with `seed` (the standard mt19937 seeding, position reset). On a
/// thread that has not used its generator yet, it is created from `seed` directly and the random device
/// is not read: a task seeded by its launcher costs no device read.
void seed_thread(uint32_t seed);

/// Makes the calling thread's generator a copy of `generator` (no random-device read on a fresh thread):
/// a task goes on drawing where the part of it that ran on another thread stopped.
void adopt_thread_generator(const std::mt19937& generator);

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
    /// the task had run on another thread. Copies two generators (5 kB each) each way.
    class Use {
    public:
        explicit Use(TaskStream& stream) : stream_(stream), own_(rng) { rng = stream_.generator_; }
        ~Use() {
            stream_.generator_ = rng;
            rng = own_;
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        TaskStream& stream_;
        std::mt19937 own_;
    };

private:
    std::mt19937 generator_;
};

}  // namespace RNG
