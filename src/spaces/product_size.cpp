#include "spaces/product_size.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ProductSize {

namespace {

/// The items that can pass a positive bound (a zero or NaN magnitude never does), largest magnitude first.
/// With positive magnitudes the rounded product |x| |y| grows with each factor, so the items that pass a
/// bound after a given weight are a prefix of this order.
std::vector<Item> passing_in_order(std::vector<Item> items) {
    std::erase_if(items, [](const Item& item) { return !(item.magnitude > 0); });
    std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.magnitude > y.magnitude; });
    return items;
}

/// Sums of the terms and photons of the first i items, for i = 0 .. size.
struct Prefixes {
    std::vector<double> terms{0.0}, photons{0.0};
    explicit Prefixes(const std::vector<Item>& items) {
        for (const Item& item : items) {
            terms.push_back(terms.back() + item.terms);
            photons.push_back(photons.back() + item.photons);
        }
    }
};

/// Adds to `tally` the products of a partial entry (`terms` terms holding `photons` photons) with the first
/// `kept` items.
void add_products(Tally& tally, double terms, double photons, const Prefixes& prefixes, std::size_t kept) {
    tally.entries += static_cast<double>(kept);
    tally.terms += terms * prefixes.terms[kept];
    tally.photons += photons * prefixes.terms[kept] + terms * prefixes.photons[kept];
}

}  // namespace

Tally kept_pairs(std::vector<Item> a, std::vector<Item> b, double threshold) {
    Tally tally;
    if (!(threshold > 0)) {
        // Every pair passes but those whose product is NaN: count them all.
        Prefixes all_b(b);
        for (const Item& x : a) add_products(tally, x.terms, x.photons, all_b, b.size());
        return tally;
    }
    a = passing_in_order(std::move(a));
    b = passing_in_order(std::move(b));
    const Prefixes prefixes(b);
    std::size_t kept = b.size();
    for (const Item& x : a) {
        while (kept > 0 && !(x.magnitude * b[kept - 1].magnitude >= threshold)) --kept;
        if (kept == 0) break;
        add_products(tally, x.terms, x.photons, prefixes, kept);
    }
    return tally;
}

Tally kept_branches(std::vector<std::vector<Item>> factors, const std::vector<double>& bounds, double limit) {
    Tally tally;
    const std::size_t count = factors.size();
    if (count == 0) return tally;
    for (auto& factor : factors) factor = passing_in_order(std::move(factor));
    const std::vector<Item>& last = factors.back();
    const Prefixes prefixes(last);
    // The branch weight, terms and photons above each level, and the next item to try there.
    struct Level {
        std::size_t next = 0;
        double weight = 1.0, terms = 1.0, photons = 0.0;
    };
    const auto leaves = [&](const Level& above) {
        // The last factor's items that pass after the branch above: a prefix, found by bisection.
        const double bound = bounds[0];
        const auto end = std::partition_point(last.begin(), last.end(), [&](const Item& item) {
            return item.magnitude * above.weight >= bound;
        });
        add_products(tally, above.terms, above.photons, prefixes, static_cast<std::size_t>(end - last.begin()));
    };
    if (count == 1) {
        leaves(Level{});
        return tally;
    }
    std::vector<Level> levels(count - 1);
    std::size_t depth = 0;
    while (true) {
        Level& level = levels[depth];
        const std::vector<Item>& items = factors[depth];
        if (level.next == items.size()) {
            if (depth == 0) return tally;
            --depth;
            continue;
        }
        const Item& item = items[level.next];
        const double weight = item.magnitude * level.weight;
        if (!(weight >= bounds[count - 1 - depth])) {
            level.next = items.size();  // the items after it are smaller: cut as well
            continue;
        }
        ++level.next;
        const Level branch{0, weight, level.terms * item.terms,
                           level.photons * item.terms + item.photons * level.terms};
        if (depth + 2 == count) {
            leaves(branch);
            if (tally.entries > limit) return tally;
        } else {
            levels[++depth] = branch;
        }
    }
}

PhotonCounts totals(const std::vector<PhotonCounts>& factors) {
    PhotonCounts reached;
    reached.set(0);
    for (const PhotonCounts& factor : factors) {
        PhotonCounts next;
        for (std::size_t count = 0; count < factor.size(); ++count)
            if (factor.test(count)) next |= reached << count;
        reached = next;
    }
    return reached;
}

double states_with_photons(int modes, const PhotonCounts& counts) {
    if (modes <= 0) return counts.test(0) ? 1 : 0;
    double states = 0;
    const double m = modes;
    for (std::size_t photons = 0; photons < counts.size(); ++photons) {
        if (!counts.test(photons)) continue;
        const double p = static_cast<double>(photons);
        // C(m + p - 1, p), with a little room for the rounding of the logarithms.
        states += std::exp(std::lgamma(m + p) - std::lgamma(p + 1) - std::lgamma(m)) * (1 + 1e-9);
    }
    return std::isfinite(states) ? states : std::numeric_limits<double>::infinity();
}

}  // namespace ProductSize
