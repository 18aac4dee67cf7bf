#pragma once

#include <list>
#include <string>
#include <vector>

class FockState;

/// A filter on the Fock states of `m` modes: a list of conditions, one character per mode, combined as
/// an or. A character from '0' (0x30) to 'O' (0x4F) fixes the photon count of its mode to its distance
/// from '0' (0 to 31); any other byte leaves the mode free. A mode marked unbounded takes the fixed
/// count as a minimum. Two tests: the exact test on complete states, and the incomplete test, which
/// asks whether a state holding `placed` of the `n` expected photons can still grow into a match.
/// The incomplete test is closed downwards: removing a photon from a passing state keeps it passing.
class FsMask {
public:
    /// One condition; std::invalid_argument "Inconsistent condition length" unless it has `m` characters.
    FsMask(int m, int n, const std::string& condition);
    /// Several conditions, taken over; std::invalid_argument "FsMask: empty condition list" for an empty
    /// list, then "Inconsistent condition length" for the first condition (list order) not `m` long.
    FsMask(int m, int n, std::list<std::string> conditions);
    /// As the forms above, then `parse_limits(unbounded_modes)`.
    FsMask(int m, int n, const std::string& condition, const std::vector<int>& unbounded_modes);
    FsMask(int m, int n, std::list<std::string> conditions, const std::vector<int>& unbounded_modes);

    FsMask(const FsMask&) = default;
    FsMask& operator=(const FsMask&) = default;
    /// Moves take the conditions and the unbounded bits over and leave the source with none (a mask
    /// without conditions accepts every state in `match`).
    FsMask(FsMask&& other) noexcept;
    FsMask& operator=(FsMask&& other) noexcept;

    int m() const noexcept { return m_; }
    /// The expected photon count of a complete state; read only by the incomplete test.
    int n() const noexcept { return n_; }
    const std::list<std::string>& conditions() const noexcept { return conditions_; }
    /// Empty, or `m` bits; bit i marks mode i as unbounded.
    const std::vector<bool>& unbounded_modes() const noexcept { return unbounded_modes_; }

    /// Replaces the bits by `m` cleared bits and sets those listed with 0 <= i < m; other values are
    /// ignored. The bits are then non-empty whenever m > 0, which selects the unbounded-aware tests.
    void parse_limits(const std::vector<int>& unbounded_modes);

    /// The incomplete test with the state's photon count placed (`allow_missing`), else the exact test.
    /// std::runtime_error "FsMask::match(): incoherent sizes: FsMask m = {} / FockState m = {}" when the
    /// state's mode count differs from `m`. Builds one count vector per call.
    bool match(const FockState& fs, bool allow_missing) const;
    /// The incomplete test on per-mode counts, `placed` photons placed; the sizes error when counts.size() != m.
    bool inner_match_incomplete_state(const std::vector<int>& counts, int placed) const;
    /// The exact test on per-mode counts; the sizes error when counts.size() != m.
    bool inner_match_exact(const std::vector<int>& counts) const;

    /// Equal `m`, `n`, unbounded bits and conditions (in order).
    bool operator==(const FsMask& other) const;
    bool operator!=(const FsMask& other) const { return !(*this == other); }

private:
    void _check_conditions() const;
    void _check_counts(std::size_t size) const;
    bool _inner_match_exact(const int* counts) const;
    bool _inner_match_no_limit(const int* counts) const;
    bool _inner_match_incomplete_state(const int* counts, int placed) const;
    bool _inner_match_incomplete_state_no_limit(const int* counts, int placed) const;

    int m_;
    int n_;
    std::list<std::string> conditions_;
    std::vector<bool> unbounded_modes_;
};
