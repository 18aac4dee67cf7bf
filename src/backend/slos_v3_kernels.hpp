#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "backend/slos_layer_stepper.hpp"
#include "runtime/interrupt.hpp"
#include "spaces/fock_space.hpp"
#include "states/fock_state.hpp"

namespace Backend {

/// Acceptance test for output states; an empty function accepts every state.
using OutputPredicate = std::function<bool(const FockState&)>;

/// The output states of a transition table, in natural order, packed as their photon codes (`n` bytes per
/// state), so that a large output space costs `n` bytes per state instead of a `FockState` each.
class SLOSOutputStates {
public:
    SLOSOutputStates() = default;
    SLOSOutputStates(int m, int n) : m_(m), n_(n) {}

    int m() const noexcept { return m_; }
    int n() const noexcept { return n_; }
    std::size_t size() const noexcept { return count_; }
    /// The `n` code bytes of output i.
    const unsigned char* code(std::size_t i) const noexcept { return codes_.data() + i * static_cast<std::size_t>(n_); }
    /// Output i as an owning `FockState`.
    FockState state(std::size_t i) const;
    /// All outputs as owning `FockState`s, in order; polls `poll` as it goes.
    std::vector<FockState> states(InterruptSignalHandler::Poll poll = {}) const;
    /// The position of `state`, found by bisection over the codes (unsigned byte order, which is natural
    /// order); empty when the list does not hold it. O(n log size).
    std::optional<std::size_t> find(const FockState& state) const;

    /// The bytes of the codes held, and those their storage holds before it grows.
    std::size_t byte_size() const noexcept { return codes_.size(); }
    std::size_t byte_capacity() const noexcept { return codes_.capacity(); }
    /// Prepares room for `count` states.
    void reserve(std::size_t count) { codes_.reserve(count * static_cast<std::size_t>(n_)); }
    /// Appends `count` states and returns their `count` x `n` code bytes to be written in place (natural
    /// order, like `push_back`).
    unsigned char* extend(std::size_t count) {
        const std::size_t start = codes_.size();
        codes_.resize(start + count * static_cast<std::size_t>(n_));
        count_ += count;
        return codes_.data() + start;
    }
    /// Appends a state of `n` photons given by its code; codes must come in natural order.
    void push_back(const unsigned char* code) {
        if (n_ > 0) codes_.insert(codes_.end(), code, code + n_);
        ++count_;
    }

private:
    int m_ = 0;
    int n_ = 0;
    std::size_t count_ = 0;
    std::vector<unsigned char> codes_;
};

/// One step of one photon: the rank of the source state among the live states of layer k and the rank
/// of the target state among the live states of layer k + 1.
template <typename Index>
struct SLOSTransition {
    Index from;
    Index to;
};

/// The transition tables of a Fock space of `m` modes and 1 to `n` photons: for each step from k to k + 1
/// photons, the (source, target) pairs between live states and the mode that receives the photon.
/// Memory: 2 x sizeof(Index) + 1 bytes per transition, at most `m` transitions per live state.
template <typename Index>
struct SLOSLayerTable {
    int m = 0;
    int n = 0;
    std::vector<std::vector<SLOSTransition<Index>>> transitions;  ///< list k: layer k to layer k + 1
    std::vector<std::vector<std::uint8_t>> modes;                 ///< parallel to `transitions`
    SLOSOutputStates outputs;                                     ///< the live `n`-photon states
    std::vector<std::uint64_t> live_counts;                       ///< live states per layer, `n` + 1 entries
    /// Set instead of the transition lists for a space without predicate (every state live): its layers are
    /// dense and the kernel steps them through the count table, adding in the order `backward` chose.
    std::shared_ptr<SLOSLayerStepper> stepper;
    bool backward = false;
};

/// The table of the photon-less case: one output, the vacuum of `m` modes; no transitions.
struct SLOSVacuumTable {
    int m = 0;
    int n = 0;
    SLOSOutputStates outputs;

    /// The table of `m` modes; its output list holds the vacuum only.
    explicit SLOSVacuumTable(int m = 0);
};

/// The compiled tables of `Backend::SLOS_V3`: the vacuum table or a layer table whose indices use the
/// narrowest unsigned type that holds every index of the space.
using SLOSTables = std::variant<SLOSVacuumTable, SLOSLayerTable<std::uint8_t>, SLOSLayerTable<std::uint16_t>,
                                SLOSLayerTable<std::uint32_t>, SLOSLayerTable<std::uint64_t>>;

/// Builds the transition table of `space` (0 to max_n photons, built without predicate): a state of the top
/// layer is live when `predicate` accepts it (an empty predicate accepts all), a lower state when one of
/// its successors is live. Transitions are recorded grouped by source state (forward) or by target state
/// (`backward`). O(m x states of the space); `Index` must hold every layer position of the space. The walks
/// over the states poll `poll` as they go. With a predicate, each part of the tables is checked before it is
/// allocated (the live flags and rank tables of the top layers before the walk, the output codes as they grow,
/// each layer's transitions once counted): Memory::TooLarge "SLOS_V3 tables of {n} photons over {m} modes hold
/// up to {states} states, ..." when memory cannot hold it.
template <typename Index>
SLOSLayerTable<Index> buildLayerTable(const FockSpace& space, const OutputPredicate& predicate, bool backward,
                                      InterruptSignalHandler::Poll poll = {});

/// The table of a space without predicate as the back-end compiles it: the live counts of every layer, no
/// transition lists, and the layer stepper that reads each layer's parents through the count table; `backward`
/// fixes the order of the additions into one state. Its output list is left empty until the back-end needs
/// the states (`writeAllOutputStates`): the amplitudes and get_index need none. O(m x n).
template <typename Index>
SLOSLayerTable<Index> buildDenseTable(const FockSpace& space, bool backward);

/// Appends the first `count` states of `outputs`' mode and photon counts in natural order (all of them when
/// `count` is the layer's size), each code derived from the previous one: the last photon not in the last mode
/// moves up one mode and every later photon joins it. O(n) per state.
void writeAllOutputStates(SLOSOutputStates& outputs, std::size_t count);

/// One layer of the build, forward order: for every state of layer k, its successors in ascending mode
/// order that are live in `upper_live`; sizes `lower_live` to layer k and marks the states that have one.
template <typename Index>
void collectTransitionsForward(SLOSLayerTable<Index>& table, const FockSpace& space, int k,
                               std::vector<bool>& lower_live, const std::vector<bool>& upper_live,
                               InterruptSignalHandler::Poll poll = {});

/// One layer of the build, backward order: for every live state of layer k + 1, its predecessors in
/// ascending order of the removed photon's mode; sizes `lower_live` to layer k and marks them.
template <typename Index>
void collectTransitionsBackward(SLOSLayerTable<Index>& table, const FockSpace& space, int k,
                                std::vector<bool>& lower_live, const std::vector<bool>& upper_live,
                                InterruptSignalHandler::Poll poll = {});

/// Product of the factorials of the mode counts of a photon code (runs of equal bytes); std::overflow_error
/// "overflow error in FockState::prodnfact()" when it is not finite.
double code_prodnfact(const unsigned char* code, int n);

}  // namespace Backend
