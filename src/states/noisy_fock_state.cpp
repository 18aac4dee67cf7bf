/*
 * Implements a Fock state whose photons carry one tag byte each, held in an array parallel to the
 * plain state's photon code. The plain state does the work on modes and applies the size limits,
 * while the code here moves the tags so that entry i keeps describing photon i. Operations rely on
 * the code being ascending by mode and on tags being ascending within a mode, which lets them
 * copy, merge or filter without sorting again. A state without photons has a null tag array, so
 * raw copies and comparisons are guarded by the photon count. Mutating operations build the new
 * tags first and install them last.
 */
#include "states/noisy_fock_state.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "states/parsed_basic_state.hpp"
#include "states/state_hash.hpp"

namespace {

using Noise = std::unique_ptr<unsigned char[]>;

// A tag array of `count` bytes, or none for no photons.
Noise make_noise(std::size_t count) { return count ? std::make_unique_for_overwrite<unsigned char[]>(count) : Noise(); }

// The copy is skipped for a count of 0, where the source may be null and memcpy must not be given
// a null pointer.
Noise copy_noise(const unsigned char* noise, std::size_t count) {
    Noise copy = make_noise(count);
    if (count) std::memcpy(copy.get(), noise, count);
    return copy;
}

// make_unique value-initialises the bytes to 0, unlike make_noise, whose bytes must be written
// before they are read.
Noise zero_noise(std::size_t count) { return count ? std::make_unique<unsigned char[]>(count) : Noise(); }

Noise noise_from_list(const FockState& state, const std::vector<unsigned char>& noise) {
    if (noise.size() != static_cast<std::size_t>(state.n()))
        throw std::invalid_argument(fmt::format("Wrong noise size (expected {})", state.n()));
    return copy_noise(noise.data(), noise.size());
}

// Sorts the tags of every run of equal modes.
void sort_within_modes(const unsigned char* code, unsigned char* noise, std::size_t photons) {
    // Equal modes are adjacent in the code, so one pass finds each run [first, last). Code {0, 0,
    // 2} with tags {5, 1, 7} becomes {1, 5, 7}: the 7 stays with mode 2.
    for (std::size_t first = 0; first < photons;) {
        std::size_t last = first + 1;
        while (last < photons && code[last] == code[first]) ++last;
        if (last - first > 1) std::sort(noise + first, noise + last);
        first = last;
    }
}

}  // namespace

NoisyFockState::NoisyFockState(const FockState& state) : state_(state), noise_(zero_noise(state_.n())) {}
// The tag count is read from the member state_, which is declared before noise_ and so already
// built; the parameter has been moved from by then.
NoisyFockState::NoisyFockState(FockState&& state) : state_(std::move(state)), noise_(zero_noise(state_.n())) {}

NoisyFockState::NoisyFockState(const FockState& state, std::unique_ptr<unsigned char[]>&& noise)
    : state_(state), noise_(std::move(noise)) {}
NoisyFockState::NoisyFockState(FockState&& state, std::unique_ptr<unsigned char[]>&& noise) noexcept
    : state_(std::move(state)), noise_(std::move(noise)) {}

NoisyFockState::NoisyFockState(const FockState& state, const std::vector<unsigned char>& noise, bool sorted)
    : NoisyFockState(FockState(state), noise, sorted) {}

// The length check runs in the initialiser list, before the state is moved, so a wrong tag count
// throws with the caller's state still intact.
NoisyFockState::NoisyFockState(FockState&& state, const std::vector<unsigned char>& noise, bool sorted)
    : noise_(noise_from_list(state, noise)) {
    state_ = std::move(state);
    // Sorting needs the photon code, so it can only follow the assignment of state_.
    if (!sorted) sort_noise();
}

NoisyFockState::NoisyFockState(const NoisyFockState& other)
    : state_(other.state_), noise_(copy_noise(other.noise_.get(), static_cast<std::size_t>(other.n()))) {}

NoisyFockState& NoisyFockState::operator=(const NoisyFockState& other) {
    if (this != &other) {
        // Tags are copied before either member changes, so a failed allocation here leaves the
        // target as it was.
        Noise noise = copy_noise(other.noise_.get(), static_cast<std::size_t>(other.n()));
        state_ = other.state_;
        noise_ = std::move(noise);
    }
    return *this;
}

// Can be const because a const unique_ptr still gives access to mutable bytes. The contents do
// change, though: after a construction with unsorted tags, this call can alter both hash() and the
// outcome of a comparison.
void NoisyFockState::sort_noise() const {
    sort_within_modes(state_.code().data(), noise_.get(), static_cast<std::size_t>(n()));
}

std::uint64_t NoisyFockState::hash() const noexcept {
    return Utils::hash_bytes(noise_.get(), static_cast<std::size_t>(n()), state_.hash());
}

// Equal plain states hold equally many photons, so n() bounds both arrays. With no photons both
// pointers are null and memcmp is not called.
bool NoisyFockState::operator==(const NoisyFockState& other) const noexcept {
    return state_ == other.state_ && (n() == 0 || std::memcmp(noise_.get(), other.noise_.get(), n()) == 0);
}

NoisyFockState& NoisyFockState::operator*=(const NoisyFockState& other) {
    // Both counts are taken up front because in `a *= a` the state product below also changes
    // other.n().
    const std::size_t left = static_cast<std::size_t>(n()), right = static_cast<std::size_t>(other.n());
    // A right side without photons only adds modes, so the present tag array still fits and is
    // kept.
    if (right == 0) {
        state_ *= other.state_;
        return *this;
    }
    // The sum is formed in 64 bits and checked before the allocation, so an oversized product is
    // refused with nothing changed.
    CodeBuffer::check_size(std::uint64_t{left} + right);
    // Both tag arrays are read before anything changes, so `a *= a` works.
    Noise noise = make_noise(left + right);
    if (left) std::memcpy(noise.get(), noise_.get(), left);
    std::memcpy(noise.get() + left, other.noise_.get(), right);
    // This step may still throw; noise_ is replaced only afterwards, so tags and code never get
    // out of step.
    state_ *= other.state_;
    noise_ = std::move(noise);
    return *this;
}

NoisyFockState operator*(NoisyFockState left, const NoisyFockState& right) {
    left *= right;
    return left;
}

NoisyFockState NoisyFockState::pow(unsigned int k) const {
    if (k == 0) return NoisyFockState();
    if (k == 1) return *this;
    // The plain power comes first so that its limits on k are applied before photons * k is used
    // as an array size.
    FockState power = state_.pow(k);
    const std::size_t photons = static_cast<std::size_t>(n());
    Noise noise = make_noise(photons * k);
    // The test on photons ends the loop at once for a state without photons, where there is
    // nothing to repeat and the source is null.
    for (unsigned int copy = 0; copy < k && photons; ++copy)
        std::memcpy(noise.get() + copy * photons, noise_.get(), photons);
    return NoisyFockState(std::move(power), std::move(noise));
}

// Walks both photon lists in step, always taking the smaller (mode, tag) pair. Left modes {0, 1}
// with tags {3, 0} and right mode {0} with tag {1} give modes {0, 0, 1} and tags {1, 3, 0}. Both
// inputs must have tags ascending within modes, or the result will not.
NoisyFockState NoisyFockState::merge(const NoisyFockState& other) const {
    if (m() != other.m()) throw std::runtime_error("Cannot merge fock states of different length");
    const std::size_t left_n = static_cast<std::size_t>(n()), right_n = static_cast<std::size_t>(other.n());
    CodeBuffer::check_size(std::uint64_t{left_n} + right_n);
    CodeBuffer code(left_n + right_n);
    Noise noise = make_noise(left_n + right_n);
    const unsigned char *left_code = state_.code().data(), *right_code = other.state_.code().data();
    const unsigned char *left_noise = noise_.get(), *right_noise = other.noise_.get();
    unsigned char* out_code = code.data();
    unsigned char* out_noise = noise.get();
    std::size_t i = 0, j = 0;
    // Two-way merge of (mode, tag) pairs: tags stay sorted within modes.
    while (i < left_n && j < right_n) {
        // On a full tie the two pairs are identical, so taking the left one first does not affect
        // the result.
        if (left_code[i] < right_code[j] || (left_code[i] == right_code[j] && left_noise[i] <= right_noise[j])) {
            *out_code++ = left_code[i];
            *out_noise++ = left_noise[i++];
        } else {
            *out_code++ = right_code[j];
            *out_noise++ = right_noise[j++];
        }
    }
    // At most one of the two tail loops has work left, since the merge stops when either side runs
    // out.
    for (; i < left_n; ++i) {
        *out_code++ = left_code[i];
        *out_noise++ = left_noise[i];
    }
    for (; j < right_n; ++j) {
        *out_code++ = right_code[j];
        *out_noise++ = right_noise[j];
    }
    return NoisyFockState(FockState(m(), std::move(code)), std::move(noise));
}

// Two binary searches on the ascending code bound the photons of the mode. For code {0, 2, 2} and
// mode 2 they give positions 1 and 3, hence tags 1 and 2 of the array; an absent mode gives two
// equal positions and an empty vector.
std::vector<unsigned char> NoisyFockState::get_mode_annotations(unsigned char mode) const {
    const unsigned char* code = state_.code().data();
    const unsigned char* code_end = code + n();
    const unsigned char* first = std::lower_bound(code, code_end, mode);
    const unsigned char* last = std::upper_bound(first, code_end, mode);
    return std::vector<unsigned char>(noise_.get() + (first - code), noise_.get() + (last - code));
}

unsigned char NoisyFockState::get_photon_annotation(unsigned char i) const {
    if (i >= n()) throw std::invalid_argument("Photon mode index out of range");
    return noise_[i];
}

std::map<unsigned char, FockState> NoisyFockState::split_state() const {
    std::map<unsigned char, FockState> states;
    const std::size_t photons = static_cast<std::size_t>(n());
    if (photons == 0) return states;
    std::map<unsigned char, std::size_t> counts;
    // Counting first lets each tag's code buffer be allocated at its exact size.
    for (std::size_t i = 0; i < photons; ++i) ++counts[noise_[i]];
    std::map<unsigned char, std::pair<CodeBuffer, std::size_t>> codes;  // tag to (code, bytes written)
    for (const auto& [tag, count] : counts) codes.emplace(tag, std::make_pair(CodeBuffer(count), std::size_t{0}));
    const unsigned char* code = state_.code().data();
    for (std::size_t i = 0; i < photons; ++i) {
        auto& [buffer, written] = codes.at(noise_[i]);
        // Photons are visited in code order, so each tag's code comes out ascending as well. Code
        // {0, 1, 1} with tags {0, 0, 1} gives {0, 1} for tag 0 and {1} for tag 1.
        buffer.data()[written++] = code[i];
    }
    // Each part keeps the full mode count, including modes where its tag has no photon.
    for (auto& [tag, entry] : codes) states.emplace(tag, FockState(m(), std::move(entry.first)));
    return states;
}

std::vector<FockState> NoisyFockState::separate_state() const {
    // split_state() is empty here and would lose the mode count, so the plain state itself is
    // returned.
    if (n() == 0) return {state_};
    std::vector<FockState> states;
    for (auto& [tag, state] : split_state()) states.push_back(std::move(state));
    return states;
}

// Only the end is capped at m; a start beyond m stays and makes the range empty or its width
// negative. Calling this again on normalised bounds changes nothing.
void NoisyFockState::check_slice(int& start, int& end) const {
    if (start < 0) start += m();
    start = std::max(start, 0);
    if (end < 0) end += m();
    end = std::clamp(end, 0, m());
}

NoisyFockState NoisyFockState::slice(int start, int end, int step) const {
    // Takes the raw bounds, so it has to run before check_slice rewrites them.
    FockState plain = state_.slice(start, end, step);  // refuses a step below 1
    check_slice(start, end);
    if (start >= end) return NoisyFockState();
    Noise noise = make_noise(static_cast<std::size_t>(plain.n()));
    const unsigned char* code = state_.code().data();
    std::size_t kept = 0;
    // Selects by the same rule as the plain slice, so the number of tags kept matches plain.n(),
    // the size of the array. With start 1 and step 2, modes 1 and 3 are kept.
    for (int i = 0; i < n(); ++i)
        if (code[i] >= start && code[i] < end && (code[i] - start) % step == 0) noise[kept++] = noise_[i];
    return NoisyFockState(std::move(plain), std::move(noise));
}

NoisyFockState NoisyFockState::set_slice(const NoisyFockState& other, int start, int end) const {
    check_slice(start, end);
    // The width is signed: with 3 modes, the range 5 to 9 becomes 5 to 3, width -2, which no mode
    // count equals.
    if (end - start != other.m()) throw std::invalid_argument("invalid NoisyFockState to replace in slice");
    // With 0 <= start <= end <= m the plain replacement takes the same range (and applies its limits).
    FockState plain = state_.set_slice(other.state_, start, end);
    const unsigned char* code = state_.code().data();
    const int photons = n();
    // below counts the photons in modes before start, and from_end is the index of the first
    // photon at or after end. The photons between them are the ones dropped.
    const int below = static_cast<int>(std::lower_bound(code, code + photons, start) - code);
    const int from_end = static_cast<int>(std::lower_bound(code, code + photons, end) - code);
    Noise noise = make_noise(static_cast<std::size_t>(plain.n()));
    unsigned char* out = noise.get();
    // Joins the tags before the range, the replacement's and those after it. Tags {4, 6} in modes
    // 0 and 2, with mode 1 replaced by tags {1, 2}, give {4, 1, 2, 6}.
    out = std::copy(noise_.get(), noise_.get() + below, out);
    out = std::copy(other.noise_.get(), other.noise_.get() + other.n(), out);
    std::copy(noise_.get() + from_end, noise_.get() + photons, out);
    return NoisyFockState(std::move(plain), std::move(noise));
}

NoisyFockState NoisyFockState::remove_modes(std::vector<unsigned char> modes) const {
    if (modes.empty()) return *this;
    std::sort(modes.begin(), modes.end());
    // Duplicates must go: the list's size and positions are used below as counts of removed modes.
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    if (modes.back() >= m()) throw std::runtime_error("Mode index to remove out of bound");
    const unsigned char* code = state_.code().data();
    const int photons = n();
    int kept = 0;
    for (int i = 0; i < photons; ++i) kept += !std::binary_search(modes.begin(), modes.end(), code[i]);
    CodeBuffer kept_code(static_cast<std::size_t>(kept));
    Noise noise = make_noise(static_cast<std::size_t>(kept));
    unsigned char* out_code = kept_code.data();
    std::size_t written = 0;
    for (int i = 0; i < photons; ++i) {
        // One search answers two questions: whether this mode is removed, and how many removed
        // modes lie below it, which is how far it shifts down. Removing {0, 1} turns mode 2 into
        // mode 0.
        const auto below = std::lower_bound(modes.begin(), modes.end(), code[i]);
        if (below != modes.end() && *below == code[i]) continue;
        out_code[written] = static_cast<unsigned char>(code[i] - (below - modes.begin()));
        noise[written++] = noise_[i];
    }
    return NoisyFockState(FockState(m() - static_cast<int>(modes.size()), std::move(kept_code)), std::move(noise));
}

// ---------------------------------------------------------------------------------------------
// Text form
// ---------------------------------------------------------------------------------------------

NoisyFockState::NoisyFockState(const ParsedBasicState& parsed) : state_(parsed.fs_vect) {
    const std::size_t photons = static_cast<std::size_t>(n());
    // Returning before the check on groups lets a photon-less text such as "|0,0>" through without
    // any noise group.
    if (photons == 0) return;
    if (!parsed.is_noisy() || parsed.is_annotated())
        throw std::runtime_error("Cannot initialise noisy FockState from simple or annotated Fock state.");
    noise_ = zero_noise(photons);
    // Per mode: the untagged photons (tag 0) first, then the listed tags in ascending order. The
    // reader lists at most as many tags as the mode holds photons, each within 0..255.
    std::size_t photon = 0;
    for (int mode = 0; mode < m(); ++mode) {
        const std::size_t count = static_cast<std::size_t>(parsed.fs_vect[mode]);
        const auto listed = parsed.noisy_modes.find(mode);
        if (count && listed != parsed.noisy_modes.end()) {
            std::vector<int> tags = listed->second;
            std::sort(tags.begin(), tags.end());
            // Listed tags fill the end of the mode's range and the zeros before them stand for
            // untagged photons. For "|{5}2>" the count is 3 with one tag, so it lands at offset 2:
            // {0, 0, 5}.
            std::copy(tags.begin(), tags.end(), noise_.get() + photon + (count - tags.size()));
        }
        // Advances for modes without listed tags too, or later tags would land on the wrong
        // photons.
        photon += count;
    }
}

NoisyFockState::NoisyFockState(const std::string& text) : NoisyFockState(ParsedBasicState(text.c_str())) {}

std::string NoisyFockState::to_str(bool detailed) const {
    return detailed ? fmt::format("{}", *this) : fmt::format("{:h}", *this);
}

std::ostream& operator<<(std::ostream& os, const NoisyFockState& state) { return os << state.to_str(); }
