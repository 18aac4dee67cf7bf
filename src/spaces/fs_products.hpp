#pragma once

#include <functional>
#include <vector>

#include "spaces/fs_distribution.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/pruned_products.hpp"
#include "states/fock_state.hpp"

// Tensor products (the modes of the right operand after those of the left) and merge products (photon
// counts added mode by mode) of distributions and functions over Fock states. Weights multiply; a pair
// or branch is kept when the magnitude of its weight is at least the threshold, and the weights of pairs
// that give the same state add up. Distribution results end through the checking constructor with
// threshold 0.0 (renormalised; "Unable to normalize an empty distribution" when nothing is left) unless
// marked otherwise; function results are never trimmed or renormalised.
// A pair product costs O(|a| |b|) state combinations; a list product visits only the branches whose
// completion through the largest weight of every remaining factor can still reach the threshold.

/// Each state of `d` followed by `s`, probabilities unchanged; the map is taken as it is.
FockSpaceDistribution tensor(const FockSpaceDistribution& d, const FockState& s);
/// `s` followed by each state of `d`; the map is taken as it is.
FockSpaceDistribution tensor(const FockState& s, const FockSpaceDistribution& d);
/// Each state of `d` merged with `s`; the map is taken as it is.
FockSpaceDistribution merge(const FockSpaceDistribution& d, const FockState& s);
/// As `tensor`, through the checking constructor (an empty `d` throws).
FockSpaceDistribution operator*(const FockSpaceDistribution& d, const FockState& s);
FockSpaceDistribution operator*(const FockState& s, const FockSpaceDistribution& d);

FockSpaceDistribution tensor_product(const FockSpaceDistribution& a, const FockSpaceDistribution& b,
                                     double prob_threshold);
FockSpaceDistribution operator*(const FockSpaceDistribution& a, const FockSpaceDistribution& b);
/// std::runtime_error "Cannot merge fock states of different length" for unequal mode counts.
FockSpaceDistribution merge_product(const FockSpaceDistribution& a, const FockSpaceDistribution& b,
                                    double prob_threshold);

/// List products: one factor gives a plain copy (no threshold, no check); no factor gives the empty
/// state with probability 1.0 for the tensor product and "Unable to normalize an empty distribution"
/// for the merge product; an empty first factor of a merge product throws std::bad_optional_access.
FockSpaceDistribution tensor_product(const std::vector<FockSpaceDistribution>& factors, double prob_threshold);
FockSpaceDistribution tensor_product(const std::vector<std::reference_wrapper<const FockSpaceDistribution>>& factors,
                                     double prob_threshold);
FockSpaceDistribution merge_product(const std::vector<FockSpaceDistribution>& factors, double prob_threshold);
FockSpaceDistribution merge_product(const std::vector<std::reference_wrapper<const FockSpaceDistribution>>& factors,
                                    double prob_threshold);

FockSpaceFunction tensor(const FockSpaceFunction& f, const FockState& s);
FockSpaceFunction tensor(const FockState& s, const FockSpaceFunction& f);
FockSpaceFunction merge(const FockSpaceFunction& f, const FockState& s);
FockSpaceFunction operator*(const FockSpaceFunction& f, const FockState& s);
FockSpaceFunction operator*(const FockState& s, const FockSpaceFunction& f);

FockSpaceFunction tensor_product(const FockSpaceFunction& a, const FockSpaceFunction& b, double prob_threshold);
/// Threshold 0.0.
FockSpaceFunction tensor_product(const FockSpaceFunction& a, const FockSpaceFunction& b);
FockSpaceFunction operator*(const FockSpaceFunction& a, const FockSpaceFunction& b);
/// The distribution is converted to a function first; operands in the order written.
FockSpaceFunction operator*(const FockSpaceDistribution& d, const FockSpaceFunction& f);
FockSpaceFunction operator*(const FockSpaceFunction& f, const FockSpaceDistribution& d);
FockSpaceFunction merge_product(const FockSpaceFunction& a, const FockSpaceFunction& b, double prob_threshold);
/// Every pair kept, NaN products included.
FockSpaceFunction merge_product(const FockSpaceFunction& a, const FockSpaceFunction& b);

/// List products of functions: no factor, or any empty factor, gives the empty function; one factor a
/// copy. Pruning compares magnitudes, so negative weights are pruned like positive ones.
FockSpaceFunction tensor_product(const std::vector<FockSpaceFunction>& factors, double prob_threshold);
FockSpaceFunction tensor_product(const std::vector<std::reference_wrapper<const FockSpaceFunction>>& factors,
                                 double prob_threshold);
FockSpaceFunction merge_product(const std::vector<FockSpaceFunction>& factors, double prob_threshold);
FockSpaceFunction merge_product(const std::vector<std::reference_wrapper<FockSpaceFunction>>& factors,
                                double prob_threshold);
