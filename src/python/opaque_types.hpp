#pragma once

// The two containers of plain states that cross into Python as classes of their own, `BSSamples` and
// `BSCount`, never as plain lists or dicts. Every binding source includes this header before it uses
// either type, so that each one has a single, opaque conversion in the whole module.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "python/integer_caster.hpp"
#include "states/fock_state.hpp"

/// An ordered list of plain states: samples, listings of states.
using BSSamples = std::vector<FockState>;
/// A count per plain state, with the number of entries erased from it so far: an erasure can leave the map's
/// size and bucket count as they were (an insertion follows it) while positions into it dangle, so the
/// iterators over this map compare the count too. Each map keeps its own, so a walk over one map is not
/// disturbed by erasures from another (such as a copy filtered during the walk).
struct BSCount : std::unordered_map<FockState, unsigned long> {
    using std::unordered_map<FockState, unsigned long>::unordered_map;

    std::uint64_t erasures = 0;
};

PYBIND11_MAKE_OPAQUE(BSSamples)
PYBIND11_MAKE_OPAQUE(BSCount)
