/*
 * Pairs a plain Fock state with a map from mode to groups, each group a photon count and the
 * annotation those photons share. The plain state decides how many photons a mode holds, and the
 * map only describes them, so a mode without an entry, or photons beyond its groups, read back as
 * default annotations. Constructors fill the plain state first, because the annotation steps check
 * against its counts or walk its photon-by-photon list of modes. Operations on whole states let
 * the plain state do the arithmetic and the limit checks, then renumber or combine the map's keys
 * to match. Equality and hash cover both parts and ignore the order of groups.
 */
#include "states/annotated_fock_state.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "states/noisy_fock_state.hpp"
#include "states/parsed_basic_state.hpp"
#include "states/state_hash.hpp"

namespace {

using AnnotationMap = AnnotatedFockState::AnnotationMap;

// The methods below dereference the map with no null test, so constructors that copy no existing
// map start from this empty one.
std::unique_ptr<AnnotationMap> empty_map() { return std::make_unique<AnnotationMap>(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and assignment
// ---------------------------------------------------------------------------------------------

AnnotatedFockState::AnnotatedFockState() : annotations_(empty_map()) {}
// An empty map is a complete state: its photons all read back with the default annotation.
AnnotatedFockState::AnnotatedFockState(int m) : fs_(m), annotations_(empty_map()) {}
AnnotatedFockState::AnnotatedFockState(int m, int n) : fs_(m, n), annotations_(empty_map()) {}
AnnotatedFockState::AnnotatedFockState(const std::vector<int>& counts) : fs_(counts), annotations_(empty_map()) {}

// The delegated constructor sets the counts first, as set_mode_annotations checks each mode and
// list length against them.
AnnotatedFockState::AnnotatedFockState(const std::vector<int>& counts,
                                       const std::map<int, std::list<std::string>>& annotations)
    : AnnotatedFockState(counts) {
    _set_annotations(annotations);
}

AnnotatedFockState::AnnotatedFockState(const FockState& state) : fs_(state), annotations_(empty_map()) {}
AnnotatedFockState::AnnotatedFockState(FockState&& state) : fs_(std::move(state)), annotations_(empty_map()) {}

// The photons must be in place before the noise tags are read, since the tags are matched to them
// by position.
AnnotatedFockState::AnnotatedFockState(const NoisyFockState& state) : AnnotatedFockState(state.state()) {
    _annotations_from_noise(state.noise());
}
// Goes through the copying constructor, so the noisy state is read and not emptied.
AnnotatedFockState::AnnotatedFockState(NoisyFockState&& state) : AnnotatedFockState(std::as_const(state)) {}

AnnotatedFockState::AnnotatedFockState(const AnnotatedFockState& other)
    : fs_(other.fs_), annotations_(std::make_unique<AnnotationMap>(*other.annotations_)) {}

AnnotatedFockState& AnnotatedFockState::operator=(const AnnotatedFockState& other) {
    if (this != &other) {
        // The map is copied before either member changes, so a failed allocation here leaves this
        // state as it was.
        auto annotations = std::make_unique<AnnotationMap>(*other.annotations_);
        fs_ = other.fs_;
        annotations_ = std::move(annotations);
    }
    return *this;
}

AnnotatedFockState& AnnotatedFockState::operator=(AnnotatedFockState&& other) noexcept {
    if (this != &other) {
        fs_ = std::move(other.fs_);
        // This leaves `other` with a null map: until it is assigned a new value, methods that read
        // its annotations must not be called on it.
        annotations_ = std::move(other.annotations_);
    }
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Annotations of modes and photons
// ---------------------------------------------------------------------------------------------

void AnnotatedFockState::set_mode_annotations(int mode, const std::list<Annotation>& annotations) {
    // Must come before the lookup below, whose operator[] would create an entry even for a mode
    // the state lacks.
    if (mode < 0 || mode >= m()) throw std::invalid_argument("invalid mode index");
    GroupList& groups = (*annotations_)[mode];
    groups.clear();
    // One group per distinct text, in ascending text order.
    std::map<std::string, Group> by_text;
    for (const Annotation& annotation : annotations) {
        // A repeated text raises the count of its group instead of adding one: annotations a, b, a
        // become the groups (2, a) and (1, b).
        auto [found, inserted] = by_text.try_emplace(annotation.to_str(), 1, annotation);
        if (!inserted) ++found->second.first;
    }
    // Fewer annotations than photons are accepted; get_mode_annotations makes up the difference
    // with default ones.
    if (annotations.size() > static_cast<std::size_t>(fs_[mode]))
        throw std::invalid_argument("invalid mode annotations");
    for (auto& [text, group] : by_text) groups.push_back(std::move(group));
}

void AnnotatedFockState::_set_annotations(const std::map<int, std::list<std::string>>& annotations) {
    for (const auto& [mode, texts] : annotations) {
        std::list<Annotation> parsed;
        // Passing c_str() ends each text at its first null character.
        for (const std::string& text : texts) parsed.emplace_back(std::string_view(text.c_str()));
        set_mode_annotations(mode, parsed);
    }
}

// `tags` holds one tag per photon, in the same order as the plain state's code, where photons of
// one mode stand next to each other. Each pass of the outer loop takes one such run, [first,
// last).
void AnnotatedFockState::_annotations_from_noise(const unsigned char* tags) {
    const unsigned char* code = fs_.code().data();
    const int photons = n();
    for (int first = 0; first < photons;) {
        const int mode = code[first];
        int last = first + 1;
        while (last < photons && code[last] == mode) ++last;
        // Photons of the run with equal tags form one group: tags 0, 2, 0 give a group of two with
        // "_" at 0 and a group of one with "_" at 2.
        std::map<unsigned char, int> tag_counts;
        for (int i = first; i < last; ++i) ++tag_counts[tags[i]];
        // A mode that already has annotations keeps them.
        if (!annotations_->count(mode)) {
            GroupList& groups = (*annotations_)[mode];
            for (const auto& [tag, count] : tag_counts)
                groups.emplace_back(count, Annotation(Annotation::Map{{"_", {static_cast<float>(tag), 0.0f}}}));
        }
        first = last;
    }
}

std::list<Annotation> AnnotatedFockState::get_mode_annotations(int mode) const {
    const std::size_t count = static_cast<std::size_t>(fs_[mode]);
    std::list<Annotation> result;
    if (const auto entry = annotations_->find(mode); entry != annotations_->end())
        for (const auto& [group_count, annotation] : entry->second)
            result.insert(result.end(), group_count, annotation);
    // Photons that no group covers get default annotations at the end, so the list has at least
    // one element per photon.
    if (result.size() < count) result.resize(count);
    return result;
}

Annotation AnnotatedFockState::get_photon_annotation(int i) const {
    const int mode = fs_.photon2mode(i);
    // The photon's position within its own mode, which the loop then counts down through the
    // groups. With groups (2, a) and (1, b), place 2 passes the first group, becomes 0 and yields
    // b.
    int place = i - mode2photon(mode);
    const auto entry = annotations_->find(mode);
    if (entry == annotations_->end()) return Annotation();
    for (const auto& [count, annotation] : entry->second) {
        if (place < count) return annotation;
        place -= count;
    }
    // Reached when the groups cover fewer photons than the mode holds and this photon lies past
    // them.
    return Annotation();
}

// Replaces all earlier annotations: each occupied mode gets a single group as large as its run of
// photons, and empty modes get no entry.
void AnnotatedFockState::inject_annotation(const Annotation& annotation) {
    annotations_->clear();
    const unsigned char* code = fs_.code().data();
    const int photons = n();
    for (int first = 0; first < photons;) {
        int last = first + 1;
        while (last < photons && code[last] == code[first]) ++last;
        (*annotations_)[code[first]].emplace_back(last - first, annotation);
        first = last;
    }
}

bool AnnotatedFockState::has_polarization() const noexcept {
    for (const auto& [mode, groups] : *annotations_)
        for (const auto& [count, annotation] : groups)
            if (annotation.contains("P")) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

AnnotatedFockState& AnnotatedFockState::operator*=(const AnnotatedFockState& other) {
    // Read before the plain states are multiplied, since the other state's modes are numbered from
    // the old mode count onwards.
    const long long shift = m();
    // Copied first: `other` may be this state.
    AnnotationMap shifted;
    for (const auto& [mode, groups] : *other.annotations_) shifted.emplace(mode + shift, groups);
    fs_ *= other.fs_;
    for (auto& [mode, groups] : shifted) (*annotations_)[mode] = std::move(groups);
    return *this;
}

AnnotatedFockState operator*(AnnotatedFockState left, const AnnotatedFockState& right) {
    left *= right;
    return left;
}

// Copy number c of mode i lands on mode i + c * m(): with 3 modes and k = 2, the groups of mode 1
// appear at modes 1 and 4. A zero power is the default state.
AnnotatedFockState AnnotatedFockState::pow(unsigned int k) const {
    if (k == 0) return AnnotatedFockState();
    AnnotatedFockState power(fs_.pow(k));
    for (const auto& [mode, groups] : *annotations_)
        for (unsigned int copy = 0; copy < k; ++copy)
            (*power.annotations_)[mode + static_cast<long long>(copy) * m()] = groups;
    return power;
}

// Photons add up mode by mode. A mode annotated on one side only takes that side's groups; where
// both have some, counts of equal annotations are added.
AnnotatedFockState AnnotatedFockState::merge(const AnnotatedFockState& other) const {
    AnnotatedFockState sum(fs_.merge(other.fs_));
    *sum.annotations_ = *annotations_;
    for (const auto& [mode, other_groups] : *other.annotations_) {
        auto [entry, inserted] = sum.annotations_->try_emplace(mode, other_groups);
        if (inserted) continue;
        GroupList& groups = entry->second;
        for (const auto& [count, annotation] : other_groups) {
            bool found = false;
            for (auto& [group_count, group_annotation] : groups)
                if (group_annotation == annotation) {
                    group_count += count;
                    found = true;
                }
            if (found) continue;
            const std::string text = annotation.to_str();
            // Inserting before the first group with a greater text keeps a list that is in
            // ascending text order in that order.
            const auto greater = std::find_if(groups.begin(), groups.end(),
                                              [&](const Group& group) { return group.second.to_str() > text; });
            groups.emplace(greater, count, annotation);
        }
    }
    return sum;
}

void AnnotatedFockState::_check_slice(int& start, int& end, int step, int& modes, int& photons) const {
    fs_._check_slice(start, end, step, modes, photons);
}

AnnotatedFockState AnnotatedFockState::slice(int start, int end, int step) const {
    int modes = 0, photons = 0;
    _check_slice(start, end, step, modes, photons);
    // With no photon selected there is nothing to annotate, so only the number of modes is kept.
    if (photons == 0) return AnnotatedFockState(FockState(modes, CodeBuffer()));
    AnnotatedFockState result(fs_.slice(start, end, step));
    // Selected modes are renumbered from 0: start 1 and step 2 turn modes 1 and 3 into 0 and 1.
    for (int selected = 0; selected < modes; ++selected)
        if (const auto entry = annotations_->find(start + static_cast<long long>(selected) * step);
            entry != annotations_->end())
            result.annotations_->emplace(selected, entry->second);
    return result;
}

AnnotatedFockState AnnotatedFockState::set_slice(const AnnotatedFockState& other, int start, int end) const {
    AnnotatedFockState result(fs_.set_slice(other.fs_, start, end));  // refuses a width other than other's m
    if (result.n() == 0) return result;
    // The plain replacement's bounds: both ends within 0..m, an end before the start taken as the start.
    if (start < 0) start += m();
    if (end < 0) end += m();
    // `start` is clamped first because it is the lower bound for `end`. With 5 modes, start -2 and
    // end 5 give the range 3 to 5, and mode 0 of `other` lands on mode 3.
    start = std::clamp(start, 0, m());
    end = std::clamp(end, start, m());
    for (const auto& [mode, groups] : *annotations_)
        if (mode < start || mode >= end) result.annotations_->emplace(mode, groups);
    for (const auto& [mode, groups] : *other.annotations_) result.annotations_->emplace(mode + start, groups);
    return result;
}

AnnotatedFockState AnnotatedFockState::remove_modes(std::vector<unsigned char> modes) const {
    if (modes.empty()) return *this;
    AnnotatedFockState result(fs_.remove_modes(modes));  // refuses a mode >= m and the counts' limits
    // Sorted and without duplicates, the position found by lower_bound equals the number of
    // removed modes below a given one; a duplicate would be counted twice.
    std::sort(modes.begin(), modes.end());
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    for (const auto& [mode, groups] : *annotations_) {
        const auto below = std::lower_bound(modes.begin(), modes.end(), mode);
        if (below != modes.end() && *below == mode) continue;
        // A kept mode moves down by the number of removed modes below it: removing 1 and 3 turns
        // mode 4 into 2.
        result.annotations_->emplace(mode - (below - modes.begin()), groups);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Equality and hash
// ---------------------------------------------------------------------------------------------

bool AnnotatedFockState::operator==(const AnnotatedFockState& other) const {
    // With equally many entries, finding each of this map's modes in the other leaves none of the
    // other's unmatched.
    if (fs_ != other.fs_ || annotations_->size() != other.annotations_->size()) return false;
    for (const auto& [mode, groups] : *annotations_) {
        const auto entry = other.annotations_->find(mode);
        if (entry == other.annotations_->end() || entry->second.size() != groups.size()) return false;
        for (const Group& group : groups) {
            const int count = group.first;
            // Annotations are compared by their text, so annotation.hash() has to agree for equal
            // texts if equal states are to hash alike.
            const std::string text = group.second.to_str();
            const bool found = std::any_of(entry->second.begin(), entry->second.end(), [&](const Group& other_group) {
                return other_group.first == count && other_group.second.to_str() == text;
            });
            if (!found) return false;
        }
    }
    return true;
}

std::uint64_t AnnotatedFockState::hash() const noexcept {
    // Sums of combined terms: neither the order of the entries nor that of the groups in a list
    // changes the hash, as equality ignores both.
    std::uint64_t map_term = 0;
    for (const auto& [mode, groups] : *annotations_) {
        std::uint64_t list_term = 0;
        for (const auto& [count, annotation] : groups) {
            const std::uint64_t group_term =
                Utils::hash_combine(Utils::hash_combine(0, static_cast<std::uint64_t>(count)), annotation.hash());
            list_term += Utils::hash_combine(0, group_term);
        }
        // The mode is mixed in with its list, so the same groups on another mode contribute a
        // different term.
        const std::uint64_t entry_term =
            Utils::hash_combine(Utils::hash_combine(0, static_cast<std::uint64_t>(mode)), list_term);
        map_term += Utils::hash_combine(0, entry_term);
    }
    return Utils::hash_combine(Utils::hash_combine(0, fs_.hash()), map_term);
}

// ---------------------------------------------------------------------------------------------
// Text form
// ---------------------------------------------------------------------------------------------

AnnotatedFockState::AnnotatedFockState(const ParsedBasicState& parsed) : AnnotatedFockState(parsed.fs_vect) {
    // Only a state with photons is refused for its kind; one without photons is accepted whichever
    // way it was written.
    if (n() > 0 && (parsed.is_noisy() || !parsed.is_annotated()))
        throw std::runtime_error("Cannot initialise annotated FockState from simple or noisy Fock state.");
    for (const auto& [mode, annotations] : parsed.annotated_modes)
        set_mode_annotations(mode, std::list<Annotation>(annotations.begin(), annotations.end()));
}

AnnotatedFockState::AnnotatedFockState(const std::string& text) : AnnotatedFockState(ParsedBasicState(text.c_str())) {}

std::string AnnotatedFockState::to_str(bool detailed) const {
    return detailed ? fmt::format("{}", *this) : fmt::format("{:h}", *this);
}

std::ostream& operator<<(std::ostream& os, const AnnotatedFockState& state) { return os << state.to_str(); }
