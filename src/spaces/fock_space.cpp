#include "spaces/fock_space.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

int checked_modes(int m, int max_n) {
    if (m < 0 || max_n < 0 || (m == 0 && max_n > 0))
        throw std::invalid_argument(fmt::format("Invalid FockSpace parameters (m={} max_n={})", m, max_n));
    return m;
}

[[noreturn]] void throw_photon_count(int max_n, int n) {
    throw std::invalid_argument(fmt::format("Invalid FockSpace photon count (max_n={} {})", max_n, n));
}

// k! in double precision for k = 0..256, each the previous one times k (infinite from 171 on).
const std::array<double, 257>& factorials() {
    static const std::array<double, 257> table = [] {
        std::array<double, 257> values{};
        values[0] = 1.0;
        for (std::size_t k = 1; k < values.size(); ++k) values[k] = values[k - 1] * static_cast<double>(k);
        return values;
    }();
    return table;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// NPhotonStates::State

const FockState& NPhotonStates::State::getFS() const {
    // Mode j holds v[j] - v[j+1] photons: each mode stores 8 copies of its index at the write position
    // and moves the position on by its count (the store has 8 bytes of slack), so the rewrite costs one
    // store per occupied mode and no branch per photon. Codes of up to 8 bytes are then copied inline into
    // `fs_`; longer ones are viewed in place.
    const int m = values.m();
    const std::uint32_t* const v = values.data();
    unsigned char* const code = code_.data();
    std::size_t position = 0;
    for (int j = 0; j < m && v[j] != 0; ++j) {
        const std::uint64_t pattern = 0x0101010101010101ULL * static_cast<std::uint64_t>(j);
        const std::uint32_t photons = v[j] - v[j + 1];
        std::uint32_t written = 0;
        do {
            std::memcpy(code + position + written, &pattern, sizeof pattern);
            written += sizeof pattern;
        } while (written < photons);
        position += photons;
    }
    const std::size_t n = code_.size() - code_slack;
    if (n <= CodeBuffer::inline_capacity) fs_ = FockState(m, CodeBuffer::view(code, n));
    return fs_;
}

double NPhotonStates::State::prodnfact() const {
    const auto& factorial = factorials();
    double product = 1.0;
    for (int j = 0; j < values.m() && values[j] != 0; ++j) product *= factorial[values[j] - values[j + 1]];
    if (!std::isfinite(product)) throw std::overflow_error("overflow error in FockState::prodnfact()");
    return product;
}

// ---------------------------------------------------------------------------------------------
// FockSpace

FockSpace::FockSpace(int m, int max_n, std::function<bool(const FockState&)> predicate)
    : FSILookups_t<unsigned long>(checked_modes(m, max_n), max_n) {
    if (predicate) filling_ = std::make_unique<FockSpaceFilling>(m, max_n, predicate, *this);
}

FockSpace::FockSpace(FockSpace&&) noexcept = default;
FockSpace& FockSpace::operator=(FockSpace&&) noexcept = default;
FockSpace::~FockSpace() = default;

unsigned long FockSpace::get_count(int n) const noexcept {
    if (n < 0 || n > max_n_) return 0;
    return filling_ ? filling_->layers[static_cast<std::size_t>(n)].count : get_full_count(n);
}

NPhotonStates FockSpace::FockStates(int n) const {
    if (n < 0 || n > max_n_) throw_photon_count(max_n_, n);
    return {filling_ ? &filling_->layers[static_cast<std::size_t>(n)] : nullptr, m_, n};
}

std::optional<std::size_t> FockSpace::get_index(const FockState& s) const {
    if (s.m() != m_)
        throw std::invalid_argument(fmt::format("Invalid FockSpace mode count (m={} {})", m_, s.m()));
    const int n = s.n();
    if (n > max_n_) throw_photon_count(max_n_, n);
    const std::size_t position = this->position(s.code().data(), n);
    if (!filling_) return position;
    const std::vector<bool>& bits = filling_->layers[static_cast<std::size_t>(n)].bits;
    if (!bits[position]) return std::nullopt;
    const auto before = bits.begin() + static_cast<std::ptrdiff_t>(position);
    return static_cast<std::size_t>(std::count(bits.begin(), before, true));
}
