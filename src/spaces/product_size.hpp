#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <optional>
#include <vector>

#include "runtime/memory_budget.hpp"

// How many entries the products of weighted containers keep, counted from the operands without building
// anything: for the checks that refuse a product that cannot be held. A product keeps a pair (or a branch
// of a list product) when the magnitude of its weight reaches the threshold; the counts here follow the
// same floating-point products and comparisons, so that they are exact, not estimates.

namespace ProductSize {

/// One entry of a factor, as the counts see it: the magnitude of its weight, how many terms it holds (1
/// for a Fock state, the components of a state vector) and the photons of those terms in total.
struct Item {
    double magnitude = 0;
    double terms = 1;
    double photons = 0;
};

/// What a product keeps: its entries, the terms they hold (the product of their factors' terms), and the
/// photons of those terms in total.
struct Tally {
    double entries = 0;
    double terms = 0;
    double photons = 0;
};

/// The pairs (x of `a`, y of `b`) whose weight product |x| |y|, rounded as the product rounds it, is at
/// least `threshold`; NaN magnitudes never count. O((|a| + |b|) log).
Tally kept_pairs(std::vector<Item> a, std::vector<Item> b, double threshold);

/// The complete branches of the pruned list product: at depth d a branch goes on while its weight reaches
/// `bounds[N - 1 - d]` (`compute_pruning_bounds`). Stops counting as soon as the entries exceed `limit`
/// (the tally is then somewhere above it). O(branches kept above the last level, times log).
Tally kept_branches(std::vector<std::vector<Item>> factors, const std::vector<double>& bounds, double limit);

/// Lowers `entries`, the entries that a product with threshold `threshold` holds at most, to what the checks
/// that refuse it need: when `bytes_of(entries)` is worth a check and the threshold is positive, to
/// `weight_bound` / threshold (every kept entry's weight reaches the threshold, and the weights' magnitudes sum
/// to at most `weight_bound`); when that still exceeds what the process can take, to the exact count of
/// `count_kept(limit)`, `limit` being the entries of `entry_bytes` that the room holds. Returns that count's tally
/// when it completed (a count stopped above `limit` says less than the bound, and is not used).
template <class BytesOf, class CountKept>
std::optional<Tally> kept_at_most(double& entries, double threshold, double weight_bound, double entry_bytes,
                                  BytesOf bytes_of, CountKept count_kept) {
    if (!(bytes_of(entries) > Memory::kUncheckedBytes && threshold > 0)) return std::nullopt;
    entries = std::min(entries, weight_bound / threshold * (1 + 1e-9));
    const double room = Memory::available();
    if (!(bytes_of(entries) > room)) return std::nullopt;
    const double limit = room / entry_bytes;
    const Tally tally = count_kept(limit);
    if (!(tally.entries <= limit)) return std::nullopt;
    entries = std::min(entries, tally.entries);
    return tally;
}

/// Photon counts, 0 to 8191 (more photons than a state can hold are refused as it is built).
using PhotonCounts = std::bitset<8192>;

/// The photon totals of one count from each of the sets (a set holding 0 for no factor).
PhotonCounts totals(const std::vector<PhotonCounts>& factors);

/// The number of states of `modes` modes whose photon count is one of `counts`: a bound of the distinct
/// results of merges whose photon totals are those. Infinite beyond the range of a double.
double states_with_photons(int modes, const PhotonCounts& counts);

}  // namespace ProductSize
