/*
 * Works out, for the photon layers 0 to max_n, which Fock states are kept, and records the answer
 * as packed bits. The predicate judges the top layer alone; the layers below follow by a downward
 * sweep that looks up each state's successors in the layer just finished. The lookup relies on
 * bits being appended in enumeration order, so that a bit's place equals its state's full index.
 */
#include "spaces/fock_space_filling.hpp"

#include <fmt/format.h>

#include "runtime/memory_budget.hpp"
#include "spaces/fock_space.hpp"

N_Filling::N_Filling(int m, int n, const std::function<bool(const FockState&)>& predicate, unsigned long size) {
    bits.reserve(size);
    FockState state(m, n);
    do {
        // The state is judged before it is advanced, so a layer with a single state, such as n =
        // 0, still gets its bit.
        const bool accepted = predicate(state);
        bits.push_back(accepted);
        count += accepted;
    } while (state.increment());
}

N_Filling::N_Filling(int m, int n, const std::function<bool(const FockState&)>& predicate)
    : N_Filling(m, n, predicate, FSILookups_t<unsigned long>(m, n).full_count(n)) {}

FockSpaceFilling::FockSpaceFilling(int m, int max_n, const std::function<bool(const FockState&)>& predicate,
                                   const FSILookups_t<unsigned long>& lookups)
    : m(m), max_n(max_n) {
    // One bit per state of every layer.
    double states = 0;
    for (int layer = 0; layer <= max_n; ++layer) states += static_cast<double>(lookups.full_count(layer));
    // The check precedes the layers' allocation; a bit per state makes states / 8 bytes.
    Memory::require(states / 8, [&](double room) {
        return Memory::too_large(fmt::format("The filling of {} modes and up to {} photons", m, max_n), states,
                                 "states", states / 8, room);
    });
    layers.reserve(static_cast<std::size_t>(max_n) + 1);
    // Lower layers get capacity but no bits yet, which puts the top layer at index max_n.
    for (int layer = 0; layer < max_n; ++layer) layers.emplace_back().bits.reserve(lookups.full_count(layer));
    layers.emplace_back(m, max_n, predicate, lookups.full_count(max_n));

    // Downwards: a state is kept when one of its successors (one photon more) is kept.
    for (int layer = max_n - 1; layer >= 0; --layer) {
        const std::vector<bool>& upper = layers[static_cast<std::size_t>(layer) + 1].bits;
        N_Filling& filling = layers[static_cast<std::size_t>(layer)];
        // The walk carries no filter: skipping a state would shift the later bits off their full
        // indices.
        for (NPhotonStates::Iterator walk(NPhotonStates{nullptr, m, layer}); walk.valid; ++walk) {
            bool reachable = false;
            for (const auto& successor :
                 details::NPhotonAndOneStates(lookups, nullptr, walk.state.values, walk.state.index)) {
                if (upper[successor.index]) {
                    reachable = true;
                    break;
                }
            }
            filling.bits.push_back(reachable);
            filling.count += reachable;
        }
    }
}

FockSpaceFilling::FockSpaceFilling(int m, int max_n, const std::function<bool(const FockState&)>& predicate)
    : FockSpaceFilling(m, max_n, predicate, FSILookups_t<unsigned long>(m, max_n)) {}
