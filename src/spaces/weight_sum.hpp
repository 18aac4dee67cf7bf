#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "runtime/interrupt.hpp"

/// Sums of weights that normalise whatever the weights' scale: where the plain sum of finite weights
/// overflows, the weights are scaled down by a power of two before they are added and before they are divided
/// by the sum. The distributions, the functions and the draws normalise through it.
namespace WeightSum {

/// A sum of weights, taken over the weights multiplied by 2^-exponent. Scaling by a power of two is exact
/// (but for a weight so far below the largest that it falls into the subnormal range, where it is negligible),
/// so `share(w)` is w / (the true sum) as the plain division would give it, had the sum not overflowed.
struct Scaled {
    double sum = 0.0;
    int exponent = 0;  // 0: the plain sum, and the weights as they are

    /// `weight` scaled as the sum was.
    double scaled(double weight) const noexcept { return exponent == 0 ? weight : std::scalbn(weight, -exponent); }
    /// `weight` divided by the sum, both at the same scale.
    double share(double weight) const noexcept { return scaled(weight) / sum; }
    /// The sum at the weights' own scale: infinite where it overflowed.
    double value() const noexcept { return exponent == 0 ? sum : std::scalbn(sum, exponent); }
    /// Dividing by the sum changes nothing: it is exactly 1 at the weights' scale.
    bool is_one() const noexcept { return exponent == 0 && sum == 1.0; }
};

/// Calls `body(entry)` for every entry of `entries`, in their order; polls `poll` as it goes.
template <class Entries, class Body>
void for_each_polled(const Entries& entries, InterruptSignalHandler::Poll poll, Body body) {
    std::size_t visited = 0;
    for (const auto& entry : entries) {
        poll.every(visited++);
        body(entry);
    }
}

/// The exponent e with 2^e <= the largest `magnitude(entry)` < 2^(e+1), by which the entries are scaled so that
/// the largest lies in [1, 2); 0 when some magnitude is infinite or NaN (no scale mends a sum with those) or
/// all are 0. O(size).
template <class Entries, class Magnitude>
int rescaling_exponent(const Entries& entries, Magnitude magnitude, InterruptSignalHandler::Poll poll = {}) {
    double largest = 0.0;
    bool finite = true;
    for_each_polled(entries, poll, [&](const auto& entry) {
        const double size = magnitude(entry);
        finite = finite && std::isfinite(size);
        largest = std::max(largest, size);
    });
    return finite && largest != 0.0 ? std::ilogb(largest) : 0;
}

/// The plain sum of `term(entry)` over `entries`, in their order.
template <class Entries, class Term>
double plain_sum(const Entries& entries, Term term, InterruptSignalHandler::Poll poll = {}) {
    double sum = 0.0;
    for_each_polled(entries, poll, [&](const auto& entry) { sum += term(entry); });
    return sum;
}

/// `sum`, the plain sum of `weight(entry)` over `entries` in their order, kept as it is when it is finite; one
/// that overflowed while every weight is finite is taken again, in the same order, over the weights scaled by
/// 2^-`rescaling_exponent`. So every finite sum stays bit-identical, and finite weights of any scale have a finite
/// sum. A sum made infinite or NaN by an infinite or NaN weight stays as it is.
template <class Entries, class Weight>
Scaled mended(const Entries& entries, Weight weight, double sum, InterruptSignalHandler::Poll poll = {}) {
    Scaled result{sum, 0};
    if (std::isfinite(sum)) return result;
    result.exponent = rescaling_exponent(
        entries, [&weight](const auto& entry) { return std::abs(weight(entry)); }, poll);
    if (result.exponent != 0)
        result.sum = plain_sum(entries, [&](const auto& entry) { return result.scaled(weight(entry)); }, poll);
    return result;
}

/// The sum of `weight(entry)` over `entries`, in their order, mended where it overflowed (`mended`).
template <class Entries, class Weight>
Scaled sum(const Entries& entries, Weight weight, InterruptSignalHandler::Poll poll = {}) {
    return mended(entries, weight, plain_sum(entries, weight, poll), poll);
}

}  // namespace WeightSum
