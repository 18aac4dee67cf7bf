// The memory floor of the SLOS layer step beside the back-ends. The floor is a streaming kernel that reads
// the parent layer's amplitudes once and writes the child layer's once (child i takes coefficient x parent
// i P / C), on buffers touched before, sized as the last layers of (m, n). Each iteration runs the floor and
// then the measured code, so their ratio comes from the same moment of a shared machine. Counters, in
// milliseconds: floor, step (the last layer step of the layer stepper, as SLOS_V2 and SLOS_V3 run it) or
// backend (a whole amplitude computation), and their ratio to the floor. The back-ends that keep their
// compiled data run one untimed computation first: the timed calls then hold only what every later call
// does (not the first call's pages of a fresh amplitude buffer, block tables and allocator work).
// (24, 10) runs only with LUMENWARP_BENCH_LARGE=1 (about 3.5 GB for the step, 4 GB for a back-end).
//
// The same steps on layers that never reach main memory give the other bound, the time of the arithmetic and
// its addressing: their address ranges have full size, but every 1 MB of them maps to the same 1 MB of memory,
// which stays in the second-level cache (the values are meaningless; the work, the order of additions, the
// branches and the translation of every 4 KB page are the real step's). arithmetic_ms is the last step alone or
// all n steps of a computation from the vacuum, beside the floor measured in the same iteration.

#include <benchmark/benchmark.h>

#include <chrono>
#include <complex>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "backend/clifford_test_support.hpp"
#include "backend/slos_layer_stepper.hpp"
#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"

namespace {

using Complex = std::complex<double>;
using Clock = std::chrono::steady_clock;

FockState first_modes_input(int m, int n) {
    std::vector<int> counts(static_cast<std::size_t>(m), 0);
    for (int mode = 0; mode < n; ++mode) counts[static_cast<std::size_t>(mode)] = 1;
    return FockState(counts);
}

/// Reads `parent` once and writes `child` once, in order: child[i] = u x parent[i P / C].
void memory_floor(const std::vector<Complex>& parent, std::vector<Complex>& child, Complex u) {
    const std::size_t parents = parent.size(), children = child.size();
    const auto step = static_cast<std::uint64_t>((static_cast<unsigned __int128>(parents) << 32) / children);
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < children; ++i, position += step) child[i] = u * parent[position >> 32];
    benchmark::DoNotOptimize(child.data());
}

/// The floor's layers of (m, n): parent = layer n - 1 and the floor's child layer n, both written once
/// before timing, and a matrix column.
struct Layers {
    Backend::SLOSLayerStepper stepper;
    std::vector<Complex> parent, floor_child, column;

    Layers(int m, int n) : stepper(m, n) {
        std::mt19937 generator(3);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        parent.resize(stepper.layer_size(n - 1));
        for (Complex& value : parent) value = {uniform(generator), uniform(generator)};
        floor_child.assign(stepper.layer_size(n), Complex());
        column.resize(static_cast<std::size_t>(m));
        for (Complex& value : column) value = {uniform(generator), uniform(generator)};
    }
    double floor_seconds() {
        const auto start = Clock::now();
        memory_floor(parent, floor_child, column[0]);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

bool large_allowed(benchmark::State& state) {
    const char* large = std::getenv("LUMENWARP_BENCH_LARGE");
    if (state.range(0) < 24 || (large && std::string(large) == "1")) return true;
    state.SkipWithError("set LUMENWARP_BENCH_LARGE=1 for (24, 10)");
    return false;
}

void report(benchmark::State& state, double floor, double measured, const char* name) {
    const double runs = static_cast<double>(state.iterations());
    state.counters["floor_ms"] = 1e3 * floor / runs;
    state.counters[name] = 1e3 * measured / runs;
    state.counters["ratio"] = measured / floor;
}

/// range(2): 0 ascending (backward), 1 descending (forward) order of the additions.
void BM_LastLayerStep(benchmark::State& state) {
    if (!large_allowed(state)) return;
    const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    Layers layers(m, n);
    std::vector<Complex> child(layers.stepper.layer_size(n), Complex());  // the step's own child layer
    double floor = 0.0, step = 0.0;
    for (auto _ : state) {
        floor += layers.floor_seconds();
        const auto start = Clock::now();
        layers.stepper.step(n - 1, layers.column.data(), layers.parent.data(), child.data(), state.range(2) != 0, true);
        benchmark::DoNotOptimize(child.data());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        step += seconds;
        state.SetIterationTime(seconds);
    }
    report(state, floor, step, "step_ms");
}

/// range(2): 0 SLOS_V2 backward, 1 SLOS_V2 forward, 2 SLOS_V3 with its tables kept (a new unitary each
/// time), 3 SLOS_V3 from scratch (a new back-end each time). SLOS_V3 keeps its default order, forward:
/// variants 2 and 3 add in the order of variant 1.
void BM_BackendAgainstFloor(benchmark::State& state) {
    if (!large_allowed(state)) return;
    const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    const int variant = static_cast<int>(state.range(2));
    const Matrix u = clifford_test::random_unitary(m, 17);
    const FockState input = first_modes_input(m, n);
    Layers layers(m, n);
    Backend::SLOS_V2 v2;
    v2.backward = variant == 0;
    auto kept = std::make_unique<Backend::SLOS_V3>();
    kept->setInputState(input);
    kept->setUnitary(u);
    // The untimed first computation: it compiles the tables (SLOS_V3) or the space and its block tables
    // (SLOS_V2) and faults in the amplitude buffer. Not getFockSpace: its millions of output states, each
    // code of more than 8 photons on the heap, would be freed only to be merged again by the allocator
    // inside the first timed call.
    if (variant <= 1) {
        v2.setUnitary(u);
        v2.setInputState(input);
        benchmark::DoNotOptimize(v2.getAmplitudes().data());
    } else if (variant == 2) {
        benchmark::DoNotOptimize(kept->getAmplitudes().data());
    }
    double floor = 0.0, backend = 0.0;
    for (auto _ : state) {
        floor += layers.floor_seconds();
        const auto start = Clock::now();
        if (variant <= 1) {
            v2.setUnitary(u);
            v2.setInputState(input);
            benchmark::DoNotOptimize(v2.getAmplitudes().data());
        } else {
            if (variant == 3) kept = std::make_unique<Backend::SLOS_V3>();
            kept->setInputState(input);
            kept->setUnitary(u);
            benchmark::DoNotOptimize(kept->getAmplitudes().data());
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        backend += seconds;
        state.SetIterationTime(seconds);
    }
    report(state, floor, backend, "backend_ms");
    static const char* const names[] = {"SLOS_V2 backward", "SLOS_V2 forward", "SLOS_V3 tables kept, forward",
                                        "SLOS_V3 from scratch, forward"};
    state.SetLabel(names[variant]);
}

/// An address range of at least `bytes` whose every `window` bytes map to the same `window` bytes of memory
/// (one memory file mapped again and again over a reserved range): reads and writes at any offset stay in the
/// cache. Linux only; valid() is false where the kernel refuses a step.
class CacheResidentRange {
public:
    static constexpr std::size_t kWindow = std::size_t(1) << 20;

    explicit CacheResidentRange(std::size_t bytes) : size_((bytes + kWindow - 1) / kWindow * kWindow) {
        file_ = memfd_create("lumenwarp-floor-bench", 0);
        if (file_ < 0 || ftruncate(file_, static_cast<off_t>(kWindow)) != 0) return;
        void* reserved = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED) return;
        base_ = static_cast<char*>(reserved);
        for (std::size_t offset = 0; offset < size_; offset += kWindow)
            if (mmap(base_ + offset, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, file_,
                     0) == MAP_FAILED)
                return;
        valid_ = true;
    }
    CacheResidentRange(const CacheResidentRange&) = delete;
    CacheResidentRange& operator=(const CacheResidentRange&) = delete;
    ~CacheResidentRange() {
        if (base_) munmap(base_, size_);
        if (file_ >= 0) close(file_);
    }

    bool valid() const noexcept { return valid_; }
    Complex* data() const noexcept { return reinterpret_cast<Complex*>(base_); }
    /// Finite values in the one window, so that no step meets infinities, NaN or subnormal numbers.
    void refill() const {
        Complex* window = data();
        for (std::size_t i = 0; i < kWindow / sizeof(Complex); ++i)
            window[i] = {0.5 + 1e-3 * static_cast<double>(i % 97), -0.25 + 1e-3 * static_cast<double>(i % 89)};
    }

private:
    std::size_t size_;
    int file_ = -1;
    char* base_ = nullptr;
    bool valid_ = false;
};

/// Subnormal numbers flushed to zero while it lives (x86-64): the meaningless values of a CacheResidentRange
/// must not cost the microcode assists that real amplitudes never meet.
class FlushSubnormals {
public:
#if defined(__x86_64__)
    FlushSubnormals() : control_(_mm_getcsr()) { _mm_setcsr(control_ | 0x8040); }  // flush to zero, denormals zero
    ~FlushSubnormals() { _mm_setcsr(control_); }

private:
    unsigned control_;
#endif
};

/// range(2): 0 the last step alone, 1 all n steps (layers 0 to n in one range, as the back-ends keep them,
/// the last step scaled). Both in ascending order of additions (SLOS_V2 backward).
void BM_StepsInCache(benchmark::State& state) {
    if (!large_allowed(state)) return;
    const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    const bool all_steps = state.range(2) != 0;
    Layers layers(m, n);
    std::vector<Complex> columns;
    for (int k = 0; k < n; ++k) columns.insert(columns.end(), layers.column.begin(), layers.column.end());
    const std::size_t entries = layers.stepper.layer_size(n) + (all_steps ? 0 : layers.stepper.layer_size(n - 1));
    const CacheResidentRange range(entries * sizeof(Complex));
    if (!range.valid()) {
        state.SkipWithError("cannot map one memory window over a large range");
        return;
    }
    const FlushSubnormals flush;
    Complex* const end = range.data() + layers.stepper.layer_size(n);
    double floor = 0.0, arithmetic = 0.0;
    for (auto _ : state) {
        floor += layers.floor_seconds();
        range.refill();
        const auto start = Clock::now();
        if (all_steps) {
            for (int k = 0; k < n; ++k)
                layers.stepper.step(k, columns.data() + static_cast<std::ptrdiff_t>(k) * m,
                                    end - layers.stepper.layer_size(k), end - layers.stepper.layer_size(k + 1), false,
                                    k == n - 1);
        } else {
            layers.stepper.step(n - 1, layers.column.data(), end, range.data(), false, true);
        }
        benchmark::DoNotOptimize(range.data());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        arithmetic += seconds;
        state.SetIterationTime(seconds);
    }
    report(state, floor, arithmetic, "arithmetic_ms");
    state.SetLabel(all_steps ? "all steps, in cache" : "last step, in cache");
}

}  // namespace

BENCHMARK(BM_LastLayerStep)
    ->ArgsProduct({{16}, {8}, {0, 1}})
    ->ArgsProduct({{20}, {10}, {0, 1}})
    ->ArgsProduct({{24}, {10}, {0, 1}})
    ->ArgNames({"m", "n", "forward"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackendAgainstFloor)
    ->ArgsProduct({{16}, {8}, {0, 1, 2, 3}})
    ->ArgsProduct({{20}, {10}, {0, 1, 2, 3}})
    ->ArgsProduct({{24}, {10}, {0, 1, 2, 3}})
    ->ArgNames({"m", "n", "variant"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepsInCache)
    ->ArgsProduct({{16}, {8}, {0, 1}})
    ->ArgsProduct({{20}, {10}, {0, 1}})
    ->ArgsProduct({{24}, {10}, {0, 1}})
    ->ArgNames({"m", "n", "all"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
