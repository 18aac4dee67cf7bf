/*
 * Stores a state as its number of modes and one byte per photon holding that photon's mode, in
 * ascending order; counts {2,0,1} become the bytes 0,0,2. Queries, comparison and stepping all
 * rely on that order. The bytes live in a `CodeBuffer`, which keeps short codes inside the object
 * and longer ones in a heap array that it either owns or borrows. A borrowed array must be copied
 * before it is written to, so read-only paths use const access.
 */
#include "states/fock_state.hpp"

#include <cmath>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "runtime/memory_budget.hpp"
#include "states/state_hash.hpp"

// ---------------------------------------------------------------------------------------------
// CodeBuffer

namespace {
std::allocator<unsigned char> code_allocator;
}

// A short code is copied and is independent of `bytes` from then on. A longer one is only pointed
// to, so `bytes` must outlive the view.
CodeBuffer CodeBuffer::view(const unsigned char* bytes, std::size_t count) noexcept {
    CodeBuffer buffer;
    if (count <= inline_capacity) {
        if (count) std::memcpy(buffer.storage_, bytes, count);
    } else {
        // The const is cast away only to store the pointer; `_detach` makes an own copy before the
        // bytes may be changed.
        buffer._set_pointer(const_cast<unsigned char*>(bytes));
    }
    // The owned flag stays clear, so the borrowed array is not freed by this buffer. The count is
    // masked rather than checked, as the function is noexcept.
    buffer.size_word_ = static_cast<std::uint32_t>(count) & count_mask;
    return buffer;
}

void CodeBuffer::check_size(std::uint64_t count) {
    if (count > max_size) throw std::runtime_error("CodeBuffer limited to 0x1FF");
}

double CodeBuffer::heap_bytes(std::size_t count) noexcept {
    return count > inline_capacity ? Memory::heap_block(static_cast<double>(count)) : 0.0;
}

// Makes room for `count` bytes without keeping the old contents. The size is checked first, so a
// refused request leaves the buffer as it was.
void CodeBuffer::_allocate_slow(std::size_t count) {
    check_size(count);
    if (is_owned()) {
        if (size() == count) return;  // an owned array of the right size is reused
        _free();
    }
    if (count <= inline_capacity) {
        size_word_ = static_cast<std::uint32_t>(count);
    } else {
        // A borrowed pointer is simply overwritten here, since its array belongs to someone else.
        _set_pointer(code_allocator.allocate(count));
        size_word_ = static_cast<std::uint32_t>(count) | owned_flag;
    }
}

// To be called only for an owned array and before `size_word_` changes, because the allocator must
// be given the size used at allocation. It leaves pointer and size as they are, so the caller has
// to set both.
void CodeBuffer::_free() noexcept { code_allocator.deallocate(_pointer(), size()); }

// `bytes` must not point into this buffer's own array, which `allocate` may free before the copy.
void CodeBuffer::_copy_from(const unsigned char* bytes, std::size_t count) {
    allocate(count);
    if (count) std::memcpy(data(), bytes, count);
}

// Turns a borrowed array into an owned copy of the same size. The new array is allocated before
// any member changes, so a failed allocation leaves the view intact.
void CodeBuffer::_detach() {
    const std::size_t count = size();
    const unsigned char* shared = _pointer();
    unsigned char* own = code_allocator.allocate(count);
    std::memcpy(own, shared, count);
    _set_pointer(own);
    size_word_ = static_cast<std::uint32_t>(count) | owned_flag;
}

// ---------------------------------------------------------------------------------------------
// FockState: construction

namespace {
[[noreturn]] void throw_mode_limit() {
    throw std::runtime_error(fmt::format("Fock state size is capped from 0 to {} modes", FockState::max_modes));
}
[[noreturn]] void throw_photon_limit() {
    throw std::runtime_error(fmt::format("Fock state number of photons is capped to {}", FockState::max_photons));
}
}  // namespace

FockState::FockState(int m) : m_(m) {
    // The cast turns a negative number into a very large one, so a single comparison refuses both
    // ends of the range.
    if (static_cast<unsigned>(m) > static_cast<unsigned>(max_modes)) throw_mode_limit();
}

// Puts all n photons into mode 0, which is the first state in the order that `increment` steps
// through.
FockState::FockState(int m, int n) : m_(m) {
    if (static_cast<unsigned>(m) > static_cast<unsigned>(max_modes)) throw_mode_limit();
    if (static_cast<unsigned>(n) > static_cast<unsigned>(max_photons)) throw_photon_limit();
    if (m == 0 && n > 0) throw std::invalid_argument("Fock state without modes cannot hold photons");
    code_.allocate(static_cast<std::size_t>(n));
    if (n) std::memset(code_.data(), 0, static_cast<std::size_t>(n));
}

// Counts are checked in a first pass and written in a second, so the buffer is allocated once at
// its final size.
FockState::FockState(const std::vector<int>& counts) : m_(static_cast<int>(counts.size())) {
    if (counts.size() > static_cast<std::size_t>(max_modes)) throw_mode_limit();
    unsigned total = 0;
    for (std::size_t mode = 0; mode < counts.size(); ++mode) {
        // Each count is checked before it is added, so a negative one cannot wrap the unsigned
        // total.
        if (static_cast<unsigned>(counts[mode]) > static_cast<unsigned>(max_photons))
            throw std::runtime_error(fmt::format("invalid photon count '{}' for mode {}", counts[mode], mode));
        total += static_cast<unsigned>(counts[mode]);
    }
    if (total > static_cast<unsigned>(max_photons)) throw_photon_limit();
    code_.allocate(total);
    unsigned char* byte = code_.data();
    for (std::size_t mode = 0; mode < counts.size(); ++mode) {
        // Writing the modes from low to high is what gives the ascending order the other methods
        // need.
        std::memset(byte, static_cast<int>(mode), static_cast<std::size_t>(counts[mode]));
        byte += counts[mode];
    }
}

// ---------------------------------------------------------------------------------------------
// FockState: queries

std::vector<int> FockState::to_vect() const {
    std::vector<int> counts;
    to_vect(counts);
    return counts;
}

void FockState::to_vect(std::vector<int>& out) const {
    // Reuses the caller's vector, including its capacity, so repeated calls need not allocate.
    out.assign(static_cast<std::size_t>(m_), 0);
    for (unsigned char mode : code_) ++out[mode];
}

int FockState::operator[](int k) const {
    if (k < 0 || k >= m_) throw std::out_of_range("invalid mode");
    int count = 0;
    for (unsigned char mode : code_) {
        // No later photon can be in mode k once a higher mode has been seen.
        if (mode > k) break;
        if (mode == k) ++count;
    }
    return count;
}

int FockState::photon2mode(int i) const {
    if (i < 0 || i >= n()) throw std::out_of_range("photon index out of range");
    return code_[static_cast<std::size_t>(i)];
}

// Finds the first photon of mode k, or -1 when the mode is empty. With the bytes 0,0,2, mode 2
// gives 2 and mode 1 gives -1, decided at the first byte that is not below k.
int FockState::mode2photon(int k) const {
    if (k < 0 || k >= m_) throw std::out_of_range("mode index out of range");
    const int photons = n();
    for (int i = 0; i < photons; ++i) {
        const int mode = code_[static_cast<std::size_t>(i)];
        if (mode >= k) return mode == k ? i : -1;
    }
    return -1;
}

// Multiplies the factorials of the mode counts. Photons of one mode are adjacent, so the length of
// each run is that mode's count: {3,0,2} gives 3! * 2! = 12.
double FockState::prodnfact() const {
    double product = 1.0;
    const unsigned char* cursor = code_.begin();
    const unsigned char* const code_end = code_.end();
    while (cursor != code_end) {
        const unsigned char mode = *cursor;
        int run = 0;
        while (cursor != code_end && *cursor == mode) {
            ++cursor;
            ++run;
        }
        for (int factor = 2; factor <= run; ++factor) product *= factor;
    }
    // A double holds factorials up to 170!, so a single mode with 171 photons already ends here.
    if (std::isinf(product) || std::isnan(product)) throw std::overflow_error("overflow error in FockState::prodnfact()");
    return product;
}

// The number of modes is mixed in because the bytes alone do not show trailing empty modes: |1>
// and |1,0> both have the single byte 0.
std::uint64_t FockState::hash() const noexcept {
    std::uint64_t h = Utils::hash_combine(0, static_cast<std::uint64_t>(static_cast<std::int64_t>(m_)));
    h = Utils::hash_combine(h, code_.size());
    return Utils::hash_combine(h, Utils::hash_bytes(code_.data(), code_.size()));
}

// Orders by modes, then by photons, then by the bytes, so |1,0> (byte 0) comes before |0,1> (byte
// 1). Only the sign of the result has a meaning, since memcmp may return any non-zero value.
int FockState::spaceship(const FockState& other) const noexcept {
    if (m_ != other.m_) return m_ < other.m_ ? -1 : 1;
    const std::size_t photons = code_.size();
    if (photons != other.code_.size()) return photons < other.code_.size() ? -1 : 1;
    return photons ? std::memcmp(code_.data(), other.code_.data(), photons) : 0;
}

// ---------------------------------------------------------------------------------------------
// FockState: natural-order stepping and text form

bool FockState::increment() {
    // Steps to the next state with the same modes and photons. For two photons in three modes the
    // bytes run 00, 01, 02, 11, 12, 22; the step after the last returns false and goes back to 00.
    const std::size_t photons = code_.size();
    // Without photons there is just one state, so there is nothing to step to.
    if (photons == 0) return false;
    // Const access lets the search below run without copying a borrowed array.
    const unsigned char* code = std::as_const(code_).data();
    // The last photon that can still move to a higher mode; photons after it all sit in mode m-1.
    std::size_t position = photons;
    while (position > 0 && code[position - 1] == m_ - 1) --position;
    unsigned char* bytes = code_.data();  // detaches a borrowed view before any write
    if (position == 0) {
        std::memset(bytes, 0, photons);
        return false;
    }
    // Only a state with more than 256 modes can hold a photon in mode 255 that is not the last mode.
    if (bytes[position - 1] == 255) throw std::runtime_error("FockState::increment: mode index beyond 255");
    const unsigned char next_mode = ++bytes[position - 1];
    // The photons behind the moved one restart in its new mode, the lowest that keeps the bytes
    // ascending: 0,2 becomes 1,1.
    std::memset(bytes + position, next_mode, photons - position);
    return true;
}

std::string FockState::to_str() const { return fmt::format("{}", *this); }

// Goes through a complete string so that a width set on the stream applies to the whole state.
std::ostream& operator<<(std::ostream& os, const FockState& state) { return os << state.to_str(); }
