#include "spaces/fs_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace {

// Fewest bytes that hold `count` + 1 in base 256, so that every position is below the all-ones entry.
int entry_width(unsigned long count) noexcept {
    unsigned long long value = static_cast<unsigned long long>(count) + 1;
    int width = 0;
    while (true) {
        ++width;
        if (value <= 255) break;
        value >>= 8;
    }
    return width;
}

template <int Width>
constexpr unsigned long long none_entry = Width == 8 ? ~0ULL : (1ULL << (8 * Width)) - 1;

// Little-endian read of a `Width`-byte entry.
template <int Width>
inline unsigned long long load_entry(const unsigned char* bytes) noexcept {
    unsigned long long value = 0;
    for (int b = 0; b < Width; ++b) value |= static_cast<unsigned long long>(bytes[b]) << (8 * b);
    return value;
}

// `table_modes` is the map's own mode count (the row stride of the table), `m` the caller's.
template <int Width>
void slos_layer_kernel(const unsigned char* table, int table_modes, int m, unsigned int col, std::complex<double>* out,
                       const std::complex<double>* U, const std::complex<double>* in, unsigned long in_count) {
    const auto modes = static_cast<unsigned>(m);
    const std::size_t row_bytes = static_cast<std::size_t>(table_modes) * Width;
    for (unsigned long i = 0; i < in_count; ++i) {
        const std::complex<double> amplitude = in[i];
        const unsigned char* row = table + i * row_bytes;
        for (unsigned j = 0; j < modes; ++j) {
            const unsigned long long successor = load_entry<Width>(row + static_cast<std::size_t>(j) * Width);
            if (successor == none_entry<Width>) continue;
            out[successor] += amplitude * U[j * modes + col];
        }
    }
}

// djb2 over the code bytes: h = 5381, then h = h * 33 + byte.
inline std::uint64_t code_hash(const unsigned char* code, std::size_t length) noexcept {
    std::uint64_t h = 5381;
    for (std::size_t k = 0; k < length; ++k) h = h * 33 + code[k];
    return h;
}

}  // namespace

FsMap::FsMap(const FsArray& current, const FsArray& parent, bool generate)
    : width_(entry_width(current.count())),
      rows_(parent.count()),
      m_(current.m()),
      n_(current.n() - 1),
      current_count_(current.count()),
      current_(&current),
      parent_(&parent) {
    if (parent.m() != current.m() || parent.n() != n_)
        throw std::invalid_argument(
            fmt::format("FsMap: the parent array must be the layer with one photon fewer over the same modes "
                        "(current m={} n={}, parent m={} n={})",
                        current.m(), current.n(), parent.m(), parent.n()));
    if (generate) this->generate();
}

void FsMap::_write(unsigned char* table, unsigned long long parent, unsigned mode, unsigned long long value) const {
    unsigned char* entry = table + static_cast<std::size_t>(width_) * (static_cast<std::size_t>(m_) * parent + mode);
    for (int b = 0; b < width_; ++b) entry[b] = static_cast<unsigned char>(value >> (8 * b));
}

template <typename Slot>
void FsMap::_fill(unsigned char* table) const {
    // Parent positions by code: open addressing over at least 2 x rows slots, each holding position + 1
    // (0 = empty), bucketed by the djb2 hash of the code spread over the slot bits.
    const auto length = static_cast<std::size_t>(n_);
    const unsigned char* parents = parent_->_data();
    const unsigned char* currents = current_->_data();
    const int bits = std::max(1, static_cast<int>(std::bit_width(2 * static_cast<unsigned long long>(rows_) - 1)));
    const std::size_t slot_mask = (std::size_t{1} << bits) - 1;
    const auto bucket = [bits](std::uint64_t h) noexcept {
        return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
    };
    std::vector<Slot> slots(slot_mask + 1, 0);
    for (unsigned long i = 0; i < rows_; ++i) {
        std::size_t s = bucket(code_hash(parents + i * length, length));
        while (slots[s] != 0) s = (s + 1) & slot_mask;
        slots[s] = static_cast<Slot>(i + 1);
    }

    std::vector<unsigned char> parent_code(length);
    const std::size_t current_length = length + 1;
    const unsigned char* p = currents;
    for (unsigned long c = 0; c < current_count_; ++c, p += current_length) {
        for (std::size_t k = 0; k < current_length; ++k) {
            if (k + 1 < current_length && p[k + 1] == p[k]) continue;  // once per occupied mode
            std::memcpy(parent_code.data(), p, k);
            std::memcpy(parent_code.data() + k, p + k + 1, length - k);
            std::size_t s = bucket(code_hash(parent_code.data(), length));
            for (; slots[s] != 0; s = (s + 1) & slot_mask) {
                const unsigned long long i = slots[s] - 1;
                if (std::memcmp(parents + i * length, parent_code.data(), length) == 0) {
                    _write(table, i, p[k], c);
                    break;
                }
            }
        }
    }
}

void FsMap::generate() const {
    if (table_) return;
    current_->generate();
    parent_->generate();
    std::vector<unsigned char> table(size(), 0xFF);
    if (n_ == 0) {
        // The parent layer is the vacuum: each one-photon state is its successor in its own mode.
        if (rows_ == 1) {
            const unsigned char* currents = current_->_data();
            for (unsigned long c = 0; c < current_count_; ++c) _write(table.data(), 0, currents[c], c);
        }
    } else if (n_ > 0 && rows_ > 0) {
        if (rows_ < 0xFFFFFFFFUL)
            _fill<std::uint32_t>(table.data());
        else
            _fill<std::uint64_t>(table.data());
    }
    table_ = std::move(table);
}

unsigned long long FsMap::get(unsigned long long idx, int mode) const {
    if (mode < 0 || mode >= m_) throw std::out_of_range("mode id too large");
    if (idx >= rows_) throw std::out_of_range("idx too large");
    generate();
    const unsigned char* entry =
        table_->data() + static_cast<std::size_t>(width_) * (static_cast<std::size_t>(m_) * idx + mode);
    unsigned long long value = 0;
    bool none = true;
    for (int b = 0; b < width_; ++b) {
        value |= static_cast<unsigned long long>(entry[b]) << (8 * b);
        none = none && entry[b] == 0xFF;
    }
    return none ? fs_npos : value;
}

void FsMap::compute_slos_layer(const std::complex<double>* U, int m, unsigned int col, std::complex<double>* out,
                               unsigned long out_size, const std::complex<double>* in, unsigned long in_count) const {
    std::fill(out, out + out_size, std::complex<double>(0.0, 0.0));
    if (in_count == 0 || m < 1) return;
    generate();
    const unsigned char* table = table_->data();
    switch (width_) {
        case 1: slos_layer_kernel<1>(table, m_, m, col, out, U, in, in_count); break;
        case 2: slos_layer_kernel<2>(table, m_, m, col, out, U, in, in_count); break;
        case 3: slos_layer_kernel<3>(table, m_, m, col, out, U, in, in_count); break;
        case 4: slos_layer_kernel<4>(table, m_, m, col, out, U, in, in_count); break;
        case 5: slos_layer_kernel<5>(table, m_, m, col, out, U, in, in_count); break;
        case 6: slos_layer_kernel<6>(table, m_, m, col, out, U, in, in_count); break;
        case 7: slos_layer_kernel<7>(table, m_, m, col, out, U, in, in_count); break;
        default: slos_layer_kernel<8>(table, m_, m, col, out, U, in, in_count); break;
    }
}
