// Operations that build new plain Fock states from existing ones, working on the sorted photon code.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "states/fock_state.hpp"

namespace {

// Appends `count` bytes of `source`, each raised by `offset` (the caller has checked the range).
unsigned char* append_shifted(unsigned char* out, const unsigned char* source, std::size_t count, int offset) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(source[i] + offset);
    return out + count;
}

}  // namespace

// A photon's mode is one byte: a result must not place a photon beyond mode index 255.
void FockState::_throw_photon_beyond_mode_255() { throw std::runtime_error("Photon mode index would exceed 255"); }

void FockState::_throw_mode_count_overflow() { throw std::runtime_error("FockState mode count overflow"); }

FockState& FockState::operator*=(const FockState& other) {
    const std::size_t n_left = code_.size();
    const std::size_t n_right = other.code_.size();
    // A vacuum on the right adds no bytes to the code, so the photon limit is tested only when
    // there are photons to append. This test and the next both come before any change, so a
    // refused product leaves this state as it was.
    if (n_right) CodeBuffer::check_size(std::uint64_t{n_left} + n_right);
    check_tensor_offset(m_, other);
    if (n_right) {
        // Read other's bytes before this state changes, so that `a *= a` is a ⊗ a.
        CodeBuffer product(n_left + n_right);
        unsigned char* out = product.data();
        if (n_left) std::memcpy(out, code_.data(), n_left);
        // The shift is this state's mode count, so `m_` must still hold its old value here and
        // grows only after the code is built. With m = 2, code {0,1} times code {0} gives {0,1,2},
        // which stays sorted because every left byte is below 2.
        append_shifted(out + n_left, other.code_.data(), n_right, m_);
        code_ = std::move(product);
    }
    m_ += other.m_;
    return *this;
}

FockState operator*(FockState left, const FockState& right) {
    left *= right;
    // A right operand without photons leaves the code of `left` as it came in, possibly still a
    // borrowed view; the copy constructor then makes it own its bytes.
    if (left.code().is_borrowed()) return FockState(left);  // the result never points into shared bytes
    return left;
}

void FockState::check_power(std::uint64_t photons, std::int64_t modes, std::int64_t highest_mode, std::uint64_t k) {
    if (k == 0) return;
    // Dividing first avoids a wrapped 64-bit product, and UINT64_MAX stands in for any count that
    // is too large. With 3 photons the quotient is 2730: k = 2730 gives 8190 and passes, while k =
    // 2731 is refused.
    CodeBuffer::check_size(photons != 0 && k > CodeBuffer::max_size / photons ? UINT64_MAX : photons * k);
    // Past the photon check, a power of states with photons has fewer than 8192 copies: no product overflows.
    // The highest photon is that of the last copy, placed after k - 1 copies of the widest state.
    if (photons != 0 && highest_mode >= 0 && modes * static_cast<std::int64_t>(k - 1) + highest_mode > 255)
        _throw_photon_beyond_mode_255();
    // Without photons k has no earlier bound, so this too compares by division; the `modes > 0`
    // test keeps the divisor from being zero.
    if (modes > 0 && k > static_cast<std::uint64_t>(std::numeric_limits<int>::max() / modes))
        _throw_mode_count_overflow();
}

FockState FockState::pow(unsigned int k) const {
    const std::size_t photons = code_.size();
    check_power(photons, m_, photons ? code_.data()[photons - 1] : -1, k);
    if (k == 0) return FockState();
    CodeBuffer power(photons * k);
    if (photons) {
        unsigned char* out = power.data();
        // Copy number `copy` moves up by `copy * m_` modes. For m = 2, code {0,1} and k = 3 the
        // result is {0,1,2,3,4,5}, sorted without a sorting step.
        for (unsigned int copy = 0; copy < k; ++copy)
            out = append_shifted(out, code_.data(), photons, static_cast<int>(copy) * m_);
    }
    return FockState(static_cast<int>(std::int64_t{m_} * k), std::move(power));
}

FockState FockState::merge(const FockState& other) const {
    if (m_ != other.m_) throw std::runtime_error("Cannot merge fock states of different length");
    const std::size_t n_left = code_.size();
    const std::size_t n_right = other.code_.size();
    CodeBuffer::check_size(std::uint64_t{n_left} + n_right);
    // Both codes are sorted, so one linear merge keeps the result sorted: {0,2} and {1,2} give
    // {0,1,2,2}. On a tie either side may go first, since the bytes are equal.
    CodeBuffer sum(n_left + n_right);
    const unsigned char* left = code_.data();
    const unsigned char* const left_end = left + n_left;
    const unsigned char* right = other.code_.data();
    const unsigned char* const right_end = right + n_right;
    unsigned char* out = sum.data();
    while (left != left_end && right != right_end) *out++ = *left < *right ? *left++ : *right++;
    out = std::copy(left, left_end, out);
    std::copy(right, right_end, out);
    return FockState(m_, std::move(sum));
}

FockState FockState::merge(FockState&& other) const {
    if (m_ != other.m_) throw std::runtime_error("Cannot merge fock states of different length");
    // This shortcut must follow the mode count test, or a vacuum of another size would let a
    // mismatched `other` through.
    if (code_.empty()) return std::move(other);
    return merge(std::as_const(other));
}

FockState FockState::threshold_detection() const {
    const std::size_t photons = code_.size();
    if (photons <= 1) return *this;
    const unsigned char* code = code_.data();
    std::size_t occupied = photons;
    // Equal modes are adjacent in the sorted code, so each byte equal to its predecessor takes one
    // off the count: {0,0,2,2,2} goes from 5 to 2.
    for (std::size_t i = 1; i < photons; ++i) occupied -= code[i] == code[i - 1];
    if (occupied == photons) return *this;
    CodeBuffer detected(occupied);
    unsigned char* out = detected.data();
    *out++ = code[0];
    for (std::size_t i = 1; i < photons; ++i)
        if (code[i] != code[i - 1]) *out++ = code[i];
    return FockState(m_, std::move(detected));
}

FockState FockState::threshold_detection(int k) const {
    if (k <= 0) throw std::invalid_argument("detections must be positive");
    const std::size_t photons = code_.size();
    if (photons <= static_cast<std::size_t>(k)) return *this;
    const unsigned char* code = code_.data();
    // A photon stays while fewer than k photons of its mode came before it.
    const auto kept_photon = [&](std::size_t i) {
        // Sorting makes one look k places back enough. With k = 2 and code {0,0,0,1}, photon 2
        // equals photon 0 and is dropped, photon 3 differs from photon 1 and stays, giving
        // {0,0,1}.
        return i < static_cast<std::size_t>(k) || code[i] != code[i - static_cast<std::size_t>(k)];
    };
    std::size_t kept = 0;
    for (std::size_t i = 0; i < photons; ++i) kept += kept_photon(i);
    if (kept == photons) return *this;
    CodeBuffer detected(kept);
    unsigned char* out = detected.data();
    for (std::size_t i = 0; i < photons; ++i)
        if (kept_photon(i)) *out++ = code[i];
    return FockState(m_, std::move(detected));
}

void FockState::_check_slice(int& start, int& end, int step, int& modes, int& photons) const {
    if (step < 1) throw std::invalid_argument("slice step must be positive");
    if (start < 0) start += m_;
    if (end < 0) end += m_;
    start = std::max(start, 0);
    end = std::clamp(end, 0, m_);
    // Counts the steps rounded up, so a partial last step still selects a mode: start 0, end 5,
    // step 2 gives 4 / 2 + 1 = 3 modes (0, 2 and 4).
    modes = start < end ? (end - start - 1) / step + 1 : 0;
    photons = 0;
    if (modes == 0) return;
    for (unsigned char mode : code_)
        photons += mode >= start && mode < end && (step == 1 || (mode - start) % step == 0);
}

FockState FockState::slice(int start, int end, int step) const {
    int modes = 0;
    int photons = 0;
    _check_slice(start, end, step, modes, photons);
    if (photons == 0) return FockState(modes, CodeBuffer());
    // The size comes from the photon count of `_check_slice`, so the loop below must select
    // exactly the same photons; a change to one filter needs the same change in the other.
    CodeBuffer selected(static_cast<std::size_t>(photons));
    unsigned char* out = selected.data();
    for (unsigned char mode : code_) {
        if (mode < start || mode >= end) continue;
        const int offset = mode - start;
        if (step == 1)
            *out++ = static_cast<unsigned char>(offset);
        else if (offset % step == 0)
            *out++ = static_cast<unsigned char>(offset / step);
    }
    return FockState(modes, std::move(selected));
}

FockState FockState::set_slice(const FockState& fs, int start, int end) const {
    // Python slice-assignment bounds: both ends within 0..m, and an end before the start is the start.
    if (start < 0) start += m_;
    if (end < 0) end += m_;
    start = std::clamp(start, 0, m_);
    end = std::clamp(end, start, m_);
    if (end - start != fs.m_) throw std::invalid_argument("invalid FockState to replace in slice");

    const unsigned char* code = code_.data();
    const unsigned char* const code_end = code + code_.size();
    // Two binary searches split the sorted code into photons below the range, inside it and above
    // it. For {0,1,1,3} with start 1 and end 3, one photon stays on each side and the two in mode
    // 1 are replaced.
    const unsigned char* const range_begin = std::lower_bound(code, code_end, start);
    const unsigned char* const range_end = std::lower_bound(range_begin, code_end, end);
    const std::size_t below = static_cast<std::size_t>(range_begin - code);
    const std::size_t above = static_cast<std::size_t>(code_end - range_end);
    const std::size_t inserted = fs.code_.size();
    const std::size_t total = below + inserted + above;
    if (total == 0) return FockState(m_, CodeBuffer());
    CodeBuffer::check_size(total);
    check_tensor_offset(start, fs);  // the inserted photons move up by `start` modes

    CodeBuffer replaced(total);
    unsigned char* out = std::copy(code, range_begin, replaced.data());
    out = append_shifted(out, fs.code_.data(), inserted, start);
    std::copy(range_end, code_end, out);
    return FockState(m_, std::move(replaced));
}

FockState FockState::remove_modes(std::vector<unsigned char> modes) const {
    if (modes.empty()) return *this;
    std::sort(modes.begin(), modes.end(), std::greater<>());
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    // After the descending sort the front is the largest index, so this single comparison covers
    // the whole list.
    if (modes.front() >= m_) throw std::runtime_error("Mode index to remove out of bound");
    std::vector<int> counts = to_vect();
    for (unsigned char mode : modes) counts.erase(counts.begin() + mode);  // highest first: indices stay valid
    return FockState(counts);
}
