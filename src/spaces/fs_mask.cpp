/*
 * Decides whether per-mode photon counts satisfy at least one condition string, either as a
 * complete state or as a partial one that may still gain photons. Constructors validate the
 * condition lengths, and the public tests check the number of counts before they pass a raw
 * pointer on. Whether `unbounded_modes_` is empty then picks the plain or the unbounded-aware
 * variant. All four variants run through one loop over the conditions and differ only in the
 * per-mode rule they hand to it and in the photon budget it starts with.
 */
#include "spaces/fs_mask.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "states/fock_state.hpp"

namespace {

// A condition byte from '0' to 'O' fixes a count of 0 to 31; every other byte leaves the mode free.
constexpr bool is_digit_mode(unsigned char c) noexcept { return c >= 0x30 && c <= 0x4F; }
// Only meaningful after `is_digit_mode` has accepted the byte. The range runs on past '9': ':'
// (0x3A) is 10 and 'O' (0x4F) is 31.
constexpr int digit_value(unsigned char c) noexcept { return c - 0x30; }

[[noreturn]] void throw_incoherent_sizes(int mask_m, long long state_m) {
    throw std::runtime_error(
        fmt::format("FsMask::match(): incoherent sizes: FsMask m = {} / FockState m = {}", mask_m, state_m));
}

// The shared shape of the four tests: the first accepting condition wins; within a condition only the
// digit modes are examined, in ascending order, and the first failing one rejects the condition.
// `accepts_mode(mode, digit, budget)` returns false to reject; `budget` starts at `initial_budget` and
// the condition is refused when it ends negative.
template <typename AcceptsMode>
bool any_condition(const std::list<std::string>& conditions, long long initial_budget, AcceptsMode accepts_mode) {
    for (const std::string& condition : conditions) {
        // Each condition starts afresh, so photons charged to a rejected alternative do not count
        // against the next one.
        long long budget = initial_budget;
        bool accepted = true;
        for (std::size_t mode = 0; mode < condition.size(); ++mode) {
            // Where plain `char` is signed, a byte from 0x80 up would be negative; the cast keeps
            // it in 128 to 255, outside the digit range.
            const auto c = static_cast<unsigned char>(condition[mode]);
            if (!is_digit_mode(c)) continue;
            if (!accepts_mode(static_cast<int>(mode), digit_value(c), budget)) {
                accepted = false;
                break;
            }
        }
        // The budget is tested again here because a condition may reach its end without a mode
        // rule having looked at it. With "**", n = 1 and two photons placed, no digit mode is
        // examined and the budget of -1 alone refuses.
        if (accepted && budget >= 0) return true;
    }
    return false;
}

}  // namespace

FsMask::FsMask(int m, int n, const std::string& condition) : m_(m), n_(n), conditions_{condition} {
    _check_conditions();
}

FsMask::FsMask(int m, int n, std::list<std::string> conditions) : m_(m), n_(n), conditions_(std::move(conditions)) {
    // An empty list would otherwise pass the length check, which has nothing to loop over.
    if (conditions_.empty()) throw std::invalid_argument("FsMask: empty condition list");
    _check_conditions();
}

FsMask::FsMask(int m, int n, const std::string& condition, const std::vector<int>& unbounded_modes)
    : FsMask(m, n, condition) {
    // The delegated constructor has already checked the lengths, so a wrong condition throws
    // before any bits are set.
    parse_limits(unbounded_modes);
}

FsMask::FsMask(int m, int n, std::list<std::string> conditions, const std::vector<int>& unbounded_modes)
    : FsMask(m, n, std::move(conditions)) {
    parse_limits(unbounded_modes);
}

FsMask::FsMask(FsMask&& other) noexcept
    : m_(other.m_),
      n_(other.n_),
      conditions_(std::move(other.conditions_)),
      unbounded_modes_(std::move(other.unbounded_modes_)) {
    // The standard leaves a moved-from container valid but with unspecified contents, so the
    // source is emptied explicitly.
    other.conditions_.clear();
    other.unbounded_modes_.clear();
}

FsMask& FsMask::operator=(FsMask&& other) noexcept {
    // Without this test a self-move would clear the mask's own conditions and bits.
    if (this != &other) {
        m_ = other.m_;
        n_ = other.n_;
        conditions_ = std::move(other.conditions_);
        unbounded_modes_ = std::move(other.unbounded_modes_);
        other.conditions_.clear();
        other.unbounded_modes_.clear();
    }
    return *this;
}

void FsMask::_check_conditions() const {
    for (const std::string& condition : conditions_)
        if (m_ < 0 || condition.size() != static_cast<std::size_t>(m_))
            throw std::invalid_argument("Inconsistent condition length");
}

void FsMask::parse_limits(const std::vector<int>& unbounded_modes) {
    // Assigning drops earlier bits, so repeated calls do not accumulate. A negative m must not
    // reach the cast, where it would become a huge size.
    unbounded_modes_.assign(m_ > 0 ? static_cast<std::size_t>(m_) : 0, false);
    for (int mode : unbounded_modes)
        if (mode >= 0 && mode < m_) unbounded_modes_[static_cast<std::size_t>(mode)] = true;
}

void FsMask::_check_counts(std::size_t size) const {
    if (m_ < 0 || size != static_cast<std::size_t>(m_)) throw_incoherent_sizes(m_, static_cast<long long>(size));
}

bool FsMask::match(const FockState& fs, bool allow_missing) const {
    // The mode count is checked before the shortcut for a mask without conditions, so such a mask
    // still refuses a state of another size.
    if (fs.m() != m_) throw_incoherent_sizes(m_, fs.m());
    if (conditions_.empty()) return true;
    const std::vector<int> counts = fs.to_vect();
    return allow_missing ? inner_match_incomplete_state(counts, fs.n()) : inner_match_exact(counts);
}

bool FsMask::inner_match_incomplete_state(const std::vector<int>& counts, int placed) const {
    _check_counts(counts.size());
    // The choice depends on whether bits exist, not on whether one is set: m cleared bits also
    // take the second path.
    return unbounded_modes_.empty() ? _inner_match_incomplete_state(counts.data(), placed)
                                    : _inner_match_incomplete_state_no_limit(counts.data(), placed);
}

bool FsMask::inner_match_exact(const std::vector<int>& counts) const {
    _check_counts(counts.size());
    return unbounded_modes_.empty() ? _inner_match_exact(counts.data()) : _inner_match_no_limit(counts.data());
}

bool FsMask::_inner_match_exact(const int* counts) const {
    // The rule leaves the budget at its initial 0, so the loop's final budget test has no effect
    // on exact matches.
    return any_condition(conditions_, 0, [counts](int mode, int digit, long long&) { return counts[mode] == digit; });
}

bool FsMask::_inner_match_no_limit(const int* counts) const {
    return any_condition(conditions_, 0, [this, counts](int mode, int digit, long long&) {
        return unbounded_modes_[static_cast<std::size_t>(mode)] ? counts[mode] >= digit : counts[mode] == digit;
    });
}

bool FsMask::_inner_match_incomplete_state(const int* counts, int placed) const {
    // The budget is the number of photons still to come. For "101" with n = 2 and counts 1, 0, 0
    // it starts at 1, mode 2 lacks one photon and takes it to 0, and the state passes. Widening
    // before the subtraction avoids `int` overflow.
    return any_condition(conditions_, static_cast<long long>(n_) - placed,
                         [counts](int mode, int digit, long long& budget) {
                             // Photons are only ever added, so a mode already above its fixed
                             // count cannot recover.
                             if (counts[mode] > digit) return false;
                             budget -= digit - counts[mode];
                             return budget >= 0;
                         });
}

bool FsMask::_inner_match_incomplete_state_no_limit(const int* counts, int placed) const {
    return any_condition(conditions_, static_cast<long long>(n_) - placed,
                         [this, counts](int mode, int digit, long long& budget) {
                             // An unbounded mode above its minimum lacks nothing and costs no
                             // budget; its surplus was already deducted through `placed`. This
                             // return skips the budget test, which the loop's final check makes up
                             // for.
                             if (counts[mode] > digit) return bool(unbounded_modes_[static_cast<std::size_t>(mode)]);
                             budget -= digit - counts[mode];
                             return budget >= 0;
                         });
}

bool FsMask::operator==(const FsMask& other) const {
    return m_ == other.m_ && n_ == other.n_ && unbounded_modes_ == other.unbounded_modes_ &&
           conditions_ == other.conditions_;
}
