#pragma once

#include <complex>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "spaces/fs_mask.hpp"
#include "states/fock_state.hpp"

/// The position value meaning "no position" (2^64 - 1): what `FsArray::find_idx` and `FsMap::get` return
/// when there is none.
inline constexpr unsigned long long fs_npos = ~0ULL;

/// The Fock states with exactly `n` photons over `m` modes in natural order (ascending photon codes),
/// optionally only those an `FsMask` accepts (incomplete test with `n` photons placed). The count is
/// known at construction; the states themselves are listed on first need into one byte buffer of `n`
/// bytes per state (the photon codes, consecutive), which never changes afterwards. Not thread-safe
/// while the buffer is being built; read-only afterwards.
class FsArray {
public:
    class const_iterator;

    /// Counts the states: C(m + n - 1, n) without a mask, by enumerating the whole space with one.
    /// Refuses a negative `m` with std::invalid_argument "Invalid FsArray mode count (m={})". Without a
    /// mask, std::runtime_error "FsArray overflow with m={} n={}" when the running product of the count
    /// leaves 64 bits. With a mask, the limits of `FockState(m, n)` and the mask's size error apply.
    FsArray(int m, int n, const std::optional<FsMask>& mask = std::nullopt);
    /// Copies `m`, `n` and the mask and counts again; the copy starts without a buffer.
    FsArray(const FsArray& other);
    /// Copies everything, the built buffer included.
    FsArray& operator=(const FsArray& other);
    /// Moves leave the source empty (no state, no buffer).
    FsArray(FsArray&& other) noexcept;
    FsArray& operator=(FsArray&& other) noexcept;

    int m() const noexcept { return m_; }
    int n() const noexcept { return n_; }
    const std::optional<FsMask>& mask() const noexcept { return mask_; }

    /// The number of states.
    unsigned long count() const noexcept { return count_; }
    /// The bytes of the buffer once built: count x n; std::runtime_error "FsArray overflow with m={} n={}"
    /// when that does not fit 64 bits (always for a negative `n`).
    unsigned long size() const;
    /// Returns the buffer's bytes (`size`) once the array is known to be listable: the size's overflow error,
    /// then, when the array holds states, the limits of `FockState(m, n)` (std::runtime_error). What builds the
    /// buffer, or a table over it, checks this before it checks memory, so an array that cannot be listed is
    /// refused as such at every size.
    unsigned long listable_size() const;
    /// Builds the buffer when absent. O(C(m + n - 1, n)) with a mask (every state is tested), O(count x n)
    /// without. The errors of `listable_size` come first; then a buffer that cannot be held throws
    /// `Memory::TooLarge` (a std::bad_alloc) before it is built.
    void generate() const;
    /// Whether the buffer is built.
    bool is_generated() const noexcept { return buffer_.has_value(); }

    /// The position of `fs`, or `fs_npos` when the array does not hold it; std::invalid_argument
    /// "incorrect fock state" for another mode count. Binary search, O(n log count).
    unsigned long long find_idx(const FockState& fs) const;
    /// An iterator at the position of `fs`, or `end()`; same error as `find_idx`.
    const_iterator find(const FockState& fs) const;
    /// The state at position `idx`; std::out_of_range "index too large" when idx >= count. A state of
    /// more than 8 photons borrows its bytes from the buffer (valid while the array lives; copying it
    /// gives an owning state); up to 8 photons are copied inline.
    FockState operator[](unsigned long long idx) const;
    /// The `n` code bytes of position `idx` inside the buffer; std::out_of_range "index too large".
    const unsigned char* get_buffer(unsigned long long idx) const;
    /// Multiplies c[i] by sqrt(prod_k (count of mode k)!) of state i, for every position; `c` must hold
    /// `count` values. Nothing happens when count is 0 or n <= 0.
    void norm_coefs(std::complex<double>* c) const;

    const_iterator begin() const;
    const_iterator end() const;

private:
    // Bytes that are written in full right after allocation need no zero fill.
    template <typename T>
    struct UninitializedAllocator : std::allocator<T> {
        template <typename U>
        struct rebind {
            using other = UninitializedAllocator<U>;
        };
        UninitializedAllocator() = default;
        template <typename U>
        UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
        template <typename U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <typename U, typename... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    using Buffer = std::vector<unsigned char, UninitializedAllocator<unsigned char>>;

    unsigned long _count_states() const;
    // The built buffer's bytes (generates first).
    const unsigned char* _data() const;

    mutable std::optional<Buffer> buffer_;
    int m_;
    int n_;
    unsigned long count_;
    std::optional<FsMask> mask_;
};

/// Iterates an `FsArray` in natural order. Fixed at creation: when the array's buffer exists (or the
/// position is at or past the end) the iterator reads the buffer; otherwise it walks the states itself,
/// owning one `FockState` (and does so even if the array builds its buffer later), so iterating never
/// builds the buffer. Comparison is by array and position.
class FsArray::const_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = FockState;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FockState;

    /// The first position (`begin` true) or the end position (`count`).
    const_iterator(const FsArray* array, bool begin);
    /// Position `pos`.
    const_iterator(const FsArray* array, unsigned long long pos);
    const_iterator(const const_iterator& other);
    const_iterator(const_iterator&& other) noexcept = default;
    const_iterator& operator=(const const_iterator& other);
    const_iterator& operator=(const_iterator&& other) noexcept = default;
    ~const_iterator() = default;

    /// One position forward; stops at `count`.
    const_iterator& operator++();
    /// The current state: an owning copy in the walk regime, read from the buffer otherwise (borrowing
    /// for more than 8 photons).
    FockState operator*() const;
    bool operator==(const const_iterator& other) const noexcept {
        return array_ == other.array_ && position_ == other.position_;
    }
    bool operator!=(const const_iterator& other) const noexcept { return !(*this == other); }

    unsigned long long position() const noexcept { return position_; }

private:
    void _find_next();  // walk regime: advances the owned state until the mask accepts it or the end

    const FsArray* array_;
    std::unique_ptr<FockState> state_;  // null in the buffer regime
    unsigned long long position_;
};
