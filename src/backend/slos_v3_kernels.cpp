#include "backend/slos_v3_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "backend/slos_common.hpp"
#include "backend/slos_v3.hpp"

namespace Backend {

FockState SLOSOutputStates::state(std::size_t i) const {
    CodeBuffer code(static_cast<std::size_t>(n_));
    if (n_ > 0) std::memcpy(code.data(), this->code(i), static_cast<std::size_t>(n_));
    return FockState(m_, std::move(code));
}

std::vector<FockState> SLOSOutputStates::states(InterruptSignalHandler::Poll poll) const {
    std::vector<FockState> result;
    result.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        poll.every(i);
        result.push_back(state(i));
    }
    return result;
}

std::optional<std::size_t> SLOSOutputStates::find(const FockState& state) const {
    if (state.m() != m_ || state.n() != n_) return std::nullopt;
    if (n_ == 0) return count_ > 0 ? std::optional<std::size_t>(0) : std::nullopt;
    const unsigned char* wanted = state.code().data();
    const std::size_t width = static_cast<std::size_t>(n_);
    std::size_t low = 0;
    std::size_t high = count_;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (std::memcmp(code(middle), wanted, width) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    if (low < count_ && std::memcmp(code(low), wanted, width) == 0) return low;
    return std::nullopt;
}

SLOSVacuumTable::SLOSVacuumTable(int modes) : m(modes), n(0), outputs(modes, 0) {
    const unsigned char no_photon = 0;  // a state of no photons has a code of no bytes
    outputs.push_back(&no_photon);
}

double code_prodnfact(const unsigned char* code, int n) {
    double product = 1.0;
    int run = 1;
    for (int i = 1; i < n; ++i) {
        if (code[i] == code[i - 1]) {
            ++run;
            product *= run;
        } else {
            run = 1;
        }
    }
    if (!std::isfinite(product)) throw std::overflow_error("overflow error in FockState::prodnfact()");
    return product;
}

namespace {

/// Refuses, before they are allocated, `bytes` more of the tables of a space of `m` modes and up to `n` photons
/// whose top layer holds `states` states.
void require_tables_fit(int m, int n, double states, double bytes) {
    require_computation_fits("SLOS_V3", "tables", n, m, states, bytes);
}

/// Checks one layer's transitions, counted, before they are reserved: their pairs and modes, and the rank table
/// of layer k that the build makes next.
template <typename Index>
void require_layer_fits(const FockSpace& space, int k, std::size_t transitions) {
    const double bytes = static_cast<double>(transitions) * (2 * sizeof(Index) + 1) +
                         static_cast<double>(space.get_full_count(k)) * sizeof(Index);
    require_tables_fit(space.m(), space.max_n(), static_cast<double>(space.get_full_count(space.max_n())), bytes);
}

/// Rank of every live position among the live positions before it (0 at dead positions, never read).
template <typename Index>
std::vector<Index> rank_table(const std::vector<bool>& live, std::uint64_t& live_count) {
    std::vector<Index> ranks(live.size(), Index(0));
    std::uint64_t rank = 0;
    for (std::size_t position = 0; position < live.size(); ++position)
        if (live[position]) ranks[position] = static_cast<Index>(rank++);
    live_count = rank;
    return ranks;
}

/// Number of transitions into the live states of layer k + 1: one per occupied mode of each of them, read
/// from the walk's decreasing values (mode j is occupied when v[j] > v[j + 1]).
std::size_t count_transitions(const FockSpace& space, int k, const std::vector<bool>& upper_live,
                              InterruptSignalHandler::Poll poll) {
    std::size_t count = 0;
    const int m = space.m();
    for (NPhotonStates::Iterator it(space.FockStates(k + 1)); it.valid; ++it) {
        poll.every(it.state.index);
        if (!upper_live[it.state.index]) continue;
        const DecreasingValues& values = it.state.values;
        for (int mode = 0; mode < m && values[mode] != 0; ++mode)
            if (values[mode] != values[mode + 1]) ++count;
    }
    return count;
}

/// A layer walk without a filter, on a plain array of values (the same v[i] = photons in modes i..m-1 as
/// `DecreasingValues`): steps through the states of `n` photons in natural order. Clearing the values
/// after the stepped one stops at the first zero (the values never increase), so a step costs a few
/// compares and no call.
class LayerWalk {
public:
    LayerWalk(int m, int n) : m_(m), v_(static_cast<std::size_t>(m) + 1, 0u) { v_[0] = static_cast<std::uint32_t>(n); }

    const std::uint32_t* values() const noexcept { return v_.data(); }
    void next() noexcept {
        std::uint32_t* const v = v_.data();
        for (int j = m_ - 1; j >= 1; --j) {
            if (v[j] < v[j - 1]) {
                ++v[j];
                for (int i = j + 1; i < m_ && v[i] != 0; ++i) v[i] = 0;
                return;
            }
        }
    }

private:
    int m_;
    std::vector<std::uint32_t> v_;
};

/// The neighbour-step look-ups L(i, k) of `space` for i = 0..m and k = -1..n-1, copied to a local array
/// at [i * (n + 1) + k + 1], so that the hot loops read them through a pointer that their byte stores
/// cannot alias.
std::vector<std::size_t> step_table(const FockSpace& space) {
    const int m = space.m();
    const int n = space.max_n();
    std::vector<std::size_t> steps((static_cast<std::size_t>(m) + 1) * (static_cast<std::size_t>(n) + 1));
    for (int i = 0; i <= m; ++i)
        for (int k = -1; k < n; ++k) steps[static_cast<std::size_t>(i) * (n + 1) + (k + 1)] = space.lookup(i, k);
    return steps;
}

/// The transitions from layer k to layer k + 1 when every state is live: the ranks are the full positions
/// and each state of layer k has exactly `m` successors, so the lists are sized once and written in place.
/// Forward: the successors of each source in ascending mode order (mode 0 keeps the position, moving the
/// added photon from mode j - 1 to j adds L(j + 1, v[j])). Backward: the predecessors of each target in
/// ascending order of the removed photon's mode (moving it from mode j - 1 to j subtracts L(j + 1, v[j] - 1),
/// occupied modes only). The same positions and order as the neighbour ranges of `FockSpace`.
template <typename Index>
void collectAllTransitions(SLOSLayerTable<Index>& table, const FockSpace& space, const std::size_t* steps, int k,
                           bool backward) {
    const int m = space.m();
    const std::size_t stride = static_cast<std::size_t>(space.max_n()) + 1;
    const std::size_t count = space.get_full_count(k) * static_cast<std::size_t>(m);
    auto& list = table.transitions[k];
    auto& modes = table.modes[k];
    list.resize(count);
    modes.resize(count);
    SLOSTransition<Index>* out = list.data();
    if (!backward) {
        const std::size_t sources = space.get_full_count(k);
        LayerWalk walk(m, k);
        for (std::size_t source = 0; source < sources; ++source, walk.next()) {
            const std::uint32_t* const v = walk.values();
            std::size_t target = source;
            *out++ = {static_cast<Index>(source), static_cast<Index>(target)};
            for (int mode = 1; mode < m; ++mode) {
                target += steps[static_cast<std::size_t>(mode + 1) * stride + v[mode] + 1];
                *out++ = {static_cast<Index>(source), static_cast<Index>(target)};
            }
        }
        // Every source lists the modes 0..m-1: one row, then doubling copies.
        for (int mode = 0; mode < m; ++mode) modes[static_cast<std::size_t>(mode)] = static_cast<std::uint8_t>(mode);
        for (std::size_t filled = static_cast<std::size_t>(m); filled < count;) {
            const std::size_t copied = std::min(filled, count - filled);
            std::memcpy(modes.data() + filled, modes.data(), copied);
            filled += copied;
        }
    } else {
        std::uint8_t* out_mode = modes.data();
        const std::size_t targets = space.get_full_count(k + 1);
        LayerWalk walk(m, k + 1);
        for (std::size_t target = 0; target < targets; ++target, walk.next()) {
            const std::uint32_t* const v = walk.values();
            std::size_t source = target;
            if (v[0] > v[1]) {
                *out++ = {static_cast<Index>(source), static_cast<Index>(target)};
                *out_mode++ = 0;
            }
            for (int mode = 1; mode < m && v[mode] != 0; ++mode) {
                source -= steps[static_cast<std::size_t>(mode + 1) * stride + v[mode]];
                if (v[mode] > v[mode + 1]) {
                    *out++ = {static_cast<Index>(source), static_cast<Index>(target)};
                    *out_mode++ = static_cast<std::uint8_t>(mode);
                }
            }
        }
    }
    table.live_counts[k] = space.get_full_count(k);
}

}  // namespace

void writeAllOutputStates(SLOSOutputStates& outputs, std::size_t count) {
    const int m = outputs.m();
    const int n = outputs.n();
    unsigned char* code = outputs.extend(count);  // zero bytes: the first output has every photon in mode 0
    const auto last_mode = static_cast<unsigned char>(m - 1);
    for (std::size_t i = 1; i < count; ++i) {
        const unsigned char* previous = code;
        code += n;
        int moved = n - 1;
        while (previous[moved] == last_mode) --moved;
        const auto mode = static_cast<unsigned char>(previous[moved] + 1);
        for (int photon = 0; photon < n; ++photon) code[photon] = photon < moved ? previous[photon] : mode;
    }
}

namespace {

/// The table of a space whose states are all live (no predicate): identity ranks, no live flags.
template <typename Index>
void writeAllOutputs(SLOSLayerTable<Index>& table, const FockSpace& space) {
    table.live_counts[table.n] = space.get_full_count(table.n);
    writeAllOutputStates(table.outputs, table.live_counts[table.n]);
}

template <typename Index>
void buildFullTable(SLOSLayerTable<Index>& table, const FockSpace& space, bool backward) {
    writeAllOutputs(table, space);
    if (table.n == 0) return;
    const std::vector<std::size_t> steps = step_table(space);
    for (int k = table.n - 1; k >= 0; --k) collectAllTransitions(table, space, steps.data(), k, backward);
}

}  // namespace

template <typename Index>
void collectTransitionsForward(SLOSLayerTable<Index>& table, const FockSpace& space, int k,
                               std::vector<bool>& lower_live, const std::vector<bool>& upper_live,
                               InterruptSignalHandler::Poll poll) {
    const std::size_t count = count_transitions(space, k, upper_live, poll);
    require_layer_fits<Index>(space, k, count);
    auto& list = table.transitions[k];
    auto& modes = table.modes[k];
    list.reserve(count);
    modes.reserve(count);
    lower_live.assign(space.get_full_count(k), false);
    for (NPhotonStates::Iterator it(space.FockStates(k)); it.valid; ++it) {
        const std::size_t source = it.state.index;
        poll.every(source);
        const auto successors = space.AddOnePhoton(it.state);
        for (auto next = successors.begin(); next != successors.end(); ++next) {
            if (!upper_live[next.index]) continue;
            lower_live[source] = true;
            list.push_back({static_cast<Index>(source), static_cast<Index>(next.index)});
            modes.push_back(static_cast<std::uint8_t>(next.mode));
        }
    }
}

template <typename Index>
void collectTransitionsBackward(SLOSLayerTable<Index>& table, const FockSpace& space, int k,
                                std::vector<bool>& lower_live, const std::vector<bool>& upper_live,
                                InterruptSignalHandler::Poll poll) {
    const std::size_t count = count_transitions(space, k, upper_live, poll);
    require_layer_fits<Index>(space, k, count);
    auto& list = table.transitions[k];
    auto& modes = table.modes[k];
    list.reserve(count);
    modes.reserve(count);
    lower_live.assign(space.get_full_count(k), false);
    for (NPhotonStates::Iterator it(space.FockStates(k + 1)); it.valid; ++it) {
        const std::size_t target = it.state.index;
        poll.every(target);
        if (!upper_live[target]) continue;
        const auto predecessors = space.RemoveOnePhoton(it.state);
        for (auto previous = predecessors.begin(); previous != predecessors.end(); ++previous) {
            lower_live[previous.index] = true;
            list.push_back({static_cast<Index>(previous.index), static_cast<Index>(target)});
            modes.push_back(static_cast<std::uint8_t>(previous.mode));
        }
    }
}

template <typename Index>
SLOSLayerTable<Index> buildDenseTable(const FockSpace& space, bool backward) {
    SLOSLayerTable<Index> table;
    table.m = space.m();
    table.n = space.max_n();
    table.transitions.resize(table.n);
    table.modes.resize(table.n);
    table.live_counts.resize(table.n + 1);
    for (int k = 0; k <= table.n; ++k) table.live_counts[k] = space.get_full_count(k);
    table.outputs = SLOSOutputStates(table.m, table.n);  // written when first asked for: writeAllOutputStates
    table.stepper = std::make_shared<SLOSLayerStepper>(table.m, table.n);
    table.backward = backward;
    return table;
}

template <typename Index>
SLOSLayerTable<Index> buildLayerTable(const FockSpace& space, const OutputPredicate& predicate, bool backward,
                                      InterruptSignalHandler::Poll poll) {
    SLOSLayerTable<Index> table;
    table.m = space.m();
    table.n = space.max_n();
    const int n = table.n;
    table.transitions.resize(n);
    table.modes.resize(n);
    table.live_counts.assign(n + 1, 0);
    table.outputs = SLOSOutputStates(table.m, n);

    // Without a predicate every state is live: no flags, no ranks, no second pass.
    if (!predicate && !space.filling()) {
        buildFullTable(table, space, backward);
        return table;
    }

    // Whatever the predicate keeps: the live flags of the top two layers, and their rank tables after the walk.
    const double top = static_cast<double>(space.get_full_count(n));
    const double below = n > 0 ? static_cast<double>(space.get_full_count(n - 1)) : 0.0;
    const double ranks = (top + below) * sizeof(Index);
    require_tables_fit(table.m, n, top, (top + below) / 8 + ranks);
    std::vector<bool> upper_live;
    std::vector<bool> lower_live;
    upper_live.reserve(space.get_full_count(n));
    if (n > 0) lower_live.reserve(space.get_full_count(n - 1));
    for (NPhotonStates::Iterator it(space.FockStates(n)); it.valid; ++it) {
        poll.every(it.state.index);
        const FockState& state = it.state.getFS();
        const bool live = !predicate || predicate(state);
        upper_live.push_back(live);
        if (!live) continue;
        const std::size_t held = table.outputs.byte_capacity();
        if (table.outputs.byte_size() + static_cast<std::size_t>(n) > held)  // the codes grow: size + max(size, n)
            require_tables_fit(table.m, n, top,
                               static_cast<double>(held + std::max(held, static_cast<std::size_t>(n))) + ranks);
        table.outputs.push_back(state.code().data());
    }
    std::vector<Index> upper_rank = rank_table<Index>(upper_live, table.live_counts[n]);

    for (int k = n - 1; k >= 0; --k) {
        if (backward)
            collectTransitionsBackward(table, space, k, lower_live, upper_live, poll);
        else
            collectTransitionsForward(table, space, k, lower_live, upper_live, poll);
        std::vector<Index> lower_rank = rank_table<Index>(lower_live, table.live_counts[k]);
        auto& transitions = table.transitions[k];
        for (std::size_t e = 0; e < transitions.size(); ++e) {
            poll.every(e);
            transitions[e].from = lower_rank[transitions[e].from];
            transitions[e].to = upper_rank[transitions[e].to];
        }
        upper_live.swap(lower_live);
        upper_rank.swap(lower_rank);
    }
    return table;
}

// The kernel: one pass over each transition list per input photon, with the photon's matrix column
// gathered first so that the inner loop reads one byte of mode per transition. The passes run in blocks of
// kStride transitions with a poll before each.
template <typename Index>
void SLOS_V3::propagate(const SLOSLayerTable<Index>& table, InterruptSignalHandler::Poll poll) {
    if (table.stepper) {
        _propagateDense(*table.stepper, table.backward, table.outputs, poll);
        return;
    }
    // The previous amplitude storage is recycled as a work vector. Both work vectors are reserved for the
    // largest layer at once, so that no layer grows them beside their old arrays (the memory check counts that).
    amplitudes.clear();
    if (current_layer.capacity() < amplitudes.capacity()) current_layer.swap(amplitudes);
    const std::size_t largest = *std::max_element(table.live_counts.begin(), table.live_counts.end());
    current_layer.clear();
    current_layer.reserve(largest);
    next_layer.reserve(largest);

    current_layer.assign(1, 1.0 / std::sqrt(input_state.prodnfact()));
    std::vector<std::complex<double>> column(static_cast<std::size_t>(m));
    const std::vector<unsigned char> photon_modes = layer_photon_modes(input_state);
    for (int k = 0; k < n; ++k) {
        const int input_mode = photon_modes[k];
        for (int mode = 0; mode < m; ++mode) column[mode] = unitary(mode, input_mode);
        next_layer.assign(table.live_counts[k + 1], std::complex<double>(0.0, 0.0));

        const SLOSTransition<Index>* transitions = table.transitions[k].data();
        const std::uint8_t* modes = table.modes[k].data();
        const std::size_t count = table.transitions[k].size();
        const std::complex<double>* source = current_layer.data();
        std::complex<double>* target = next_layer.data();
        const std::complex<double>* coefficients = column.data();
        // Layers beyond the caches make every transition a scattered access: fetch a few transitions ahead.
        constexpr std::size_t lookahead = 16;
        const std::size_t prefetched = count > lookahead ? count - lookahead : 0;
        for (std::size_t e = 0; e < count;) {
            poll();
            const std::size_t block_end = std::min(count, e + InterruptSignalHandler::Poll::kStride);
            for (const std::size_t ahead = std::min(block_end, prefetched); e < ahead; ++e) {
                __builtin_prefetch(&target[transitions[e + lookahead].to], 1);
                __builtin_prefetch(&source[transitions[e + lookahead].from], 0);
                multiply_add(target[transitions[e].to], source[transitions[e].from], coefficients[modes[e]]);
            }
            for (; e < block_end; ++e)
                multiply_add(target[transitions[e].to], source[transitions[e].from], coefficients[modes[e]]);
        }
        current_layer.swap(next_layer);
    }

    // Scale before handing the layer over: a factorial overflow leaves no partial result behind.
    current_layer.resize(table.outputs.size());
    poll.for_each_index(current_layer.size(), [&](std::size_t i) {
        current_layer[i] *= std::sqrt(code_prodnfact(table.outputs.code(i), n));
    });
    amplitudes.swap(current_layer);
}

void SLOS_V3::propagate(const SLOSVacuumTable&, InterruptSignalHandler::Poll) {
    amplitudes.assign(1, std::complex<double>(1.0, 0.0));
}

// Every layer dense: layers n, n - 2, ... in one work vector, n - 1, n - 3, ... in the other, each reserved for
// its largest; the last step scales its outputs while they are in cache (up to 18 photons, where the products of
// factorials are exact), otherwise the scaling follows as in the transition kernel.
void SLOS_V3::_propagateDense(const SLOSLayerStepper& stepper, bool backward, const SLOSOutputStates& outputs,
                              InterruptSignalHandler::Poll poll) {
    current_layer = {};  // the dense steps need no work vectors: every layer lies in the amplitudes' storage
    next_layer = {};
    if (!stepDenseLayers(stepper, unitary, input_state, backward, amplitudes, poll))
        for (std::size_t i = 0; i < amplitudes.size(); ++i) {
            poll.every(i);
            amplitudes[i] *= std::sqrt(code_prodnfact(outputs.code(i), n));
        }
}

#define LUMENWARP_SLOS_V3_INDEX(Index)                                                                                 \
    template SLOSLayerTable<Index> buildLayerTable<Index>(const FockSpace&, const OutputPredicate&, bool,              \
                                                          InterruptSignalHandler::Poll);                               \
    template SLOSLayerTable<Index> buildDenseTable<Index>(const FockSpace&, bool);                                     \
    template void collectTransitionsForward<Index>(SLOSLayerTable<Index>&, const FockSpace&, int, std::vector<bool>&,  \
                                                   const std::vector<bool>&, InterruptSignalHandler::Poll);            \
    template void collectTransitionsBackward<Index>(SLOSLayerTable<Index>&, const FockSpace&, int, std::vector<bool>&, \
                                                    const std::vector<bool>&, InterruptSignalHandler::Poll);           \
    template void SLOS_V3::propagate<Index>(const SLOSLayerTable<Index>&, InterruptSignalHandler::Poll);

LUMENWARP_SLOS_V3_INDEX(std::uint8_t)
LUMENWARP_SLOS_V3_INDEX(std::uint16_t)
LUMENWARP_SLOS_V3_INDEX(std::uint32_t)
LUMENWARP_SLOS_V3_INDEX(std::uint64_t)
#undef LUMENWARP_SLOS_V3_INDEX

}  // namespace Backend
