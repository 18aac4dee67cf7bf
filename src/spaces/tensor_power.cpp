#include "spaces/tensor_power.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

namespace TensorPower {

namespace {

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

void check_terms(std::size_t terms, std::uint64_t k, std::size_t term_bytes, std::string_view term_name) {
    if (terms <= 1 || k <= 1) return;  // a power of one term has one; a copy fits where its original does
    const double bytes = std::pow(static_cast<double>(terms), static_cast<double>(k)) * static_cast<double>(term_bytes);
    Memory::require(bytes, [&](double room) {
        return fmt::format("Tensor power {} of {} {} gives up to {}^{} {}, more than the {:.3g} bytes of memory can hold",
                           k, terms, term_name, terms, k, term_name, room);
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
    std::size_t taking_part = 0;
    for (const auto& [state, weight] : map) {
        if (std::isnan(weight)) continue;
        extent.include(state);
        ++taking_part;
    }
    extent.check(k);
    // A lower bound of an entry's footprint: its key and weight, and the node's link.
    check_terms(taking_part, k, sizeof(FsWeightMap::value_type) + sizeof(void*), "entries");
    return taking_part;
}

FsWeightMap one_branch_power(const FsWeightMap& map, std::uint64_t k) {
    FsWeightMap power;
    const auto taking_part =
        std::find_if(map.begin(), map.end(), [](const auto& entry) { return !std::isnan(entry.second); });
    if (taking_part != map.end()) power[power_of(taking_part->first, k)] += repeated_weight(taking_part->second, k);
    return power;
}

}  // namespace TensorPower
