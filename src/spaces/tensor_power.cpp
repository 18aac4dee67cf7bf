#include "spaces/tensor_power.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

#include "spaces/footprint.hpp"
#include "spaces/pruned_products.hpp"

namespace TensorPower {

namespace {

constexpr double kAllocatorSlack = 256 << 10;

const FockState& plain_part(const AnyFockState& state) noexcept {
    return std::visit(
        [](const auto& held) -> const FockState& {
            if constexpr (std::is_same_v<std::decay_t<decltype(held)>, FockState>)
                return held;
            else if constexpr (std::is_same_v<std::decay_t<decltype(held)>, NoisyFockState>)
                return held.state();
            else
                return held.fs();
        },
        state);
}

}  // namespace

void Extent::include(const FockState& state) noexcept {
    const std::size_t n = state.code().size();
    photons = std::max<std::uint64_t>(photons, n);
    modes = std::max<std::int64_t>(modes, state.m());
    if (n != 0) highest_photon_mode = std::max<std::int64_t>(highest_photon_mode, state.code()[n - 1]);
}

void Extent::include(const AnyFockState& state) noexcept { include(plain_part(state)); }

void Extent::include_modes(std::int64_t mode_count) noexcept { modes = std::max(modes, mode_count); }

void check_terms(std::size_t terms, std::uint64_t k, double bytes, std::string_view term_name) {
    if (terms <= 1 || k <= 1) return;  // a power of one term has one; a copy fits where its original does
    // Beyond its blocks, the allocator extends its heap by its top pad (128 KiB) and maps large arrays in whole
    // pages.
    bytes += kAllocatorSlack;
    Memory::require(bytes, [&](double room) {
        return fmt::format("Tensor power {} of {} {} gives up to {}^{} {}, {}", k, terms, term_name, terms, k,
                           term_name, Memory::beyond_room(bytes, room));
    });
}

double repeated_weight(double weight, std::uint64_t k) {
    if (std::isnan(weight)) return weight;
    // Rounding to nearest is symmetric in sign: the magnitude can be followed alone, the sign set by the
    // parity of k. Each step rounds the same function of the previous magnitude, so once a step leaves the
    // magnitude unchanged, every later one does.
    const double factor = std::abs(weight);
    double magnitude = factor;
    if (k > UINT32_MAX) {
        magnitude = std::pow(factor, static_cast<double>(k));
    } else {
        for (std::uint64_t copies = 1; copies < k; ++copies) {
            const double next = factor * magnitude;
            if (next == magnitude) break;
            magnitude = next;
        }
    }
    return std::signbit(weight) && k % 2 == 1 ? -magnitude : magnitude;
}

std::complex<double> repeated_amplitude(std::complex<double> amplitude, std::uint64_t k) {
    std::complex<double> product = amplitude;
    for (std::uint64_t copies = 1; copies < k; ++copies) {
        const std::complex<double> next = product * amplitude;
        // The same bits give the same future: stop there (NaN and the signs of zeros included).
        if (std::memcmp(&next, &product, sizeof next) == 0) break;
        product = next;
    }
    return product;
}

FockState power_of(const FockState& state, std::uint64_t k) {
    if (k > UINT32_MAX) return FockState();
    return state.pow(static_cast<unsigned int>(k));
}

std::size_t check_weight_map_power(const FsWeightMap& map, std::uint64_t k) {
    Extent extent;
    Footprint::Keys keys;
    for (const auto& [state, weight] : map) {
        if (std::isnan(weight)) continue;
        extent.include(state);
        keys.add(state);
    }
    extent.check(k);
    // The entries of the result, each with its state's photon code (the walk keeps only one state per level), in
    // a map that reserves room for every branch up to the products' cap and grows beyond.
    const Footprint::Keys power = Footprint::power(keys, static_cast<double>(k));
    const double reservation = std::min(std::pow(static_cast<double>(map.size()), static_cast<double>(k)),
                                        static_cast<double>(Pruning::reservation_cap));
    check_terms(static_cast<std::size_t>(keys.count), k, Footprint::filled_map_bytes<FsWeightMap>(power, reservation),
                "entries");
    return static_cast<std::size_t>(keys.count);
}

FsWeightMap one_branch_power(const FsWeightMap& map, std::uint64_t k) {
    FsWeightMap power;
    const auto taking_part =
        std::find_if(map.begin(), map.end(), [](const auto& entry) { return !std::isnan(entry.second); });
    if (taking_part != map.end()) power[power_of(taking_part->first, k)] += repeated_weight(taking_part->second, k);
    return power;
}

}  // namespace TensorPower
