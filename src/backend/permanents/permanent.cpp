#include "backend/permanents/permanent.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "backend/permanents/gray_walk.hpp"
#include "backend/permanents/power_of_two_scaling.hpp"
#include "backend/permanents/ring_arithmetic.hpp"
#include "runtime/config.hpp"

namespace Backend {

namespace {

// Below this order the scalar loops win over setting the lanes up.
constexpr unsigned kMinLaneOrder = 8;

// A task is started only for at least this many row updates (about a millisecond of work, against some
// 20 us to start it): smaller permanents run on fewer threads, down to the calling thread alone.
constexpr uint64_t kMinRowStepsPerTask = uint64_t(1) << 21;

// Chunks per task: the tasks claim chunks one by one, so a task whose core is busy with other work
// takes fewer of them and all tasks still finish together.
constexpr unsigned kChunksPerTask = 8;

bool lanes_fit(unsigned n, unsigned free_columns, unsigned lane_bits) {
    return n >= kMinLaneOrder && free_columns >= lane_bits + 1;
}

// How many tasks share `units` units of `unit_cost` row updates each, on at most `threads` threads.
unsigned task_count(uint64_t units, uint64_t unit_cost, unsigned threads) {
    const uint64_t worthwhile = std::max<uint64_t>(1, units * unit_cost / kMinRowStepsPerTask);
    return unsigned(std::min<uint64_t>({uint64_t(threads), worthwhile, units}));
}

// Range [first, last) of chunk `index` when `total` units are split into `chunks` near-equal chunks.
std::pair<uint64_t, uint64_t> chunk_range(uint64_t total, unsigned chunks, unsigned index) {
    const uint64_t size = total / chunks, extra = total % chunks;
    const uint64_t first = index * size + std::min<uint64_t>(index, extra);
    return {first, first + size + (index < extra ? 1 : 0)};
}

// How `units` units of work of `unit_cost` row updates each are split and where the pieces run. The chunks
// decide the result's bits (each chunk starts its walk afresh, and the chunk sums are added in chunk order)
// and follow from the work and the thread count alone; `async_tasks` and `calling_thread` only say where
// the chunks are computed.
struct Split {
    unsigned chunks;
    unsigned async_tasks;  // tasks started with std::async, each on a thread of its own
    bool calling_thread;   // whether the calling thread computes chunks too
};

Split split_work(uint64_t units, uint64_t unit_cost, unsigned threads, Launch launch) {
    const unsigned worthwhile = task_count(units, unit_cost, threads);
    const unsigned chunks =
        worthwhile == 1 ? 1u : unsigned(std::min<uint64_t>(units, uint64_t(worthwhile) * kChunksPerTask));
    switch (launch) {
        case Launch::inline_only:
            return {chunks, 0, true};
        case Launch::tasks:
            return {chunks, std::min(chunks, std::max(threads, 1u)), false};
        case Launch::automatic:
            break;
    }
    return {chunks, worthwhile - 1, true};
}

// Computes chunk(i) for i = 0 .. chunks - 1 where `split` says, each task (and the calling thread, when it
// works) claiming the next unclaimed chunk until none is left, and returns the results in chunk order, so
// sums over them depend neither on timing nor on where the chunks ran. A task whose thread cannot start leaves its
// chunks to the others and to the calling thread. Exceptions of any task reach the caller.
template <class Result, class Chunk>
std::vector<Result> run_chunks(const Split& split, const Chunk& chunk) {
    std::vector<Result> results(split.chunks);
    if (split.async_tasks == 0) {  // all on the calling thread: nothing to claim
        for (unsigned index = 0; index < split.chunks; ++index) results[index] = chunk(index);
        return results;
    }
    std::atomic<unsigned> next{0};
    const auto work = [&] {
        for (unsigned index; (index = next.fetch_add(1, std::memory_order_relaxed)) < split.chunks;)
            results[index] = chunk(index);
    };
    std::vector<Share> shares;
    shares.reserve(split.async_tasks);
    for (unsigned task = 0; task < split.async_tasks; ++task) shares.emplace_back(work);
    if (split.calling_thread) work();
    for (auto& share : shares) share.get();
    return results;
}

// Glynn on the calling thread for small orders: ctz-driven Gray code over the signs of columns 0 .. n-2.
template <class T>
T glynn_scalar(const T* a, unsigned n, size_t stride) {
    using Real = decltype(std::real(T{}));
    std::vector<T> sums(n);
    for (unsigned i = 0; i < n; ++i) {
        T sum{};
        for (unsigned j = 0; j < n; ++j) sum += a[i * stride + j];
        sums[i] = sum * Real(0.5);
    }
    auto product = [&] {
        T p = sums[0];
        for (unsigned i = 1; i < n; ++i) p = multiply(p, sums[i]);
        return p;
    };
    T total = product();
    uint64_t negative = 0;  // bit j set: column j has the sign -
    const uint64_t steps = uint64_t(1) << (n - 1);
    for (uint64_t k = 1; k < steps; ++k) {
        gray::flip_sign(sums.data(), n, a, stride, k, negative);
        if (k & 1)
            total -= product();
        else
            total += product();
    }
    return total * Real(2);
}

// Ryser over [first, last) of the Gray-code subset walk, in the arithmetic of `ring`.
template <class Ring>
typename Ring::Value ryser_chunk(const Ring& ring, const typename Ring::Value* a, uint64_t first, uint64_t last,
                                 unsigned n) {
    using Value = typename Ring::Value;
    Value sum = ring.zero();
    if (first >= last) return sum;
    std::vector<Value> sums(n, ring.zero());
    uint64_t subset = Backend::gray::gray_code(first);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j)
            if ((subset >> j) & 1) sums[i] = ring.add(sums[i], a[size_t(i) * n + j]);
    for (uint64_t k = first;;) {
        Value p = sums[0];
        for (unsigned i = 1; i < n; ++i) p = ring.mul(p, sums[i]);
        sum = ((n - std::popcount(subset)) & 1) ? ring.sub(sum, p) : ring.add(sum, p);
        if (++k == last) break;
        const unsigned column = unsigned(std::countr_zero(k));
        subset ^= uint64_t(1) << column;
        if ((subset >> column) & 1)
            for (unsigned i = 0; i < n; ++i) sums[i] = ring.add(sums[i], a[size_t(i) * n + column]);
        else
            for (unsigned i = 0; i < n; ++i) sums[i] = ring.sub(sums[i], a[size_t(i) * n + column]);
    }
    return sum;
}

// Ryser's sum over all non-empty subsets of the contiguous n x n matrix `a`, split over the threads.
template <class Ring>
typename Ring::Value ryser_parallel(const Ring& ring, const typename Ring::Value* a, unsigned n, unsigned threads,
                                    Launch launch = Launch::automatic) {
    using Value = typename Ring::Value;
    const uint64_t subsets = (uint64_t(1) << n) - 1;  // k = 1 .. 2^n - 1; the empty subset adds nothing
    const Split split = split_work(subsets, n, threads, launch);
    const auto partials = run_chunks<Value>(split, [&](unsigned index) {
        const auto [first, last] = chunk_range(subsets, split.chunks, index);
        return ryser_chunk(ring, a, first + 1, last + 1, n);
    });
    Value total = ring.zero();
    for (const Value& partial : partials) total = ring.add(total, partial);
    return total;
}

// The matrix as a contiguous row-major copy when its rows are not adjacent, else a pointer to it.
template <class T>
const T* contiguous(const MatrixView<T>& matrix, std::vector<T>& copy) {
    if (matrix.outerStride() == matrix.cols()) return matrix.data();
    copy.resize(size_t(matrix.rows()) * matrix.cols());
    for (Eigen::Index i = 0; i < matrix.rows(); ++i)
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) copy[size_t(i * matrix.cols() + j)] = matrix(i, j);
    return copy.data();
}

enum class Algorithm { glynn, ryser };

template <class T>
void check_square(const MatrixView<T>& matrix) {
    if (matrix.rows() != matrix.cols()) throw std::runtime_error("Input should have size [N,N]");
}

// Checks the shape and picks the algorithm from `ptype` and the configured thread count.
template <class T>
Algorithm choose(const MatrixView<T>& matrix, const std::string& ptype) {
    check_square(matrix);
    const auto threads = static_cast<int32_t>(config.compute_max_thread_count);
    if (ptype == "glynn" || (ptype.empty() && (threads == 1 || threads == 2))) return Algorithm::glynn;
    return Algorithm::ryser;
}

// The walks run on a copy whose rows and columns are scaled by powers of two (exact), so that a row or
// column many orders of magnitude smaller than another still counts in the row sums; the scale is undone on
// the result. Unless balancing the columns shrinks the walks' rounding bound by more than a factor 8 (see
// PowerOfTwoScaling), the columns stay as given and the value is bit for bit the walk's on the matrix as given.
// A matrix with a zero row or column, or no permutation through its nonzero entries, has permanent 0.
template <class T>
T exact_permanent(MatrixView<T> matrix, const std::string& ptype) {
    const Algorithm algorithm = choose(matrix, ptype);
    const auto compute = [&](MatrixView<T> view) {
        return algorithm == Algorithm::glynn ? permanentGlynn<T>(view)
                                             : permanentRyser<T>(view, effective_thread_count());
    };
    if (matrix.rows() == 0 || matrix.data() == nullptr) return compute(matrix);  // 1, or the null-data error
    gray::check_order(size_t(matrix.rows()));
    const PowerOfTwoScaling<T> scaled(matrix.data(), size_t(matrix.rows()), size_t(matrix.cols()),
                                      size_t(matrix.outerStride()));
    if (scaled.vanishes) return T(0);
    const Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> copy(
        scaled.entries.data(), matrix.rows(), matrix.cols());
    return scale_by_power_of_two(compute(copy), scaled.exponent());
}

// ---- integer permanents -------------------------------------------------------------------------------

using uint128 = unsigned __int128;
using int128 = __int128;

constexpr bool fits_int64(int128 value) {
    return value >= std::numeric_limits<int64_t>::min() && value <= std::numeric_limits<int64_t>::max();
}

[[noreturn]] void throw_integer_overflow() {
    throw std::overflow_error("Permanent does not fit in a signed 64-bit integer");
}

// Ryser modulo 2^64 or 2^128: exact whenever the permanent lies in the signed range of the type.
template <class U>
U wrapped_ryser(const std::vector<int64_t>& entries, unsigned n, unsigned threads) {
    std::vector<U> a(entries.size());
    for (size_t index = 0; index < entries.size(); ++index)
        a[index] = static_cast<U>(static_cast<int128>(entries[index]));
    return ryser_parallel(PlainRing<U>{}, a.data(), n, threads);
}

uint64_t ryser_modulo(const std::vector<int64_t>& entries, unsigned n, unsigned threads, uint64_t prime) {
    const ModularRing ring{prime};
    std::vector<uint64_t> a(entries.size());
    for (size_t index = 0; index < entries.size(); ++index) a[index] = ring.reduce(entries[index]);
    return ryser_parallel(ring, a.data(), n, threads);
}

// Glynn's sum over the sign vectors of `plan`, its walk split into contiguous chunks over up to `threads` tasks
// (one chunk on the calling thread when the walk is small or threads is 1); chunk sums added in chunk order.
template <class T>
T glynn_walk(const gray::WalkPlan<T>& plan, unsigned threads, Launch launch = Launch::automatic) {
    const unsigned lane_bits = plan.lane_bits;
    const uint64_t pairs = plan.pair_count();
    const Split split = split_work(pairs, 2 * uint64_t(plan.rows) << lane_bits, threads, launch);
    const auto partials = run_chunks<T>(split, [&](unsigned index) {
        const auto [first, last] = chunk_range(pairs, split.chunks, index);
        std::vector<T> lanes(size_t(1) << lane_bits);
        gray::product_walk(plan, first, last, lanes.data());
        return gray::combine_lanes(lanes.data(), lane_bits);
    });
    T total{};
    for (const T& partial : partials) total += partial;
    using Real = decltype(std::real(T{}));
    return total * Real(2);
}

}  // namespace

template <class T>
T permanentGlynn(MatrixView<T> matrix) {
    gray::check_order(size_t(matrix.rows()));
    const auto n = static_cast<unsigned>(matrix.rows());
    if (n == 0) return T(1);
    const unsigned lane_bits = gray::product_lane_bits<T>();
    if (!lanes_fit(n, n - 1, lane_bits)) return glynn_scalar(matrix.data(), n, size_t(matrix.outerStride()));
    return glynn_walk(gray::glynn_plan(matrix.data(), n, n, size_t(matrix.outerStride()), lane_bits), 1);
}

// Ryser's sum with Nijenhuis and Wilf's halving: subset S of the first n - 1 columns and the row sums
// x_i + sum_{j in S} a_ij with x_i = a_i,n-1 - (1/2) sum_j a_ij are Glynn's half row sums of the sign vector
// that is + on S and on the last column, - elsewhere. So the lane walk of Glynn's formula evaluates it in
// 2^(n-1) terms instead of Ryser's 2^n, split into chunks over the tasks.
template <class T>
T permanentRyser(MatrixView<T> matrix, unsigned threads, Launch launch) {
    if (matrix.data() == nullptr) throw std::invalid_argument("A is null");
    gray::check_order(size_t(matrix.rows()));
    const auto n = static_cast<unsigned>(matrix.rows());
    if (n == 0) return T(1);
    threads = std::max(threads, 1u);
    const unsigned lane_bits = gray::product_lane_bits<T>();
    if (!lanes_fit(n, n - 1, lane_bits)) {
        // Below the lanes' order: the same halved sum with Glynn's scalar walk, half the terms of the plain subset
        // sum, on the calling thread (work this small makes a single chunk at every thread count).
        if (n < kMinLaneOrder) return glynn_scalar(matrix.data(), n, size_t(matrix.outerStride()));
        std::vector<T> copy;
        return ryser_parallel(PlainRing<T>{}, contiguous(matrix, copy), n, threads, launch);
    }
    return glynn_walk(gray::glynn_plan(matrix.data(), n, n, size_t(matrix.outerStride()), lane_bits), threads, launch);
}

template <class T>
T permanentRyserChunk(const T* matrix, uint64_t first, uint64_t last, uint32_t n) {
    return ryser_chunk(PlainRing<T>{}, matrix, first, last, n);
}

double permanent_fl(MatrixView<double> matrix, const std::string& ptype) { return exact_permanent(matrix, ptype); }

std::complex<double> permanent_cx(MatrixView<std::complex<double>> matrix, const std::string& ptype) {
    return exact_permanent(matrix, ptype);
}

long long permanent_in(MatrixView<int64_t> matrix, const std::string& ptype) {
    // There is no integer Glynn: the default is Ryser whatever the thread count, and only "glynn" is refused.
    check_square(matrix);
    if (ptype == "glynn") throw std::invalid_argument("Cannot use Glynn for int");
    const unsigned threads = effective_thread_count();
    if (matrix.data() == nullptr) throw std::invalid_argument("A is null");
    gray::check_order(size_t(matrix.rows()));
    const auto n = static_cast<unsigned>(matrix.rows());
    if (n == 0) return 1;

    std::vector<int64_t> entries(size_t(n) * n);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j) entries[size_t(i) * n + j] = matrix(i, j);

    // |per(A)| <= bound = prod_i sum_j |a_ij|: the wrapped result is exact while the bound fits the type.
    const AbsoluteBound bound(entries, n);
    if (bound.below_power_of_two(63)) return static_cast<int64_t>(wrapped_ryser<uint64_t>(entries, n, threads));

    const auto value = static_cast<int128>(wrapped_ryser<uint128>(entries, n, threads));
    if (!fits_int64(value)) throw_integer_overflow();  // per(A) = value mod 2^128, so it lies outside too
    if (bound.below_power_of_two(127)) return static_cast<int64_t>(value);

    // per(A) - value is a multiple of 2^128 no larger than 2 * bound: it is 0 when it is also a multiple
    // of primes whose product with 2^128 exceeds 2 * bound.
    double covered_bits = 128;
    for (uint64_t prime = previous_prime(uint64_t(1) << 62); covered_bits <= bound.log2_upper() + 1;
         prime = previous_prime(prime)) {
        if (ryser_modulo(entries, n, threads, prime) != ModularRing{prime}.reduce(static_cast<int64_t>(value)))
            throw_integer_overflow();
        covered_bits += 61;  // every prime used lies above 2^61
    }
    return static_cast<int64_t>(value);
}

template double permanentGlynn<double>(MatrixView<double>);
template std::complex<double> permanentGlynn<std::complex<double>>(MatrixView<std::complex<double>>);
template double permanentRyser<double>(MatrixView<double>, unsigned, Launch);
template std::complex<double> permanentRyser<std::complex<double>>(MatrixView<std::complex<double>>, unsigned, Launch);
template uint64_t permanentRyserChunk<uint64_t>(const uint64_t*, uint64_t, uint64_t, uint32_t);
template double permanentRyserChunk<double>(const double*, uint64_t, uint64_t, uint32_t);
template std::complex<double> permanentRyserChunk<std::complex<double>>(const std::complex<double>*, uint64_t,
                                                                          uint64_t, uint32_t);

}  // namespace Backend
