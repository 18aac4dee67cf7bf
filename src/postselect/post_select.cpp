/*
 * Tests photon counts against a condition tree and edits that tree. The constructor parses and
 * verifies a text into `root`; the tests reduce each kind of state to a plain one, then to a span
 * of counts per mode, and hand that to the tree's functions. `always_true` is the shared switch:
 * while it is set, `root` is a placeholder that must not be evaluated, so tests and queries look
 * at the flag first. Shifts and permutations check their arguments before touching `root`, so a
 * refusal leaves the condition as it was.
 */
#include "postselect/post_select.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <span>
#include <stdexcept>

#include "postselect/parser.hpp"

namespace {

/// Calls `test` with the state's per-mode photon counts, held on the stack for up to 256 modes.
template <class Test>
bool with_counts(const FockState& state, Test&& test) {
    constexpr int stack_modes = 256;
    const int m = state.m();
    if (m <= stack_modes) {
        // Left uninitialised: the first m entries are zeroed below, and the span shows no more
        // than those.
        std::array<int, stack_modes> counts;
        std::fill_n(counts.begin(), m, 0);
        // `code` gives one mode index per photon, so 0, 0, 2 counts as {2, 0, 1} for m = 3. A byte
        // is at most 255, which stays inside the array.
        for (const unsigned char mode : state.code()) ++counts[mode];
        return test(std::span<const int>(counts.data(), static_cast<std::size_t>(m)));
    }
    const std::vector<int> counts = state.to_vect();
    return test(std::span<const int>(counts));
}

/// The text as an error message shows it: every character kept, a NUL written as the four characters \x00
/// (a message is read up to its first NUL, which would hide the rest of the text).
std::string shown_in_message(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char character : text) {
        if (character == '\0')
            shown += "\\x00";
        else
            shown += character;
    }
    return shown;
}

}  // namespace

PostSelect::PostSelect(const std::string& expression) {
    // Blank means spaces alone: a lone tab goes on to the parser and is refused.
    if (expression.find_first_not_of(' ') == std::string::npos) return;
    post_selection::ParseResult parsed = post_selection::parseExpression(expression);
    // The parser also succeeds on a readable beginning, so the end must be checked too: "[0] == 1
    // AND" reads its comparison and stops at "AND".
    if (!parsed.success || parsed.stop != expression.size())
        throw std::runtime_error(
            fmt::format("Couldn't parse post selection expression: {}", shown_in_message(expression)));
    root = std::move(parsed.node);
    always_true = false;
    // Throws for a condition that reads but is not valid, such as "[0, 0] == 1"; the object then
    // never comes into being.
    root.verify();
}

bool PostSelect::operator()(const std::vector<int>& counts) const {
    return always_true || post_selection::ast::evaluate(root, counts);
}

bool PostSelect::_passes_counts(const FockState& state) const {
    return with_counts(state,
                       [this](std::span<const int> counts) { return post_selection::ast::evaluate(root, counts); });
}

bool PostSelect::operator()(const FockState& state) const { return always_true || _passes_counts(state); }
bool PostSelect::operator()(const NoisyFockState& state) const { return always_true || _passes_counts(state.state()); }
bool PostSelect::operator()(const AnnotatedFockState& state) const { return always_true || _passes_counts(state.fs()); }

bool PostSelect::_can_pass(const FockState& state, int total_photon_count) const {
    // Computed in 64 bits, as INT_MIN minus 2 photons does not fit an int; the clamp then gives
    // INT_MIN. The result is negative when the state already exceeds the total.
    const long long missing = static_cast<long long>(total_photon_count) - state.n();
    const int remaining = static_cast<int>(std::clamp<long long>(missing, INT_MIN, INT_MAX));
    return with_counts(state, [this, remaining](std::span<const int> counts) {
        const auto [unmet, need] = post_selection::ast::filterState(root, counts, remaining);
        // A positive `need` is decided by the missing photons, whatever `unmet` says. Otherwise
        // `unmet` alone decides, so a state beyond its total can still pass.
        return need > 0 ? remaining >= need : !unmet;
    });
}

bool PostSelect::operator()(const FockState& state, int total_photon_count) const {
    return always_true || _can_pass(state, total_photon_count);
}
bool PostSelect::operator()(const NoisyFockState& state, int total_photon_count) const {
    return always_true || _can_pass(state.state(), total_photon_count);
}
bool PostSelect::operator()(const AnnotatedFockState& state, int total_photon_count) const {
    return always_true || _can_pass(state.fs(), total_photon_count);
}

bool PostSelect::operator==(const PostSelect& other) const {
    // The trees are compared even when neither side holds a condition, which works because `clear`
    // puts the placeholder back.
    return always_true == other.always_true && root == other.root;
}

std::set<int> PostSelect::getModes() const {
    std::set<int> modes;
    if (!always_true) root.getModes(modes);
    return modes;
}

bool PostSelect::isAllSubsetOrIndependent(const std::vector<int>& modes) const {
    return always_true || root.canComposeWith(modes);
}

bool PostSelect::isIndependentWith(const PostSelect& other) const {
    if (always_true || other.always_true) return true;
    const std::set<int> mine = getModes();
    const std::set<int> theirs = other.getModes();
    return std::none_of(mine.begin(), mine.end(), [&theirs](int mode) { return theirs.count(mode) > 0; });
}

PostSelect::StateCounts PostSelect::filter(const StateCounts& counts) const {
    StateCounts passing;
    passing.max_load_factor(1.0);
    for (const auto& [state, count] : counts)
        if ((*this)(state)) passing.emplace(state, count);
    return passing;
}

std::vector<FockState> PostSelect::filter(const std::vector<FockState>& states) const {
    std::vector<FockState> passing;
    for (const FockState& state : states)
        if ((*this)(state)) passing.push_back(state);
    return passing;
}

std::string PostSelect::toString() const { return always_true ? std::string() : root.toString(); }

void PostSelect::shiftModes(int offset) {
    if (always_true || offset == 0) return;
    // The set is ascending, so its ends are the lowest and highest mode; if both stay in range, so
    // do those between.
    const std::set<int> modes = getModes();
    if (modes.empty()) return;
    // Held in 64 bits so that the sums below cannot overflow: 2147483646 + 2 gives 2147483648,
    // which is found too large.
    const long long lowest = *modes.begin();
    const long long highest = *modes.rbegin();
    if (lowest + offset < 0)
        throw std::runtime_error(fmt::format(
            "Cannot shift modes: min is {}, offset is {} (would result in a negative value)", lowest, offset));
    if (highest + offset > INT_MAX)
        throw std::runtime_error(fmt::format(
            "Cannot shift modes: min is {}, offset is {} (would exceed the largest mode index)", lowest, offset));
    root.shiftModes(offset);
}

void PostSelect::applyPermutation(const std::vector<int>& permutation, int first_mode) {
    // Comes before the argument checks: without a condition even {0, 0} from mode -1 is accepted
    // and changes nothing.
    if (always_true) return;
    if (first_mode < 0)
        throw std::runtime_error(
            fmt::format("In applyPermutation: first mode can't be negative (here is {})", first_mode));
    // Must precede the reads of `values.begin()` and `values.rbegin()`, which need an element.
    if (permutation.empty()) return;
    const long long length = static_cast<long long>(permutation.size());
    const std::set<int> values(permutation.begin(), permutation.end());
    // n different numbers within 0 to n - 1 are a permutation. A repeat shrinks the set ({0, 0}
    // leaves one value for length 2), and the ends give the range: {1, 2} reaches 2, which is not
    // below its length.
    if (static_cast<long long>(values.size()) < length || *values.begin() < 0 || *values.rbegin() >= length)
        throw std::runtime_error(
            fmt::format("In applyPermutation: [{}] is not a permutation", post_selection::ast::joinModes(permutation)));
    // The permutation renumbers modes first_mode .. first_mode + length - 1; the last may be INT_MAX itself.
    if (first_mode + length - 1 > INT_MAX)
        throw std::runtime_error(fmt::format(
            "In applyPermutation: first mode {} plus the permutation's length {} exceeds the largest mode index",
            first_mode, length));
    root.applyPermutation(permutation, first_mode);
}

void PostSelect::merge(const PostSelect& other) {
    if (other.always_true) return;
    // The placeholder must not take part in the logical and, so a copy of the other tree replaces
    // it.
    if (always_true) {
        root = other.root;
        always_true = false;
        return;
    }
    root.merge(other.root);
}

void PostSelect::clear() {
    always_true = true;
    // Equality and the formatter look at `root` whatever the flag says, so the old tree must go
    // too.
    root = post_selection::ast::Predicate();
}
