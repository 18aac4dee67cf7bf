#include "backend/slap.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "backend/slap_kernels.hpp"
#include "backend/slap_walkers.hpp"
#include "backend/slos_common.hpp"
#include "backend/steiner.hpp"
#include "backend/unitary_check.hpp"
#include "runtime/memory_budget.hpp"
#include "spaces/fs_array.hpp"
#include "states/math_utils.hpp"

namespace Backend {

using Complex = std::complex<double>;

Matrix repeatColumns(const Matrix& u, const FockState& input) {
    const Eigen::Index modes = u.cols();
    Matrix repeated = Matrix::Zero(modes, input.n());
    Eigen::Index column = 0;
    for (int mode = 0; mode < modes; ++mode)
        for (int copies = input[mode]; copies > 0; --copies) repeated.col(column++) = u.col(mode).head(modes);
    return repeated;
}

struct SLAP::SavedSettings final : IProbBackend::Settings {
    Matrix unitary;
    FockState input_state;
    std::optional<FsMask> mask;
    std::vector<FeedForwardEntry> feed_forward;
    int m;
    int n;
};

void SLAP::setUnitary(Matrix u) {
    // The walks read rows 0 .. m - 1 of the matrix, m its column count: a tall matrix with orthonormal
    // columns passes the unitarity test, yet its other rows are output modes that would be left out.
    if (u.rows() != u.cols()) throw std::runtime_error("Matrix is not unitary");
    checkUnitary(u);
    unitary = std::move(u);
    m = static_cast<int>(unitary.cols());
    computed = false;
    _settingsChanged();
}

void SLAP::setInputState(const FockState& state) {
    if (state != input_state) {
        input_state = state;
        n = input_state.n();
        computed = false;
    }
    _settingsChanged();
}

void SLAP::setMask(std::optional<FsMask> new_mask) {
    if (new_mask.has_value() != mask.has_value() || (mask && !(*new_mask == *mask))) {
        mask = std::move(new_mask);
        computed = false;
    }
    _settingsChanged();
}

std::vector<FockState> SLAP::getFockSpace() {
    requireFits(Result::States, 0.0);
    return _states();
}

std::vector<FockState> SLAP::_states() const {
    std::vector<FockState> states;
    if (mask && n > 0 && m > 0) {
        // The filtered walk lists the states of FsArray(m, n, mask) in the same order, without testing the
        // states of the subtrees it prunes: a tight mask costs its accepted states, not the whole space.
        SLAPWalkerFiltered walker(m, n, mask);
        for (; !walker.complete(); walker.computeNextNode())
            if (walker.isOnLeaf()) states.emplace_back(walker.getState());
        return states;
    }
    const FsArray outputs(m, n, mask);
    states.reserve(outputs.count());
    for (unsigned long long index = 0; index < outputs.count(); ++index) {
        const FockState& borrowed = outputs[index];
        states.push_back(borrowed);  // a copy owns its photon code
    }
    return states;
}

const std::vector<Complex>& SLAP::getAmplitudes() {
    if (!computed) compute();
    return amplitudes;
}

std::vector<double> SLAP::computeProbabilities() {
    requireFits(Result::Probabilities, 0.0);
    if (!computed) _compute();
    return squared_magnitudes(amplitudes);
}

FockSpaceFunction SLAP::computeProbabilityDistribution() {
    requireFits(Result::Distribution, 0.0);
    if (!computed) _compute();
    if (!mask || n == 0 || m == 0) return FockSpaceFunction(FsArray(m, n, mask), squared_magnitudes(amplitudes), -1.0);
    const std::vector<FockState> states = _states();
    const std::vector<double> probabilities = squared_magnitudes(amplitudes);
    FockSpaceFunction::Map weights;
    weights.reserve(states.size());
    for (std::size_t i = 0; i < states.size(); ++i)
        if (!std::isnan(probabilities[i])) weights.emplace(states[i], probabilities[i]);  // as the array form keeps
    return FockSpaceFunction(std::move(weights), true);
}

void SLAP::setSteiner(bool value) { steiner = value; }

void SLAP::addFfMap(const ConfiguratorMap& configurator) {
    if (m == 0) throw std::runtime_error("The main unitary must be set before setting feed-forward");
    FeedForwardEntry entry = configurator;
    checkFeedForwardEntry(entry, m);
    feed_forward.push_back(std::move(entry));
    computed = false;
    _settingsChanged();
}

void SLAP::addFfUnitary(const std::pair<Matrix, int>& component) {
    if (m == 0) throw std::runtime_error("The main unitary must be set before setting feed-forward");
    checkUnitary(component.first);
    FeedForwardEntry entry = component;
    checkFeedForwardEntry(entry, m);
    feed_forward.push_back(std::move(entry));
    computed = false;
    _settingsChanged();
}

void SLAP::resetFfMap() {
    feed_forward.clear();
    computed = false;
    _settingsChanged();
}

std::unique_ptr<IProbBackend::Settings> SLAP::saveSettings() const {
    auto saved = std::make_unique<SavedSettings>();
    saved->unitary = unitary;
    saved->input_state = input_state;
    saved->mask = mask;
    saved->feed_forward = feed_forward;
    saved->m = m;
    saved->n = n;
    return saved;
}

void SLAP::restoreSettings(const Settings& settings) {
    SavedSettings copy = dynamic_cast<const SavedSettings&>(settings);  // a failed copy changes nothing
    unitary = std::move(copy.unitary);
    input_state = std::move(copy.input_state);
    mask = std::move(copy.mask);
    feed_forward = std::move(copy.feed_forward);
    m = copy.m;
    n = copy.n;
    computed = false;
    _settingsChanged();
}

void SLAP::compute() {
    computed = false;
    requireFits(Result::Amplitudes, 0.0);
    _compute();
}

void SLAP::_compute() {
    // The storage of the amplitudes it replaces is reused: no new pages for a result of the same size, and
    // the layer steps overwrite it without clearing it first.
    std::vector<Complex> storage;
    storage.swap(amplitudes);
    computed = false;
    amplitudes = _computeAmplitudes(std::move(storage));
    computed = true;
}

namespace {

// Whether the layer steps beat the walk on a large space: the walk costs C(n, d) d multiply-adds at each of the
// C(m + d - 1, d) nodes of degree d, the layer steps m per state of layers 0 .. n - 1 (all layers share the
// amplitudes' storage). A layer step's multiply-add is the cheaper one (at (100, 5) the walk counts 1.2x the
// multiply-adds of the layers and takes 1.7x their time), so the count decides. Only for n <= m - 1, the spaces
// this choice was measured on; small spaces (below 2^16 outputs) keep the walk, which needs no tables.
bool layersAreCheaper(int m, int n) {
    if (n < 2 || n > m - 1) return false;
    double walk = 0.0, layers = 0.0, states = 1.0, choices = 1.0;  // states of layer d - 1, C(n, d - 1)
    for (int d = 1; d <= n; ++d) {
        layers += m * states;
        states = states * (m + d - 1) / d;
        choices = choices * (n - d + 1) / d;
        walk += states * choices * d;
    }
    return states >= 65536.0 && walk > layers;
}

}  // namespace

void SLAP::_check_settings() const {
    if (input_state.m() > m) throw std::runtime_error("Matrix/input state sizes mismatch");
    // A later setUnitary may have fewer modes than the entries were checked against.
    for (const FeedForwardEntry& entry : feed_forward) checkFeedForwardEntry(entry, m);
}

SLAP::RequestBytes SLAP::_request_bytes(Result result, double caller_bytes_per_output, double outputs,
                                        bool computation) const {
    constexpr double amplitude = sizeof(Complex);
    const double held = static_cast<double>(amplitudes.capacity());
    const double codes = outputs * n;  // an FsArray of the outputs
    RequestBytes bytes;
    if (computation) {
        // The amplitudes' storage: grown by appending under a mask, taken at its size otherwise; the walks'
        // coefficients, one per subset of the input photons; the outputs that the layer steps list beyond the
        // photons whose scaling they do themselves.
        if (mask) {
            double capacity = held;
            bytes.computation = appended_bytes(held, outputs, amplitude, &capacity);
            bytes.kept = capacity > held ? capacity * amplitude : 0.0;
        } else {
            bytes.kept = held < outputs ? outputs * amplitude : 0.0;
            bytes.computation = bytes.kept;
        }
        if (!_steps_layers())
            bytes.computation += std::ldexp(amplitude, n);
        else if (n > SLOSLayerStepper::kMaxScaledPhotons)
            bytes.computation += codes;
    }
    const double per_output = result_bytes_per_output(result, n) + caller_bytes_per_output;
    bytes.result = per_output * outputs;
    if (result == Result::Distribution) bytes.result += outputs * sizeof(double);  // the probabilities it pairs
    if (mask && (result == Result::States || result == Result::Distribution)) {
        // The states of the filtered walk, appended: for a distribution, a list beside its entries; for the
        // states, the list itself, whose growth peaks above what it keeps.
        double capacity = 0;
        const double growth = appended_bytes(0, outputs, sizeof(FockState), &capacity);
        const double code = result_bytes_per_output(Result::States, n) - sizeof(FockState);
        const double kept = capacity * sizeof(FockState) + outputs * code;
        bytes.result = result == Result::States
                           ? std::max(growth + outputs * code, kept) + caller_bytes_per_output * outputs
                           : bytes.result + kept;
    } else if (result == Result::States) {
        bytes.result += codes;  // the states are copied out of an FsArray's codes (a distribution walks it)
    }
    return bytes;
}

double SLAP::_count_accepted(double stop) const {
    if (accepted_count && accepted_count->first == settingsVersion()) return accepted_count->second;
    double count = 0;
    SLAPWalkerFiltered walker(m, n, mask);
    for (; !walker.complete() && count <= stop; walker.computeNextNode())
        if (walker.isOnLeaf()) ++count;
    if (walker.complete()) accepted_count.emplace(settingsVersion(), count);
    return count;
}

bool SLAP::_steps_layers() const {
    return !mask && !(steiner && isSteinerCompatible(n)) && feed_forward.empty() && layersAreCheaper(m, n);
}

void SLAP::requireFits(Result result, double caller_bytes_per_output) {
    if (result != Result::States) _check_settings();
    if (n == 0 || m == 0) return;  // one output at most
    const bool computation = !computed && result != Result::States;
    const double space = MathUtils::state_count(m, n);
    // Refused by their own checks at once: more photons than the walks' coefficients take, more outputs than 64
    // bits count.
    if ((computation && !_steps_layers() && n > max_subset_photons) || !(space < 0x1p64)) return;
    double outputs = space;
    RequestBytes bytes = _request_bytes(result, caller_bytes_per_output, outputs, computation);
    bool counted = !mask;
    if (mask && bytes.peak() > Memory::kUncheckedBytes) {
        // The whole space does not bound a mask tightly: count what it accepts, up to the first count that cannot
        // be held (the bytes grow with the count), as the memory check judges it: a count that stops there is
        // refused by the check, whatever the room, even one below the size that the check lets pass unasked.
        const double room = Memory::available();
        if (!Memory::fits(bytes.peak(), room)) {
            double low = 0, high = outputs;  // the largest count that fits lies in [low, high)
            while (high - low > 1) {
                const double middle = std::floor((low + high) / 2);
                const bool fits =
                    Memory::fits(_request_bytes(result, caller_bytes_per_output, middle, computation).peak(), room);
                (fits ? low : high) = middle;
            }
            outputs = _count_accepted(low);
            counted = outputs <= low || (accepted_count && accepted_count->first == settingsVersion());
            bytes = _request_bytes(result, caller_bytes_per_output, outputs, computation);
        }
    }
    // A count cut short names the whole space, of which the mask keeps more than the bytes count: they are a
    // lower bound.
    const double named = counted ? outputs : space;
    const auto figure = counted ? Memory::Figure::Estimate : Memory::Figure::LowerBound;
    if (computation) require_computation_fits("SLAP", "amplitudes", n, m, named, bytes.computation, figure);
    if (bytes.result > 0) require_result_fits("SLAP", result, n, m, named, bytes.kept + bytes.result, figure);
}

std::vector<Complex> SLAP::_computeAmplitudes(std::vector<Complex> storage) const {
    _check_settings();
    if (n == 0) {
        // The vacuum, when the mask accepts it: the output space of getFockSpace.
        if (FsArray(m, 0, mask).count() == 0) return {};
        return {Complex(1.0, 0.0)};
    }
    const bool unrolled = n <= 4;
    if (mask)
        return unrolled ? computeWithWalker<SLAPWalkerFiltered, SlapKernelUpdate>(std::move(storage))
                        : computeWithWalker<SLAPWalkerFiltered, SlapGenericUpdate>(std::move(storage));
    if (steiner && isSteinerCompatible(n) && feed_forward.empty())
        return unrolled ? computeWithWalker<SLAPSteinerWalker, SlapKernelUpdate>(std::move(storage))
                        : computeWithWalker<SLAPSteinerWalker, SlapGenericUpdate>(std::move(storage));
    if (_steps_layers()) return _computeLayers(std::move(storage));
    return unrolled ? computeWithWalker<SLAPWalkerNaive, SlapKernelUpdate>(std::move(storage))
                    : computeWithWalker<SLAPWalkerNaive, SlapGenericUpdate>(std::move(storage));
}

// The layer steps of SLOS_V3 over the dense layers of m modes (the amplitudes in natural order, as the walk
// lists them), in the order of additions of its forward tables: photon k adds column i_k of the unitary.
std::vector<Complex> SLAP::_computeLayers(std::vector<Complex> storage) const {
    if (!stepper || stepper->m() != m || stepper->n() != n) stepper = std::make_unique<SLOSLayerStepper>(m, n);
    if (!stepDenseLayers(*stepper, unitary, input_state, false, storage)) {
        const FsArray outputs(m, n);
        for (std::size_t i = 0; i < storage.size(); ++i) storage[i] *= std::sqrt(outputs[i].prodnfact());
    }
    return storage;
}

template <typename Walker, typename Update>
std::vector<Complex> SLAP::computeWithWalker(std::vector<Complex> result) const {
    Update update(input_state);
    UnitaryProvider provider(repeatColumns(unitary, input_state), feed_forward);
    Walker walker(m, n, mask);
    // The plain and filtered walks hand out consecutive indices (the filtered walk over the accepted leaves
    // only): their results are appended, which writes each once and never sizes the vector of a tight mask for
    // the whole space. The Steiner walk fills indices out of order.
    constexpr bool appends = !std::is_same_v<Walker, SLAPSteinerWalker>;
    const std::size_t outputs = MathUtils::comb(static_cast<unsigned>(n + m - 1), static_cast<unsigned>(n));
    result.clear();
    if constexpr (appends) {
        if (!std::is_same_v<Walker, SLAPWalkerFiltered>) result.reserve(outputs);
    } else {
        result.assign(outputs, Complex());
    }
    std::vector<Complex> leaf_run(static_cast<std::size_t>(m));
    // The plain walk's leaves below a node of n - 1 photons are consecutive, one per mode from the node's own
    // on: without configurators (whose matrices may change from leaf to leaf) they are filled in one pass.
    constexpr bool plain = std::is_same_v<Walker, SLAPWalkerNaive>;
    bool leaf_runs = plain;
    for (const FeedForwardEntry& entry : feed_forward)
        leaf_runs = leaf_runs && !std::holds_alternative<ConfiguratorMap>(entry);
    const std::vector<Complex>& c = update.coefficients();
    if (leaf_runs) update.prepareLeaves(provider.current());
    while (!walker.complete()) {
        provider.update_unitary(walker.getState(), walker.getMode());
        const int mode = walker.getMode();
        const int degree = walker.getDegree();
        update(provider.current(), mode, n - degree, walker.getState()[static_cast<std::size_t>(mode)]);
        if constexpr (plain) {
            if (leaf_runs && degree == n - 1) {
                walker.skipLeaves();
                update.leaves(provider.current(), mode, walker.getState(), leaf_run.data());
                result.insert(result.end(), leaf_run.begin(), leaf_run.begin() + (m - mode));
                walker.computeNextNode();
                continue;
            }
        }
        if (walker.isOnLeaf()) {
            if constexpr (appends) {
                walker.getResultIndex();
                result.push_back(c[0]);
            } else {
                result[static_cast<std::size_t>(walker.getResultIndex())] = c[0];
            }
        }
        walker.computeNextNode();
    }
    result.resize(static_cast<std::size_t>(walker.getFinalSize()));
    return result;
}

}  // namespace Backend
