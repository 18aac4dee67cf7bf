#include "backend/slap_sampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <stdexcept>

#include "backend/slap.hpp"
#include "backend/slap_kernels.hpp"
#include "backend/slos_common.hpp"
#include "backend/steiner.hpp"
#include "backend/unitary_check.hpp"
#include "runtime/rng.hpp"
#include "spaces/state_vector.hpp"
#include "states/math_utils.hpp"

namespace Backend {

using Complex = std::complex<double>;

WalkerSampler::WalkerSampler(int m, int n, const std::vector<int>& counts)
    : m(m), n(n), path(static_cast<std::size_t>(n), 0), state(static_cast<std::size_t>(m), 0), counts(counts) {
    state[0] = 1;
}

void WalkerSampler::computeNextNode() noexcept {
    while (true) {
        if (mode < m && degree != n - 1 && (degree <= 0 || _samplesHere() != 0)) {
            path[static_cast<std::size_t>(degree)] = mode;
            ++degree;
            ++state[static_cast<std::size_t>(mode)];
            mode = 0;
            return;
        }
        if (degree == 0) return;
        const int last = path[static_cast<std::size_t>(degree - 1)];
        mode = last + 1;
        --state[static_cast<std::size_t>(last)];
        --degree;
    }
}

void SLAPSampler::setUnitary(Matrix u) {
    // As in SLAP: a tall matrix with orthonormal columns passes the test, but only its first m rows would be read.
    if (u.rows() != u.cols()) throw std::runtime_error("Matrix is not unitary");
    checkUnitary(u);
    unitary = std::move(u);
    m = static_cast<int>(unitary.cols());
}

void SLAPSampler::setInputState(FockState input) {
    input_state = std::move(input);
    n = input_state.n();
}

const std::vector<int>& SLAPSampler::generateSamples(const FockState& input, int count,
                                                     const std::function<double(double)>& caller_bytes) {
    if (count < 0) throw std::invalid_argument("Number of samples must be non-negative");
    if (input.m() > m) throw std::runtime_error("Matrix/input state sizes mismatch");
    input_state = input;
    n = input_state.n();
    sample_count = count;
    results.clear();
    if (n == 0) {  // the vacuum is the only output
        results.assign(1, count);
        return results;
    }
    const Matrix r = repeatColumns(unitary, input_state);
    const double outputs = MathUtils::state_count(m, n);
    // More photons than the coefficients take and more outputs than 64 bits count are refused by their own checks.
    if (n <= max_subset_photons && outputs < 0x1p64) {
        // The counts (taken anew when the held ones are too few), the pending samples of every mode and subset,
        // the coefficients, and what the caller adds.
        const double subsets = std::ldexp(1.0, n);
        const double pending = static_cast<double>(m) * subsets;
        const auto taken = [](const std::vector<int>& held, double count) {
            return static_cast<double>(held.capacity()) < count ? count * sizeof(int) : 0.0;
        };
        const double bytes = taken(results, outputs) + taken(pending_counts, pending) + subsets * sizeof(Complex) +
                             (caller_bytes ? caller_bytes(outputs) : 0.0);
        require_computation_fits("SLAPSampler", "counts", n, m, outputs, bytes);
    }
    if (n <= 4)
        _sample<SlapKernelUpdate>(r);
    else
        _sample<SlapGenericUpdate>(r);
    return results;
}

template <typename Update>
void SLAPSampler::_sample(const Matrix& r) {
    Update update(input_state);  // refuses more than 30 photons before anything large is allocated
    std::vector<Complex>& coefficients = update.coefficients();
    results.assign(MathUtils::comb(static_cast<unsigned>(m + n - 1), static_cast<unsigned>(n)), 0);
    const std::vector<long long> combinations = prepareCombinations(m, n);
    const std::size_t subsets = std::size_t{1} << n;
    pending_counts.assign(static_cast<std::size_t>(m) * subsets, 0);
    pending_counts[subsets - 1] = sample_count;  // everything waits at the root, no photon assigned
    walker_counts.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(m), 0);
    weights.assign(static_cast<std::size_t>(m), 0.0);
    dispatchSamples(n, 0, coefficients, r);
    if (n == 1) {  // the root's children are the outputs
        for (int i = 0; i < m; ++i) {
            results[static_cast<std::size_t>(i)] = pending_counts[static_cast<std::size_t>(i) * subsets];
            pending_counts[static_cast<std::size_t>(i) * subsets] = 0;
        }
        return;
    }
    WalkerSampler walker(m, n, walker_counts);
    std::vector<int> output(static_cast<std::size_t>(m));
    while (!walker.complete()) {
        if (!walker.flag()) {
            const int degree = walker.getDegree();
            const int mode = walker.getMode();
            update(r, mode, n - degree, walker.getState()[static_cast<std::size_t>(mode)]);
            dispatchSamples(n - degree, mode, coefficients, r);
        }
        if (walker.isOnLeaf()) {
            output = walker.getState();
            for (int i = 0; i < m; ++i) {
                int& arrived = pending_counts[static_cast<std::size_t>(i) * subsets];
                if (arrived == 0) continue;
                ++output[static_cast<std::size_t>(i)];
                results[static_cast<std::size_t>(getIndexFromFockState(output, n, combinations))] += arrived;
                --output[static_cast<std::size_t>(i)];
                arrived = 0;
            }
        }
        walker.computeNextNode();
    }
}

void splitSamplesOverModes(int samples, std::vector<double>& weights, std::vector<int>& arrivals) {
    const std::size_t modes = weights.size();
    std::fill(arrivals.begin(), arrivals.end(), 0);
    if (modes == 0 || samples <= 0) return;
    double total = 0.0;
    for (const double weight : weights) total += weight;
    if (!(total > 0.0) || !std::isfinite(total)) {
        // A node that holds samples has a positive weight in exact arithmetic; should rounding lose it, the
        // samples spread evenly rather than vanish.
        std::fill(weights.begin(), weights.end(), 1.0);
    }
    if (samples <= static_cast<int>(modes)) {
        std::discrete_distribution<int> draw(weights.begin(), weights.end());
        for (int sample = 0; sample < samples; ++sample) ++arrivals[static_cast<std::size_t>(draw(RNG::rng))];
        return;
    }
    // Mode i takes a binomial share with probability w_i / (w_i + ... + w_last). The tail sums are added
    // from the last mode up, so a mode followed by zero weights takes everything left (probability exactly
    // 1) and no sample reaches a mode of zero weight through rounding.
    double tail = 0.0;
    for (std::size_t i = modes; i-- > 0;) {  // the weights become these conditional probabilities
        tail += weights[i];
        weights[i] = weights[i] > 0.0 ? std::clamp(weights[i] / tail, 0.0, 1.0) : 0.0;
    }
    for (std::size_t i = 0; i + 1 < modes && samples > 0; ++i) {
        const int arrived = std::binomial_distribution<int>(samples, weights[i])(RNG::rng);
        arrivals[i] = arrived;
        samples -= arrived;
    }
    arrivals[modes - 1] += samples;
}

void SLAPSampler::dispatchSamples(int k, int mode, std::vector<Complex>& coefficients, const Matrix& r) {
    const int full = (1 << n) - 1;
    const std::size_t subsets = std::size_t{1} << n;
    const int level_row = n - k;
    int* reached = walker_counts.data() + static_cast<std::ptrdiff_t>(level_row) * m;
    std::fill_n(reached, m, 0);
    arrivals.resize(static_cast<std::size_t>(m));
    Complex* c = coefficients.data();
    for (int subset = (1 << k) - 1; subset >= 0 && subset <= full;) {
        int& waiting = pending_counts[static_cast<std::size_t>(mode) * subsets + static_cast<std::size_t>(subset)];
        int samples = waiting;
        waiting = 0;
        // Uniform split among the photons of the subset, photon by photon: each takes a binomial share with
        // probability 1 / (photons not yet served), the last one what is left.
        int unserved = k;
        for (unsigned photons = static_cast<unsigned>(subset); photons != 0 && samples > 0; photons &= photons - 1) {
            const int photon = std::countr_zero(photons);
            int taken = samples;
            if (unserved > 1) taken = std::binomial_distribution<int>(samples, 1.0 / unserved)(RNG::rng);
            --unserved;
            samples -= taken;
            if (taken == 0) continue;
            // Weight of each output mode: |sum over photons F not in S' of r(i, F) c[S' + 2^F]|^2, the squared
            // partial permanent of the child (c[S'] serves as scratch; level k - 1 is recomputed before use).
            const int reduced = subset & ~(1 << photon);
            for (int i = 0; i < m; ++i) {
                c[reduced] = expandSubset(r.data() + static_cast<Eigen::Index>(i) * r.cols(), c, reduced, full);
                weights[static_cast<std::size_t>(i)] = squared_magnitude(c[reduced]);
            }
            splitSamplesOverModes(taken, weights, arrivals);
            for (int i = 0; i < m; ++i) {
                const int arrived = arrivals[static_cast<std::size_t>(i)];
                pending_counts[static_cast<std::size_t>(i) * subsets + static_cast<std::size_t>(reduced)] += arrived;
                reached[i] += arrived;
            }
        }
        if (subset == 0) break;
        const int t = subset | (subset - 1);
        subset = (t + 1) | (((~t & (t + 1)) - 1) >> (std::countr_zero(static_cast<unsigned>(subset)) + 1));
    }
}

}  // namespace Backend
