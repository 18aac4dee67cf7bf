#include "spaces/fs_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "runtime/memory_budget.hpp"
#include "spaces/fock_space.hpp"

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
                       const std::complex<double>* U, const std::complex<double>* in, unsigned long in_count,
                       InterruptSignalHandler::Poll poll) {
    const auto modes = static_cast<unsigned>(m);
    const std::size_t row_bytes = static_cast<std::size_t>(table_modes) * Width;
    // Blocks of parents with a poll before each, so that the loop over one block stays the plain one.
    poll.for_each_index(in_count, [&](std::size_t i) {
        const std::complex<double> amplitude = in[i];
        const unsigned char* row = table + i * row_bytes;
        for (unsigned j = 0; j < modes; ++j) {
            const unsigned long long successor = load_entry<Width>(row + static_cast<std::size_t>(j) * Width);
            if (successor == none_entry<Width>) continue;
            out[successor] += amplitude * U[j * modes + col];
        }
    });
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

namespace {

// Little-endian write of a `Width`-byte entry.
template <int Width>
inline void store_entry(unsigned char* bytes, unsigned long long value) noexcept {
    for (int b = 0; b < Width; ++b) bytes[b] = static_cast<unsigned char>(value >> (8 * b));
}

// Fills the rows of the parents in order. For a parent of full position p with values v (v[j] photons in
// modes j..m-1), the successor in mode 0 has full position p in the layer above, and moving the added
// photon from mode j - 1 to mode j adds L(j + 1, v[j]) (the count-table step of the Fock-space index).
// Without a mask on the current layer that full position is the current position. With one, the
// current states' full positions are listed once and one cursor per mode runs through them: for a
// fixed mode the successors of parents taken in natural order are themselves in natural order, so each
// cursor only moves forward. The table is written row after row; nothing is hashed or searched.
template <int Width>
void fill_successors(unsigned char* table, const FsArray& current, const FsArray& parent, int m, int n,
                     InterruptSignalHandler::Poll poll) {
    const FSILookups_t<unsigned long> lookups(m, n + 1);
    const unsigned char* parents = parent.get_buffer(0);
    const auto length = static_cast<std::size_t>(n);
    const bool parent_masked = parent.mask().has_value();
    const bool current_masked = current.mask().has_value();

    std::vector<unsigned long> current_positions;  // full positions of the current states, ascending
    std::vector<unsigned long> cursors;
    if (current_masked) {
        current_positions.reserve(current.count());
        for (unsigned long c = 0; c < current.count(); ++c) {
            poll.every(c);
            current_positions.push_back(lookups.position(current.get_buffer(c), n + 1));
        }
        current_positions.push_back(~0UL);  // sentinel above every position
        cursors.assign(static_cast<std::size_t>(m), 0);
    }

    for (unsigned long i = 0; i < parent.count(); ++i) {
        poll.every(i);
        const unsigned char* code = parents + i * length;
        unsigned char* row = table + i * static_cast<std::size_t>(m) * Width;
        unsigned long successor = parent_masked ? lookups.position(code, n) : i;
        int below = 0;  // photons in the modes before j
        for (int j = 0; j < m; ++j) {
            if (j > 0) {
                while (below < n && code[below] < j) ++below;
                successor += lookups.lookup(j + 1, n - below);
            }
            if (!current_masked) {
                store_entry<Width>(row + j * Width, successor);
                continue;
            }
            unsigned long& cursor = cursors[static_cast<std::size_t>(j)];
            while (current_positions[cursor] < successor) ++cursor;
            if (current_positions[cursor] == successor) store_entry<Width>(row + j * Width, cursor);
        }
    }
}

}  // namespace

void FsMap::generate(InterruptSignalHandler::Poll poll) const {
    if (table_) return;
    // The table, the arrays' buffers still to build, and the positions of a masked current layer; arrays that
    // cannot be listed are refused as such before memory is counted.
    const bool parent_unbuilt = !parent_->is_generated() && parent_ != current_;
    const double current_bytes = static_cast<double>(current_->listable_size());
    const double parent_bytes = static_cast<double>(parent_->listable_size());
    const double unbuilt =
        (current_->is_generated() ? 0.0 : current_bytes) + (parent_unbuilt ? parent_bytes : 0.0);
    const double positions =
        current_->mask() ? static_cast<double>(current_->count() + 1) * sizeof(unsigned long) : 0.0;
    const double bytes = static_cast<double>(size()) + unbuilt + positions;
    Memory::require(bytes, [&](double room) {
        return Memory::too_large(fmt::format("FsMap of {} parent states over {} modes", rows_, m_),
                                 static_cast<double>(rows_) * m_, "entries", bytes, room);
    });
    current_->generate();
    parent_->generate();
    poll();
    std::vector<unsigned char> table(size(), 0xFF);
    if (n_ >= 0 && m_ > 0 && rows_ > 0) {
        switch (width_) {
            case 1: fill_successors<1>(table.data(), *current_, *parent_, m_, n_, poll); break;
            case 2: fill_successors<2>(table.data(), *current_, *parent_, m_, n_, poll); break;
            case 3: fill_successors<3>(table.data(), *current_, *parent_, m_, n_, poll); break;
            case 4: fill_successors<4>(table.data(), *current_, *parent_, m_, n_, poll); break;
            case 5: fill_successors<5>(table.data(), *current_, *parent_, m_, n_, poll); break;
            case 6: fill_successors<6>(table.data(), *current_, *parent_, m_, n_, poll); break;
            case 7: fill_successors<7>(table.data(), *current_, *parent_, m_, n_, poll); break;
            default: fill_successors<8>(table.data(), *current_, *parent_, m_, n_, poll); break;
        }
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
                               unsigned long out_size, const std::complex<double>* in, unsigned long in_count,
                               InterruptSignalHandler::Poll poll) const {
    std::fill(out, out + out_size, std::complex<double>(0.0, 0.0));
    if (in_count == 0 || m < 1) return;
    generate(poll);
    const unsigned char* table = table_->data();
    switch (width_) {
        case 1: slos_layer_kernel<1>(table, m_, m, col, out, U, in, in_count, poll); break;
        case 2: slos_layer_kernel<2>(table, m_, m, col, out, U, in, in_count, poll); break;
        case 3: slos_layer_kernel<3>(table, m_, m, col, out, U, in, in_count, poll); break;
        case 4: slos_layer_kernel<4>(table, m_, m, col, out, U, in, in_count, poll); break;
        case 5: slos_layer_kernel<5>(table, m_, m, col, out, U, in, in_count, poll); break;
        case 6: slos_layer_kernel<6>(table, m_, m, col, out, U, in, in_count, poll); break;
        case 7: slos_layer_kernel<7>(table, m_, m, col, out, U, in, in_count, poll); break;
        default: slos_layer_kernel<8>(table, m_, m, col, out, U, in, in_count, poll); break;
    }
}
