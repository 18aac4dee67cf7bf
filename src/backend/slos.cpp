#include "backend/slos.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "backend/slos_common.hpp"
#include "backend/slos_v3_kernels.hpp"
#include "runtime/memory_budget.hpp"
#include "spaces/state_vector.hpp"

namespace Backend {

namespace {

[[noreturn]] void throw_size_mismatch() { throw std::runtime_error("Matrix/input state sizes mismatch"); }

}  // namespace

SLOS::SLOS(const std::vector<std::complex<double>>& matrix, unsigned int modes) : unitary(matrix), m(modes) {
    if (matrix.size() != static_cast<std::size_t>(modes) * modes) throw_size_mismatch();
}

struct SLOS::SavedSettings final : IProbBackend::Settings {
    std::vector<std::complex<double>> unitary;
    unsigned int m;
    FockState input_state;
    std::optional<FsMask> mask;
};

void SLOS::_reset() {
    layers.clear();
    maps.clear();
    amplitudes.clear();
    layer_counts.assign(1, 1);
}

void SLOS::setUnitary(Matrix matrix) {
    // The successor maps index the matrix as a flat m x m array: a rectangular one would be read past its end.
    if (matrix.rows() != matrix.cols()) throw_size_mismatch();
    // The entries first: when they cannot be allocated, the back-end keeps its unitary and its mode count.
    unitary.assign(matrix.data(), matrix.data() + matrix.size());
    m = static_cast<unsigned int>(matrix.cols());
    _reset();
    _settingsChanged();
}

void SLOS::setInputState(const FockState& state) {
    input_state = state;
    _reset();
    _settingsChanged();
}

void SLOS::setMask(std::optional<FsMask> new_mask) {
    const bool changed = mask.has_value() != new_mask.has_value() || (mask && !(*mask == *new_mask));
    if (changed) _reset();
    mask = std::move(new_mask);
    _settingsChanged();
}

std::unique_ptr<IProbBackend::Settings> SLOS::saveSettings() const {
    auto saved = std::make_unique<SavedSettings>();
    saved->unitary = unitary;
    saved->m = m;
    saved->input_state = input_state;
    saved->mask = mask;
    return saved;
}

void SLOS::restoreSettings(const Settings& settings) {
    SavedSettings copy = dynamic_cast<const SavedSettings&>(settings);  // a failed copy changes nothing
    unitary = std::move(copy.unitary);
    m = copy.m;
    input_state = std::move(copy.input_state);
    mask = std::move(copy.mask);
    _reset();
    _settingsChanged();
}

void SLOS::_check_sizes() const {
    // Each input photon selects a matrix column: an input over more modes than the matrix would read past it.
    if (input_state.m() > static_cast<int>(m)) throw_size_mismatch();
}

void SLOS::compilation() { _compilation(Poll::on_this_thread()); }

void SLOS::_compilation(Poll poll) {
    const int n = input_state.n();
    if (layers.count(n) && maps.size() >= static_cast<std::size_t>(n)) return;
    // A failure part-way (an interruption included) leaves layers and maps that do not chain up: drop them all.
    try {
        _build_layers(n, poll);
    } catch (...) {
        _reset();
        throw;
    }
}

void SLOS::_build_layers(int n, Poll poll) {
    const int modes = static_cast<int>(m);
    FsArray current = layers.empty() ? FsArray(modes, 0, std::nullopt) : layers.rbegin()->second;
    const int built = static_cast<int>(maps.size());
    if (n <= built && !layers.count(n)) current = FsArray(modes, n, mask);
    if (built < n) {
        layer_counts.reserve(static_cast<std::size_t>(n) + 1);
        maps.reserve(static_cast<std::size_t>(n));
        for (int photons = built + 1; photons <= n; ++photons) {
            poll();
            const FsArray parent = current;
            current = FsArray(modes, photons, mask);
            layer_counts.push_back(current.count());
            maps.emplace_back(current, parent, false).generate(poll);
        }
    }
    layers.emplace(n, std::move(current));
}

SLOS::LayerBytes SLOS::_layer_bytes(bool bound, bool path_sums) const {
    constexpr double amplitude = sizeof(std::complex<double>);
    const int n = input_state.n();
    const int modes = static_cast<int>(m);
    const std::optional<FsMask> no_mask;
    const std::optional<FsMask>& counted = bound ? no_mask : mask;
    LayerBytes bytes;
    // The layers as _build_layers makes them: per new layer, its array and its parent's (rebuilt from a copy), its
    // map, and a masked layer's positions, beside the maps made before; the last array stays.
    const int built = static_cast<int>(maps.size());
    std::vector<double> counts(static_cast<std::size_t>(n) + 1, 0.0);
    for (int k = 0; k <= n && k < static_cast<int>(layer_counts.size()); ++k)
        counts[static_cast<std::size_t>(k)] = static_cast<double>(layer_counts[static_cast<std::size_t>(k)]);
    double maps_bytes = 0;
    if (built < n) {
        FsArray parent(modes, built, counted);
        for (int photons = built + 1; photons <= n; ++photons) {
            FsArray current(modes, photons, counted);
            const double map = static_cast<double>(FsMap(current, parent, false).size());
            const double codes = static_cast<double>(current.size()) + static_cast<double>(parent.size());
            const double positions = counted ? (static_cast<double>(current.count()) + 1) * sizeof(unsigned long) : 0;
            bytes.build = std::max(bytes.build, maps_bytes + map + codes + positions);
            maps_bytes += map;
            counts[static_cast<std::size_t>(photons)] = static_cast<double>(current.count());
            parent = std::move(current);
        }
        bytes.kept = maps_bytes + static_cast<double>(parent.size());
    } else if (!layers.count(n)) {
        const FsArray layer(modes, n, counted);
        counts[static_cast<std::size_t>(n)] = static_cast<double>(layer.count());
        bytes.kept = static_cast<double>(layer.size());
    }
    if (n <= built && layers.count(n)) counts[static_cast<std::size_t>(n)] = static_cast<double>(layers.at(n).count());
    bytes.outputs = counts[static_cast<std::size_t>(n)];
    if (path_sums) {
        // The chain of path sums: each layer filled while its parent's lives; the last one stays, cached.
        double chain = 0;
        for (int k = 1; k <= n; ++k)
            chain = std::max(chain, (counts[static_cast<std::size_t>(k)] + counts[static_cast<std::size_t>(k - 1)]));
        bytes.sums = bytes.kept + std::max(chain, 1.0) * amplitude;
        bytes.kept += bytes.outputs * amplitude;
    }
    return bytes;
}

void SLOS::requireFits(Result result, double caller_bytes_per_output) {
    if (result != Result::States) _check_sizes();
    const int n = input_state.n();
    const bool path_sums = result != Result::States && !amplitudes.count(input_state);
    const auto added = [&](const LayerBytes& bytes) {
        const double paired = result == Result::Distribution ? sizeof(double) : 0.0;  // the probabilities
        return (result_bytes_per_output(result, n) + paired + caller_bytes_per_output) * bytes.outputs;
    };
    // The result is counted above the computation's peak rather than above what it keeps: its transient arrays,
    // of a few MB each, stay in the allocator's heap, which the result then grows beyond.
    const auto peak = [&](const LayerBytes& bytes) {
        return std::max({bytes.build, bytes.sums, bytes.kept}) + added(bytes);
    };
    LayerBytes bytes = _layer_bytes(true, path_sums);
    if (mask && peak(bytes) > Memory::kUncheckedBytes && peak(bytes) > Memory::available())
        bytes = _layer_bytes(false, path_sums);  // a mask keeps fewer states than the bound counts
    const double largest = std::max(bytes.build, bytes.sums);
    require_computation_fits("SLOS", "layers", n, static_cast<int>(m), bytes.outputs, largest);
    if (added(bytes) > 0) require_result_fits("SLOS", result, n, static_cast<int>(m), bytes.outputs, peak(bytes));
}

bool SLOS::compile() { return _compile(Poll::on_this_thread()); }

bool SLOS::_compile(Poll poll) {
    _check_sizes();
    _compilation(poll);
    if (amplitudes.count(input_state)) return false;
    {
        // The path sums reach the cache only at the leaf, complete: an interruption leaves nothing cached.
        SLOSPathComputer root(0, input_state, layer_counts, m, std::nullopt, amplitudes);
        root.compute(unitary, maps, std::nullopt, std::nullopt, poll);
    }
    // Without photons the root caches the one path sum of the unmasked vacuum; a mask that rejects the
    // vacuum leaves layer 0 empty, and the cached vector must have the length of the output list.
    if (input_state.n() == 0) amplitudes.at(input_state).resize(layers.at(0).count(), 1.0);
    return true;
}

std::vector<FockState> SLOS::getFockSpace() {
    const Poll poll = Poll::on_this_thread();
    requireFits(Result::States, 0.0);
    _compilation(poll);
    const FsArray& layer = layers.at(input_state.n());
    std::vector<FockState> states;
    states.reserve(layer.count());
    for (unsigned long long i = 0; i < layer.count(); ++i) {
        poll.every(i);
        const FockState& borrowed = layer[i];
        states.push_back(borrowed);
    }
    return states;
}

const std::vector<std::complex<double>>& SLOS::getAmplitudes() {
    requireFits(Result::Amplitudes, 0.0);
    _compile(Poll::on_this_thread());
    return amplitudes.at(input_state);
}

std::vector<double> SLOS::computeProbabilities() {
    requireFits(Result::Probabilities, 0.0);
    return _probabilities(Poll::on_this_thread());
}

std::vector<double> SLOS::_probabilities(Poll poll) {
    _compile(poll);
    const int n = input_state.n();
    const std::vector<std::complex<double>>& sums = amplitudes.at(input_state);
    const FsArray& layer = layers.at(n);
    const double input_factor = input_state.prodnfact();
    std::vector<double> probabilities(sums.size());
    if (sums.empty()) return probabilities;
    // |c x sqrt(prodnfact(out))|^2 / prodnfact(in), read from the layer's packed codes in one pass.
    const unsigned char* codes = layer.get_buffer(0);
    for (std::size_t i = 0; i < sums.size(); ++i)
        probabilities[i] = squared_magnitude(sums[i]) * code_prodnfact(codes + i * n, n) / input_factor;
    return probabilities;
}

FockSpaceFunction SLOS::computeProbabilityDistribution() {
    requireFits(Result::Distribution, 0.0);
    const std::vector<double> probabilities = _probabilities(Poll::on_this_thread());
    const Poll poll = Poll::on_this_thread();
    // What FockSpaceFunction(layer, probabilities, -1.0) stores (every value but NaN), polling as it goes.
    std::size_t visited = 0;
    FsWeightMap entries = FsWeights::pair_with_array(layers.at(input_state.n()), probabilities,
                                                     [&poll, &visited](const FockState&, double value) {
                                                         poll.every(visited++);
                                                         return std::abs(value) > -1.0;
                                                     });
    return FockSpaceFunction(std::move(entries), true);
}

std::complex<double> SLOS::probampli_be(const FockState& in, const FockState& out,
                                        std::optional<unsigned long long> idx, bool normalize) {
    if (in.n() != out.n()) return 0.0;
    if (!idx) idx = layers.at(out.n()).find_idx(out);
    const std::vector<std::complex<double>>& sums = amplitudes.at(in);
    const std::complex<double> sum = sums.at(*idx);
    return normalize ? sum * std::sqrt(out.prodnfact() / in.prodnfact()) : sum;
}

double SLOS::prob_be(const FockState& in, const FockState& out, std::optional<unsigned long long> idx) {
    return squared_magnitude(probampli_be(in, out, idx, false)) * out.prodnfact() / in.prodnfact();
}

SLOSPathComputer::SLOSPathComputer(int node_depth, const std::optional<FockState>& input,
                                   const std::vector<unsigned long>& counts, unsigned int modes,
                                   const std::optional<std::vector<int>>& remaining_counts, SLOSAmplitudeCache& amplitude_cache)
    : depth(node_depth), layer_counts(&counts), m(modes), cache(&amplitude_cache) {
    (void)counts.at(static_cast<std::size_t>(depth));  // the layer must exist
    std::optional<std::vector<int>> photon_counts = remaining_counts;
    if (!photon_counts && input) photon_counts = input->to_vect();
    input_state = input;
    const bool any_photon =
        photon_counts && std::any_of(photon_counts->begin(), photon_counts->end(), [](int c) { return c != 0; });
    if (!any_photon) {
        leaf = true;
        return;
    }
    remaining = std::move(photon_counts);
    decompose();
}

void SLOSPathComputer::decompose() {
    const std::vector<int>& counts = *remaining;
    const auto largest = std::max_element(counts.begin(), counts.end());  // first maximum: lowest mode on ties
    const unsigned int mode = static_cast<unsigned int>(largest - counts.begin());
    std::vector<int> child_counts = counts;
    --child_counts[mode];
    if (children.count(mode)) return;
    children.emplace(mode, std::make_unique<SLOSPathComputer>(depth + 1, input_state, *layer_counts, m,
                                                              std::move(child_counts), *cache));
}

void SLOSPathComputer::compute(const std::vector<std::complex<double>>& U, const std::vector<FsMap>& maps,
                               std::optional<std::vector<std::complex<double>>> parent, std::optional<unsigned int> col,
                               InterruptSignalHandler::Poll poll) {
    const unsigned long count = layer_counts->at(static_cast<std::size_t>(depth));
    if (parent) {
        const unsigned int input_mode = col.value();
        amplitudes.assign(count, std::complex<double>(0.0, 0.0));
        maps.at(static_cast<std::size_t>(depth) - 1)
            .compute_slos_layer(U.data(), static_cast<int>(m), input_mode, amplitudes.data(), amplitudes.size(),
                                parent->data(), parent->size(), poll);
        parent.reset();
    } else {
        amplitudes.assign(count, std::complex<double>(depth == 0 ? 1.0 : 0.0, 0.0));
    }
    // The tree is discarded after the run, so a node's layer moves on instead of being copied: to the cache
    // at a leaf, to its last child otherwise.
    if (leaf) {
        if (!cache->count(*input_state)) cache->emplace(*input_state, std::move(amplitudes));
        return;
    }
    std::size_t left = children.size();
    for (auto& [mode, child] : children) {
        if (--left == 0)
            child->compute(U, maps, std::move(amplitudes), mode, poll);
        else
            child->compute(U, maps, amplitudes, mode, poll);
    }
}

void allProbabilitiesNormalizeOutput(Eigen::Ref<Eigen::VectorXd> p, const FsArray& fsa) {
    for (Eigen::Index i = 0; i < p.size(); ++i) p[i] = fsa[static_cast<unsigned long long>(i)].prodnfact() * p[i];
}

}  // namespace Backend
