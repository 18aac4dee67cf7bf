#pragma once

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "states/fock_state.hpp"

/// The state with `counts[i]` photons in mode i (every count >= 0), written straight into its photon
/// code: unlike the checking constructor it takes more than 256 photons in all and per mode, up to the
/// code's own limit (std::runtime_error "CodeBuffer limited to 0x1FF" beyond). O(m + n).
inline FockState fock_state_from_counts(const std::vector<int>& counts) {
    std::size_t photons = 0;
    for (const int count : counts) photons += static_cast<std::size_t>(count);
    CodeBuffer::check_size(photons);
    CodeBuffer code(photons);
    unsigned char* cursor = code.data();
    for (std::size_t mode = 0; mode < counts.size(); ++mode) {
        std::memset(cursor, static_cast<int>(mode), static_cast<std::size_t>(counts[mode]));
        cursor += counts[mode];
    }
    return FockState(static_cast<int>(counts.size()), std::move(code));
}

/// The state of `m` modes holding one photon, in `mode` (0 <= mode < m).
inline FockState single_photon_state(int m, int mode) {
    CodeBuffer code(1);
    code.data()[0] = static_cast<unsigned char>(mode);
    return FockState(m, std::move(code));
}
