#pragma once

#include <bitset>
#include <cstddef>
#include <vector>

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

/// Photon counts, 0 to 8191 (more photons than a state can hold are refused as it is built).
using PhotonCounts = std::bitset<8192>;

/// The photon totals of one count from each of the sets (a set holding 0 for no factor).
PhotonCounts totals(const std::vector<PhotonCounts>& factors);

/// The number of states of `modes` modes whose photon count is one of `counts`: a bound of the distinct
/// results of merges whose photon totals are those. Infinite beyond the range of a double.
double states_with_photons(int modes, const PhotonCounts& counts);

}  // namespace ProductSize
