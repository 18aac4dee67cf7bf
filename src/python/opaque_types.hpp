#pragma once

// The two containers of plain states that cross into Python as classes of their own, `BSSamples` and
// `BSCount`, never as plain lists or dicts. Every binding source includes this header before it uses
// either type, so that each one has a single, opaque conversion in the whole module.

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <vector>

#include "python/integer_caster.hpp"
#include "states/fock_state.hpp"

/// An ordered list of plain states: samples, listings of states.
using BSSamples = std::vector<FockState>;
/// A count per plain state.
using BSCount = std::unordered_map<FockState, unsigned long>;

PYBIND11_MAKE_OPAQUE(BSSamples)
PYBIND11_MAKE_OPAQUE(BSCount)
