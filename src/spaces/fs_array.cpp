#include "spaces/fs_array.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "runtime/memory_budget.hpp"

namespace {

__extension__ typedef unsigned __int128 uint128_t;

[[noreturn]] void throw_overflow(int m, int n) {
    throw std::runtime_error(fmt::format("FsArray overflow with m={} n={}", m, n));
}

// Every enumeration starts from FockState(m, n) and so obeys its limits (modes and photons 0..256).
void check_state_limits(int m, int n) { [[maybe_unused]] const FockState first(m, n); }

// Walks the photon codes of one layer in natural order, keeping the per-mode counts beside the code so
// that the mask's tests run without building a count vector per state.
class CodeWalk {
public:
    CodeWalk(int m, int n) : code_(static_cast<std::size_t>(n), 0), counts_(static_cast<std::size_t>(m), 0), m_(m) {
        if (m > 0) counts_[0] = n;
    }

    const unsigned char* code() const noexcept { return code_.data(); }
    const std::vector<int>& counts() const noexcept { return counts_; }

    /// Steps to the next code; false after the last one. The last photon p not in mode m-1 moves up one
    /// mode and every later photon (all in mode m-1) follows it.
    bool next() noexcept {
        const auto last_mode = static_cast<unsigned char>(m_ - 1);
        std::ptrdiff_t p = static_cast<std::ptrdiff_t>(code_.size()) - 1;
        while (p >= 0 && code_[static_cast<std::size_t>(p)] == last_mode) --p;
        if (p < 0) return false;
        const unsigned char mode = code_[static_cast<std::size_t>(p)];
        const int moved = static_cast<int>(code_.size()) - static_cast<int>(p);
        counts_[mode] -= 1;
        counts_[last_mode] -= moved - 1;
        counts_[mode + 1u] += moved;
        std::fill(code_.begin() + p, code_.end(), static_cast<unsigned char>(mode + 1));
        return true;
    }

private:
    std::vector<unsigned char> code_;
    std::vector<int> counts_;
    int m_;
};

// Lists `count` codes of `width` bytes from the first one (all zeros), each the previous one stepped:
// the last photon p not in mode m-1 moves up one mode and the photons after it follow. The count bounds
// the walk, so such a photon always exists.
void fill_codes(unsigned char* slot, unsigned long count, std::size_t width, unsigned char last_mode) noexcept {
    std::memset(slot, 0, width);
    for (unsigned long k = 1; k < count; ++k) {
        unsigned char* next = slot + width;
        std::memcpy(next, slot, width);
        slot = next;
        std::size_t p = width - 1;
        while (slot[p] == last_mode) --p;
        const auto mode = static_cast<unsigned char>(slot[p] + 1);
        for (std::size_t q = p; q < width; ++q) slot[q] = mode;
    }
}

// The same for codes of `Width` bytes held in one little-endian integer, so that most steps (the last
// photon moves up a mode) are one addition and one store, with no reload of the code just written.
template <typename Word, std::size_t Width>
void fill_packed_codes(unsigned char* slot, unsigned long count, unsigned char last_mode) noexcept {
    constexpr unsigned top_shift = 8 * (Width - 1);
    Word code = 0;
    std::memcpy(slot, &code, Width);
    for (unsigned long k = 1; k < count; ++k) {
        slot += Width;
        if (static_cast<unsigned char>(code >> top_shift) != last_mode) {
            code += Word(1) << top_shift;
        } else {
            unsigned char bytes[sizeof(Word)];
            std::memcpy(bytes, &code, sizeof(Word));
            std::size_t p = Width - 1;
            while (bytes[p] == last_mode) --p;
            const auto mode = static_cast<unsigned char>(bytes[p] + 1);
            for (std::size_t q = p; q < Width; ++q) bytes[q] = mode;
            std::memcpy(&code, bytes, sizeof(Word));
        }
        std::memcpy(slot, &code, Width);
    }
}

template <std::size_t... Widths>
bool fill_packed_layer(std::index_sequence<Widths...>, unsigned char* slot, unsigned long count, std::size_t width,
                       unsigned char last_mode) noexcept {
    const auto fill = [&]<std::size_t Width>() {
        if (width != Width) return false;
        using Word = std::conditional_t<(Width <= 8), std::uint64_t, uint128_t>;
        fill_packed_codes<Word, Width>(slot, count, last_mode);
        return true;
    };
    return (fill.template operator()<Widths + 1>() || ...);
}

// The whole unmasked layer; codes of up to 16 bytes are stepped in a register.
void fill_layer(unsigned char* slot, unsigned long count, std::size_t width, unsigned char last_mode) noexcept {
    if constexpr (std::endian::native == std::endian::little)
        if (fill_packed_layer(std::make_index_sequence<16>(), slot, count, width, last_mode)) return;
    fill_codes(slot, count, width, last_mode);
}

}  // namespace

FsArray::FsArray(int m, int n, const std::optional<FsMask>& mask) : m_(m), n_(n), count_(0), mask_(mask) {
    if (m < 0) throw std::invalid_argument(fmt::format("Invalid FsArray mode count (m={})", m));
    count_ = _count_states();
}

FsArray::FsArray(const FsArray& other) : m_(other.m_), n_(other.n_), count_(0), mask_(other.mask_) {
    count_ = _count_states();
}

FsArray& FsArray::operator=(const FsArray& other) {
    if (this != &other) {
        buffer_ = other.buffer_;
        m_ = other.m_;
        n_ = other.n_;
        count_ = other.count_;
        mask_ = other.mask_;
    }
    return *this;
}

FsArray::FsArray(FsArray&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      m_(other.m_),
      n_(other.n_),
      count_(other.count_),
      mask_(std::move(other.mask_)) {
    other.buffer_.reset();
    other.count_ = 0;
}

FsArray& FsArray::operator=(FsArray&& other) noexcept {
    if (this != &other) {
        buffer_ = std::move(other.buffer_);
        m_ = other.m_;
        n_ = other.n_;
        count_ = other.count_;
        mask_ = std::move(other.mask_);
        other.buffer_.reset();
        other.count_ = 0;
    }
    return *this;
}

unsigned long FsArray::_count_states() const {
    if (m_ == 0 && n_ > 0) return 0;  // photons without a mode: no state, no enumeration
    if (!mask_) {
        // C(m + n - 1, n) as the running product a = a * (m + i - 1) / i, refused as soon as a product
        // leaves 64 bits (the limit is the product, not the count). For one or two modes the product
        // stays small and the result is 1 and n + 1, so the long loop is skipped.
        if (n_ <= 0 || m_ == 1) return 1;
        if (m_ == 2) return static_cast<unsigned long>(n_) + 1;
        unsigned long long a = 1;
        for (int i = 1; i <= n_; ++i) {
            const auto b = static_cast<unsigned long long>(static_cast<long long>(m_) + i - 1);
            const uint128_t product = static_cast<uint128_t>(a) * b;
            if (product >> 64) throw_overflow(m_, n_);
            a = static_cast<unsigned long long>(product / static_cast<unsigned>(i));
        }
        return a;
    }
    check_state_limits(m_, n_);
    CodeWalk walk(m_, n_);
    unsigned long accepted = 0;
    do {
        if (mask_->inner_match_incomplete_state(walk.counts(), n_)) ++accepted;
    } while (walk.next());
    return accepted;
}

unsigned long FsArray::size() const {
    if (n_ < 0) throw_overflow(m_, n_);
    const uint128_t bytes = static_cast<uint128_t>(count_) * static_cast<unsigned>(n_);
    if (bytes >> 64) throw_overflow(m_, n_);
    return static_cast<unsigned long>(bytes);
}

unsigned long FsArray::listable_size() const {
    const unsigned long bytes = size();
    if (count_ != 0) check_state_limits(m_, n_);
    return bytes;
}

void FsArray::generate() const {
    if (buffer_) return;
    const unsigned long bytes = listable_size();
    Memory::require(static_cast<double>(bytes), [&](double room) {
        return Memory::too_large(fmt::format("FsArray of {} modes and {} photons", m_, n_), static_cast<double>(count_),
                                 "states", static_cast<double>(bytes), room);
    });
    if (count_ == 0) {
        buffer_.emplace();
        return;
    }
    Buffer buffer(bytes);
    const auto width = static_cast<std::size_t>(n_);
    if (width > 0 && !mask_) {
        fill_layer(buffer.data(), count_, width, static_cast<unsigned char>(m_ - 1));
    } else if (width > 0) {
        CodeWalk walk(m_, n_);
        unsigned char* slot = buffer.data();
        unsigned long written = 0;
        do {
            if (mask_->inner_match_incomplete_state(walk.counts(), n_)) {
                std::memcpy(slot, walk.code(), width);
                slot += width;
                ++written;
            }
        } while (written < count_ && walk.next());
    }
    buffer_ = std::move(buffer);
}

const unsigned char* FsArray::_data() const {
    generate();
    return buffer_->data();
}

unsigned long long FsArray::find_idx(const FockState& fs) const {
    const unsigned char* data = _data();
    if (fs.m() != m_) throw std::invalid_argument("incorrect fock state");
    if (n_ == 0) return fs.n() == 0 && count_ == 1 ? 0 : fs_npos;
    if (fs.n() != n_ || count_ == 0) return fs_npos;
    const unsigned char* code = fs.code().data();
    const auto width = static_cast<std::size_t>(n_);
    unsigned long long low = 0, high = count_;
    while (low < high) {
        const unsigned long long middle = low + (high - low) / 2;
        const int order = std::memcmp(code, data + middle * width, width);
        if (order == 0) return middle;
        if (order < 0)
            high = middle;
        else
            low = middle + 1;
    }
    return fs_npos;
}

FsArray::const_iterator FsArray::find(const FockState& fs) const {
    const unsigned long long position = find_idx(fs);
    return position == fs_npos ? end() : const_iterator(this, position);
}

const unsigned char* FsArray::get_buffer(unsigned long long idx) const {
    if (idx >= count_) throw std::out_of_range("index too large");
    return _data() + idx * static_cast<unsigned long long>(n_);
}

FockState FsArray::operator[](unsigned long long idx) const {
    const unsigned char* code = get_buffer(idx);
    return FockState(m_, CodeBuffer::view(code, static_cast<std::size_t>(n_)));
}

void FsArray::norm_coefs(std::complex<double>* c) const {
    const unsigned char* data = _data();
    if (count_ == 0 || n_ <= 0) return;
    const auto width = static_cast<std::size_t>(n_);
    for (unsigned long i = 0; i < count_; ++i, data += width) {
        // Runs of equal bytes are the photons of one mode: multiply by 2, 3, ..., run length.
        double product = 1.0;
        std::size_t run = 1;
        for (std::size_t k = 1; k < width; ++k) {
            if (data[k] == data[k - 1])
                product *= static_cast<double>(++run);
            else
                run = 1;
        }
        const double factor = std::sqrt(product);
        c[i] = std::complex<double>(c[i].real() * factor, c[i].imag() * factor);
    }
}

FsArray::const_iterator FsArray::begin() const { return const_iterator(this, true); }
FsArray::const_iterator FsArray::end() const { return const_iterator(this, false); }

// ---------------------------------------------------------------------------------------------
// const_iterator

FsArray::const_iterator::const_iterator(const FsArray* array, bool begin)
    : const_iterator(array, begin ? 0ULL : static_cast<unsigned long long>(array->count_)) {}

FsArray::const_iterator::const_iterator(const FsArray* array, unsigned long long pos) : array_(array), position_(pos) {
    if (array->buffer_ || array->count_ == 0 || pos >= array->count_) return;  // buffer regime
    state_ = std::make_unique<FockState>(array->m_, array->n_);
    _find_next();
    for (unsigned long long step = 0; step < pos; ++step) {
        state_->increment();
        _find_next();
    }
}

FsArray::const_iterator::const_iterator(const const_iterator& other)
    : array_(other.array_),
      state_(other.state_ ? std::make_unique<FockState>(*other.state_) : nullptr),
      position_(other.position_) {}

FsArray::const_iterator& FsArray::const_iterator::operator=(const const_iterator& other) {
    if (this != &other) {
        array_ = other.array_;
        state_ = other.state_ ? std::make_unique<FockState>(*other.state_) : nullptr;
        position_ = other.position_;
    }
    return *this;
}

void FsArray::const_iterator::_find_next() {
    if (!array_->mask_) return;
    while (!array_->mask_->match(*state_, true))
        if (!state_->increment()) return;
}

FsArray::const_iterator& FsArray::const_iterator::operator++() {
    if (position_ < array_->count_) {
        ++position_;
        if (state_ && position_ < array_->count_) {
            state_->increment();
            _find_next();
        }
    }
    return *this;
}

FockState FsArray::const_iterator::operator*() const { return state_ ? *state_ : (*array_)[position_]; }
