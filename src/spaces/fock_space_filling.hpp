#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class FockState;
template <typename T>
class FSILookups_t;

/// The filter of one photon-count layer: one bit per state, indexed by the state's full position in
/// natural order (set = accepted), and the number of set bits.
struct N_Filling {
    std::vector<bool> bits;
    std::uint64_t count = 0;

    /// Empty.
    N_Filling() = default;
    /// Evaluates `predicate` once per state of the layer of `n` photons over `m` modes, in natural order;
    /// `size` (the layer's number of states) reserves the bits.
    N_Filling(int m, int n, const std::function<bool(const FockState&)>& predicate, unsigned long size);
    /// The same, with the layer's size taken from the count table of (m, n).
    N_Filling(int m, int n, const std::function<bool(const FockState&)>& predicate);
};

/// The filter of a whole Fock space of 0 to `max_n` photons: the predicate decides the top layer, and a
/// state of a lower layer is kept exactly when some accepted top-layer state is reachable from it by
/// adding photons. Built once, read-only afterwards.
struct FockSpaceFilling {
    int m;
    int max_n;
    /// Entry k filters the layer of k photons; `max_n` + 1 entries.
    std::vector<N_Filling> layers;

    /// Builds every layer with the count table `lookups` of (m, max_n): the predicate runs once per
    /// top-layer state; each lower state costs one scan of its successors, stopping at the first kept one.
    /// An empty predicate throws std::bad_function_call; the predicate's exceptions propagate.
    FockSpaceFilling(int m, int max_n, const std::function<bool(const FockState&)>& predicate,
                     const FSILookups_t<unsigned long>& lookups);
    /// The same with a count table of its own.
    FockSpaceFilling(int m, int max_n, const std::function<bool(const FockState&)>& predicate);
};
