#pragma once

#include <cstddef>
#include <memory>
#include <utility>

// Freeing of the large containers that an interruption drops. A hash map of tens of millions of states takes
// seconds to free (two frees per entry, in an order that misses the cache at each one); an interruption that
// unwinds through it would reach its caller only after that. Such containers are handed to a background
// thread that frees them, and the interruption goes on at once.
//
// The background thread runs nothing but the destructors of what it is handed (standard containers of states
// and numbers) and its own queue: it touches no thread_local and no Python object, so that it can neither
// fail to set up thread-local storage under memory pressure nor need the interpreter lock. At interpreter
// exit it may still be running: it frees C++ memory only, and the queue it reads is never destroyed.
namespace Disposal {

/// Entries from which a container dropped by an interruption is freed in the background: a smaller one frees
/// inline in a few milliseconds at most, less than handing it over is worth.
inline constexpr std::size_t kLargeContainer = std::size_t(1) << 16;

/// Whether the calling thread unwinds an exception while an interruption is on its way to a caller (some
/// KeyboardInterruptException exists): what it destroys now is dropped by an interruption.
bool interruption_unwinding() noexcept;

namespace detail {

/// A container taken over for the background thread, which deletes it; queued through `next`.
struct Garbage {
    virtual ~Garbage() = default;
    Garbage* next = nullptr;
};

template <class Container>
struct HeldContainer final : Garbage {
    explicit HeldContainer(Container&& taken) noexcept : container(std::move(taken)) {}
    Container container;
};

/// Queues `garbage` for the background thread, starting the thread when none runs; when it cannot start,
/// frees what is queued (`garbage` and any left from before) inline before returning.
void dispose(std::unique_ptr<Garbage> garbage) noexcept;

}  // namespace detail

/// Takes the entries of `container` over (leaving it empty) and frees them on the background thread, or
/// inline when that thread cannot start. When even the hand-over cannot be allocated, `container` is left
/// as it is, for its owner to free.
template <class Container>
void free_in_background(Container& container) noexcept {
    std::unique_ptr<detail::Garbage> garbage;
    try {
        garbage = std::make_unique<detail::HeldContainer<Container>>(std::move(container));
    } catch (...) {
        return;
    }
    detail::dispose(std::move(garbage));
}

/// Containers handed to the background thread and not freed yet.
std::size_t pending() noexcept;

/// Blocks until every container handed to the background thread so far is freed: for code that must see
/// the memory back (a leak check at the end of a test run, a measurement of memory use).
void wait_for_pending() noexcept;

/// The standard container `Base`, except that when the unwinding of an interruption destroys it holding
/// kLargeContainer entries or more, its entries are freed in the background (`free_in_background`). Any
/// other destruction frees inline, as `Base` does, after one comparison of the size.
template <class Base>
class FreedAsideOnInterruption : public Base {
public:
    using Base::Base;
    FreedAsideOnInterruption() = default;
    FreedAsideOnInterruption(const FreedAsideOnInterruption&) = default;
    FreedAsideOnInterruption(FreedAsideOnInterruption&&) = default;
    FreedAsideOnInterruption(const Base& base) : Base(base) {}
    FreedAsideOnInterruption(Base&& base) noexcept : Base(std::move(base)) {}
    FreedAsideOnInterruption& operator=(const FreedAsideOnInterruption&) = default;
    FreedAsideOnInterruption& operator=(FreedAsideOnInterruption&&) = default;
    FreedAsideOnInterruption& operator=(const Base& base) {
        Base::operator=(base);
        return *this;
    }
    FreedAsideOnInterruption& operator=(Base&& base) noexcept {
        Base::operator=(std::move(base));
        return *this;
    }

    ~FreedAsideOnInterruption() {
        if (this->size() >= kLargeContainer && interruption_unwinding()) [[unlikely]]
            free_in_background(static_cast<Base&>(*this));
    }
};

}  // namespace Disposal
