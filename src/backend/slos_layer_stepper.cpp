#include "backend/slos_layer_stepper.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "backend/instruction_set.hpp"
#include "backend/large_buffers.hpp"

// The kernels take and return vector types only inside always-inlined helpers.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace Backend {

namespace {

// The contributions of one mode inside a block shape: contiguous runs (child offset, parent offset, length) and
// single transitions (child offset, parent offset).
struct SLOSBlockRun {
    std::uint32_t child, parent, length;
};
struct SLOSBlockTransition {
    std::uint16_t child, parent;
};
struct SLOSBlockModes {
    std::vector<SLOSBlockRun> runs;
    std::vector<SLOSBlockTransition> transitions;
};
// The states of one photon over the modes first_mode.. inside a block shape: child state j (photon in mode
// first_mode + j) takes column[first_mode + j] x the one parent state, for j < length.
struct SLOSBlockColumnRun {
    std::uint32_t child, parent, first_mode, length;
};
// What the vector loops read of a block shape.
struct SLOSBlockView {
    const SLOSBlockModes* modes;
    std::size_t mode_count;
    int first_mode;
    const SLOSBlockColumnRun* column_runs;
    std::size_t column_run_count;
    const std::vector<SLOSBlockTransition>* short_tails;  // 3 lists: sub-blocks of 1, 2, 3 photons
};

}  // namespace

#define SLOS_ISA baseline
#define SLOS_VECTOR_BYTES 16
#include "backend/slos_layer_stepper_kernels.inc"

#if defined(__x86_64__)
LUMENWARP_TARGET_BEGIN("avx2")
#define SLOS_ISA avx2
#define SLOS_VECTOR_BYTES 32
#include "backend/slos_layer_stepper_kernels.inc"
LUMENWARP_TARGET_END

LUMENWARP_TARGET_BEGIN("avx512f,avx2")
#define SLOS_ISA avx512
#define SLOS_VECTOR_BYTES 64
#include "backend/slos_layer_stepper_kernels.inc"
LUMENWARP_TARGET_END
#endif

namespace {

using Complex = std::complex<double>;

// Blocks of at most this many states (32 KB of amplitudes) are finished in one piece, in cache: their sums
// over the photons of earlier modes run as vector loops, those over their own modes through a small table.
constexpr std::size_t kBlockEntries = 2048;

// Runs of a block's own modes at least this long are vector loops; shorter ones are listed entry by entry.
constexpr std::uint32_t kVectorRun = 4;

// Sub-blocks of one photon over at least this many modes are one loop over the matrix column; over fewer, their
// entries join the lists of their modes.
constexpr int kColumnRun = 8;

// Sub-blocks of at most this many photons over the last two modes are listed apart and take both modes' photons
// in one pass (their runs would be shorter than kVectorRun).
constexpr int kShortTail = 3;

struct Kernels {
    void (*axpy)(Complex*, const Complex*, std::size_t, Complex);
    void (*sum_sources)(Complex*, std::size_t, const Complex* const*, const Complex*, int, bool, const Complex*);
    void (*apply_modes)(const SLOSBlockView&, Complex*, const Complex*, const Complex*, bool);
};

const Kernels& kernels() noexcept {
#if defined(__x86_64__)
    static const Kernels avx512_kernels{&avx512::axpy, &avx512::sum_sources, &avx512::apply_modes};
    static const Kernels avx2_kernels{&avx2::axpy, &avx2::sum_sources, &avx2::apply_modes};
#endif
    static const Kernels baseline_kernels{&baseline::axpy, &baseline::sum_sources, &baseline::apply_modes};
#if defined(__x86_64__)
    return selectKernels(baseline_kernels, avx2_kernels, avx512_kernels);
#else
    return baseline_kernels;
#endif
}

const double* factorials() noexcept {
    static const auto table = [] {
        std::vector<double> values(SLOSLayerStepper::kMaxScaledPhotons + 1, 1.0);
        for (std::size_t k = 1; k < values.size(); ++k) values[k] = values[k - 1] * static_cast<double>(k);
        return values;
    }();
    return table.data();
}

}  // namespace

// The step of one block shape, R photons over the modes a .. m-1 (a child block of N(R, a) states read from
// a parent block of N(R - 1, a) states with the same counts in the earlier modes): per mode, the contiguous
// runs of at least kVectorRun entries and the remaining single transitions, both as offsets into the blocks.
struct SLOSLayerStepper::Shape {
    int first_mode = 0;
    int photons = 0;
    std::vector<SLOSBlockModes> modes;            // modes first_mode .. m-1; empty without photons
    std::vector<SLOSBlockColumnRun> column_runs;  // the sub-blocks of one photon, apart from the modes
    // The sub-blocks of q = 1..kShortTail photons over the last two modes (child and parent offsets), by q - 1,
    // apart from the modes.
    std::vector<SLOSBlockTransition> short_tails[kShortTail];
    // The products of the factorials of the child states' counts take few values: the distinct ones, and per
    // child state the index of its own.
    std::vector<double> factorials;
    std::vector<std::uint16_t> factorial_index;

    /// child += the contributions of the block's own modes, in ascending or descending mode order.
    void apply(const Kernels& kernels, Complex* child, const Complex* parent, const Complex* column,
               bool descending) const {
        if (photons == 1)  // child state j holds the photon in mode first_mode + j; one parent state
            kernels.axpy(child, column + first_mode, modes.size(), parent[0]);
        else
            kernels.apply_modes(
                {modes.data(), modes.size(), first_mode, column_runs.data(), column_runs.size(), short_tails}, child,
                parent, column, descending);
    }
};

// One step in progress: its operands and the sources of the block being walked, each a parent block of the
// same shape displaced by `delta` entries from the child block, with the mode whose photon it removes.
struct SLOSLayerStepper::Walk {
    struct Source {
        std::ptrdiff_t delta;
        int mode;
    };
    struct Piece {
        const Shape* shape;
        std::size_t child, parent;
        double factorial;  // product of the factorials of the counts of the modes before the shape's
    };

    const Complex* column;
    const Complex* parent;
    Complex* layer;  // the child layer: each finished block is copied there, in increasing order
    bool descending;
    bool scale;
    const Kernels* kernels;
    std::vector<Source> sources;       // one per mode at most
    std::vector<Piece> pieces;         // the pieces of the current block
    std::vector<const Complex*> data;  // the sources' parent blocks, in the order they are added
    std::vector<Complex> coefficients;
    std::vector<double> scales;  // per distinct product of factorials of a piece, its square root with the prefix
    std::vector<Complex> block;  // the block being computed, in cache, before it joins the layer
    InterruptSignalHandler::Poll poll;  // polled before each block
};

SLOSLayerStepper::SLOSLayerStepper(int m, int n) : m_(m), n_(n) {
    if (m < 1 || n < 0) throw std::invalid_argument("SLOSLayerStepper needs at least one mode");
    const std::size_t columns = static_cast<std::size_t>(m) + 1;
    counts_.assign((static_cast<std::size_t>(n) + 1) * columns, 0);
    // N(0, a) = 1; N(k, m) = 0 for k >= 1; N(k, a) = N(k - 1, a) + N(k, a + 1) (first photon in mode a or not).
    for (int a = 0; a <= m; ++a) counts_[static_cast<std::size_t>(a)] = 1;
    for (int k = 1; k <= n; ++k)
        for (int a = m - 1; a >= 0; --a) {
            const std::size_t with = counts_[(k - 1) * columns + a], without = counts_[k * columns + a + 1];
            if (__builtin_add_overflow(with, without, &counts_[k * columns + a]))
                throw std::overflow_error("Fock space layer too large for 64-bit positions");
        }
    shapes_.resize((static_cast<std::size_t>(n) + 1) * static_cast<std::size_t>(m));
}

// States with the same counts before mode a and more photons in mode a come first: N(R - 1, a) of them, R
// being the photons after mode a (the sum over r > t_a of N(R_a - r, a + 1), by Pascal's rule).
std::size_t SLOSLayerStepper::position(const unsigned char* code, int photons) const noexcept {
    std::size_t result = 0;
    int placed = 0;  // photons in the modes up to a
    for (int a = 0; a < m_ - 1 && placed < photons; ++a) {
        while (placed < photons && code[placed] == a) ++placed;
        result += count(photons - placed - 1, a);
    }
    return result;
}

SLOSLayerStepper::SLOSLayerStepper(SLOSLayerStepper&&) noexcept = default;
SLOSLayerStepper& SLOSLayerStepper::operator=(SLOSLayerStepper&&) noexcept = default;
SLOSLayerStepper::~SLOSLayerStepper() = default;

const SLOSLayerStepper::Shape& SLOSLayerStepper::_shape(int a, int photons) const {
    std::unique_ptr<Shape>& slot = shapes_[static_cast<std::size_t>(photons) * m_ + static_cast<std::size_t>(a)];
    if (slot) return *slot;
    auto shape = std::make_unique<Shape>();
    shape->first_mode = a;
    shape->photons = photons;

    // Child states in natural order with their products of factorials: mode b holds r = R..0 photons.
    if (photons <= kMaxScaledPhotons) {
        const auto fill = [&](auto& self, int b, int left, double product) -> void {
            if (b == m_ - 1) {
                product *= factorials()[left];
                auto found = std::find(shape->factorials.begin(), shape->factorials.end(), product);
                if (found == shape->factorials.end()) found = shape->factorials.insert(found, product);
                shape->factorial_index.push_back(static_cast<std::uint16_t>(found - shape->factorials.begin()));
                return;
            }
            for (int r = left; r >= 0; --r) self(self, b + 1, left - r, product * factorials()[r]);
        };
        fill(fill, a, photons, 1.0);
    }

    if (photons > 0) {
        shape->modes.resize(static_cast<std::size_t>(m_ - a));
        // The node of R' photons over modes b.. adds mode b's photon to its first N(R' - 1, b) states from the
        // parent's first N(R' - 1, b); its sub-blocks of q photons after mode b start at N(q - 1, b) (child)
        // and N(q - 2, b) (parent).
        std::vector<std::vector<SLOSBlockRun>> runs(static_cast<std::size_t>(m_ - a));
        const auto walk = [&](auto& self, int b, int left, std::size_t child, std::size_t parent) -> void {
            if (left == 0) return;
            if (left == 1 && b > a && m_ - b >= kColumnRun) {
                // One photon over modes b..: one column run, its only contribution after those of earlier modes.
                shape->column_runs.push_back({static_cast<std::uint32_t>(child), static_cast<std::uint32_t>(parent),
                                              static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(m_ - b)});
                return;
            }
            if (b == m_ - 2 && left <= kShortTail) {
                shape->short_tails[left - 1].push_back(
                    {static_cast<std::uint16_t>(child), static_cast<std::uint16_t>(parent)});
                return;
            }
            runs[static_cast<std::size_t>(b - a)].push_back({static_cast<std::uint32_t>(child),
                                                             static_cast<std::uint32_t>(parent),
                                                             static_cast<std::uint32_t>(count(left - 1, b))});
            if (b == m_ - 1) return;
            for (int q = 1; q <= left; ++q) self(self, b + 1, q, child + count(q - 1, b), parent + count(q - 2, b));
        };
        walk(walk, a, photons, 0, 0);
        for (std::size_t index = 0; index < runs.size(); ++index) {
            std::vector<SLOSBlockRun>& list = runs[index];
            std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.child < y.child; });
            std::vector<SLOSBlockRun> merged;
            for (const SLOSBlockRun& run : list) {
                if (!merged.empty() && merged.back().child + merged.back().length == run.child &&
                    merged.back().parent + merged.back().length == run.parent)
                    merged.back().length += run.length;
                else
                    merged.push_back(run);
            }
            SLOSBlockModes& mode = shape->modes[index];
            for (const SLOSBlockRun& run : merged) {
                if (run.length >= kVectorRun) {
                    mode.runs.push_back(run);
                    continue;
                }
                for (std::uint32_t e = 0; e < run.length; ++e)
                    mode.transitions.push_back(
                        {static_cast<std::uint16_t>(run.child + e), static_cast<std::uint16_t>(run.parent + e)});
            }
        }
    }
    slot = std::move(shape);
    return *slot;
}

void SLOSLayerStepper::step(int k, const Complex* column, const Complex* parent, Complex* child, bool descending,
                            bool scale, InterruptSignalHandler::Poll poll) const {
    const std::size_t size = layer_size(k + 1);
    const bool scaled = scale && n_ <= kMaxScaledPhotons;
    Walk walk{column, parent, child, descending, scaled, &kernels(), {}, {}, {}, {}, {}, {}, poll};
    walk.sources.resize(static_cast<std::size_t>(m_));
    walk.data.resize(static_cast<std::size_t>(m_));
    walk.coefficients.resize(static_cast<std::size_t>(m_));
    walk.block.resize(std::min(size, kBlockEntries));
    _pull(walk, 0, k + 1, 0, 0, 0, 1.0);
}

// Child t of layer k + 1 reads parent t - e_j. The parents after t - e_j map one to one, in order, onto children
// after t (adding e_j keeps the order), so with both layers ending at the buffer's end the parent sits at or
// after t's own place: a block written from the front never covers a parent of a later block.
void SLOSLayerStepper::propagate(const Complex* columns, Complex start, std::vector<Complex>& buffer, bool descending,
                                 bool scale, InterruptSignalHandler::Poll poll) const {
    resizeForOverwrite(buffer, layer_size(n_));  // every entry is written by the steps
    Complex* end = buffer.data() + buffer.size();
    end[-1] = start;
    for (int k = 0; k < n_; ++k)
        step(k, columns + static_cast<std::ptrdiff_t>(k) * m_, end - layer_size(k), end - layer_size(k + 1), descending,
             scale && k == n_ - 1, poll);
}

// The child block of `photons` photons over modes a.. at `child`, whose parent block of one photon less (same
// counts before mode a) is at `parent`; the first `sources` entries of walk.sources apply to the whole block.
// Splitting it by the count r of mode a gives sub-blocks of q = photons - r photons over modes a + 1..: child
// at child + N(q - 1, a), parent at parent + N(q - 2, a); those with r >= 1 also take mode a's photon out,
// from the parent block displaced by parent - child. Small blocks are finished at once.
void SLOSLayerStepper::_pull(Walk& walk, int a, int photons, std::size_t child, std::size_t parent, int sources,
                             double factorial) const {
    const std::size_t entries = count(photons, a);
    if (photons == 0 || a == m_ - 1 || entries <= kBlockEntries) {
        walk.pieces.assign(1, {&_shape(a, photons), child, parent, factorial});
        _leaf(walk, child, entries, sources);
        return;
    }
    walk.sources[static_cast<std::size_t>(sources)] = {
        static_cast<std::ptrdiff_t>(parent) - static_cast<std::ptrdiff_t>(child), a};
    // The small sub-blocks with r >= 1 lie side by side and share every source: one piece each, one block.
    int q = 0;
    while (q < photons && count(q, a + 1) <= kBlockEntries) {
        const int first = q;
        walk.pieces.clear();
        for (; q < photons && count(q, a + 1) <= kBlockEntries && count(q, a) - count(first - 1, a) <= kBlockEntries;
             ++q) {
            const int r = photons - q;
            walk.pieces.push_back({&_shape(a + 1, q), child + count(q - 1, a), parent + count(q - 2, a),
                                   r <= kMaxScaledPhotons ? factorial * factorials()[r] : 0.0});
        }
        _leaf(walk, child + count(first - 1, a), count(q - 1, a) - count(first - 1, a), sources + 1);
    }
    for (; q <= photons; ++q) {
        const int r = photons - q;
        _pull(walk, a + 1, q, child + count(q - 1, a), parent + count(q - 2, a), q < photons ? sources + 1 : sources,
              r <= kMaxScaledPhotons ? factorial * factorials()[r] : 0.0);
    }
}

// The child entries [child, child + entries), made of walk.pieces: the sources in mode order, then each piece's
// own modes (the reverse when descending), then the scaling on the way to the layer.
void SLOSLayerStepper::_leaf(Walk& walk, std::size_t child, std::size_t entries, int sources) const {
    walk.poll();
    for (int s = 0; s < sources; ++s) {
        const int at = walk.descending ? sources - 1 - s : s;
        const Walk::Source& source = walk.sources[static_cast<std::size_t>(at)];
        walk.data[static_cast<std::size_t>(s)] = walk.parent + (static_cast<std::ptrdiff_t>(child) + source.delta);
        walk.coefficients[static_cast<std::size_t>(s)] = walk.column[source.mode];
    }
    Complex* block = walk.block.data();
    const Complex* destination = walk.layer + child;
    if (!walk.descending) {
        walk.kernels->sum_sources(block, entries, walk.data.data(), walk.coefficients.data(), sources, false,
                                  destination);
        for (const Walk::Piece& piece : walk.pieces)
            if (piece.shape->photons > 0)
                piece.shape->apply(*walk.kernels, block + (piece.child - child), walk.parent + piece.parent,
                                   walk.column, false);
    } else {
        std::fill(block, block + entries, Complex(0.0, 0.0));
        for (const Walk::Piece& piece : walk.pieces)
            if (piece.shape->photons > 0)
                piece.shape->apply(*walk.kernels, block + (piece.child - child), walk.parent + piece.parent,
                                   walk.column, true);
        if (sources > 0)
            walk.kernels->sum_sources(block, entries, walk.data.data(), walk.coefficients.data(), sources, true,
                                      destination);
    }
    if (walk.scale)
        _scale(walk, child);
    else
        std::copy(block, block + entries, walk.layer + child);
}

// Writes the block's entries to the layer multiplied by the square roots of their states' products of
// factorials (the pieces' earlier modes times each distinct value of their own): one pass for the scaling and
// the copy.
void SLOSLayerStepper::_scale(Walk& walk, std::size_t child) const {
    const Complex* block = walk.block.data();
    for (const Walk::Piece& piece : walk.pieces) {
        const Shape& shape = *piece.shape;
        if (walk.scales.size() < shape.factorials.size()) walk.scales.resize(shape.factorials.size());
        double* scales = walk.scales.data();
        for (std::size_t c = 0; c < shape.factorials.size(); ++c)
            scales[c] = std::sqrt(piece.factorial * shape.factorials[c]);
        const Complex* values = block + (piece.child - child);
        Complex* out = walk.layer + piece.child;
        const std::uint16_t* index = shape.factorial_index.data();
        for (std::size_t i = 0; i < shape.factorial_index.size(); ++i) out[i] = values[i] * scales[index[i]];
    }
}

}  // namespace Backend
