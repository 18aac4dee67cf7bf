#include "backend/slos_v3.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "backend/slos_common.hpp"
#include "spaces/state_vector.hpp"

namespace Backend {

void SLOS_V3::setUnitary(Matrix matrix) {
    unitary = std::move(matrix);
    m = static_cast<int>(unitary.rows());
    computed = false;
    _settingsChanged();
}

void SLOS_V3::setInputState(const FockState& state) {
    if (state != input_state) {
        input_state = state;
        n = state.n();
        computed = false;
    }
    _settingsChanged();
}

void SLOS_V3::setMask(std::optional<FsMask> mask) { set_predicate(get_predicate(std::move(mask))); }

void SLOS_V3::set_predicate(OutputPredicate new_predicate) {
    predicate = std::move(new_predicate);
    tables = SLOSVacuumTable(0);
    computed = false;  // the amplitudes' storage stays, to be overwritten by the next computation
    _settingsChanged();
}

std::unique_ptr<IProbBackend::Settings> SLOS_V3::saveSettings() const {
    return std::make_unique<PredicateBackendSettings>(unitary, input_state, predicate, m, n);
}

void SLOS_V3::restoreSettings(const Settings& settings) {
    // Copied first: a failed copy changes nothing.
    PredicateBackendSettings copy = dynamic_cast<const PredicateBackendSettings&>(settings);
    unitary = std::move(copy.unitary);
    input_state = std::move(copy.input_state);
    m = copy.m;
    n = copy.n;
    set_predicate(std::move(copy.predicate));  // drops what was computed and counts the change
}

// The output list of the held table; a dense table writes it on first use.
const SLOSOutputStates& SLOS_V3::_outputs() {
    return std::visit(
        [](auto& table) -> const SLOSOutputStates& {
            if constexpr (!std::is_same_v<std::decay_t<decltype(table)>, SLOSVacuumTable>)
                if (table.stepper && table.outputs.size() < table.live_counts[table.n])
                    writeAllOutputStates(table.outputs, table.live_counts[table.n]);
            return table.outputs;
        },
        tables);
}

void SLOS_V3::compile(int photons) { _compile(photons, Poll::on_this_thread()); }

void SLOS_V3::_compile(int photons, Poll poll) {
    n = photons;
    const auto [table_m, table_n] = std::visit([](const auto& table) { return std::pair(table.m, table.n); }, tables);
    if (table_m == m && table_n == n) return;
    tables = buildLayers(m, n, predicate, backward, poll);
}

// Without a predicate every state is live: the table of a large space then holds the output states and the
// layer stepper instead of transition lists (same amplitudes, bit for bit, in the order `backward` chooses).
SLOSTables SLOS_V3::buildLayers(int m, int n, OutputPredicate predicate, bool backward,
                                InterruptSignalHandler::Poll poll) {
    check_output_modes(m);  // here: output codes hold a mode in a byte, and not every road builds a state
    const FockSpace space(m, n, {});
    const std::uint64_t largest_index = space.total();
    if (largest_index == 0) return SLOSVacuumTable(m);
    const bool dense = !predicate && space.get_full_count(n) >= SLOSLayerStepper::kMinOutputs;
    const auto build = [&]<typename Index>(Index) -> SLOSTables {
        if (dense) return buildDenseTable<Index>(space, backward);
        return buildLayerTable<Index>(space, predicate, backward, poll);
    };
    if (largest_index <= std::numeric_limits<std::uint8_t>::max()) return build(std::uint8_t{});
    if (largest_index <= std::numeric_limits<std::uint16_t>::max()) return build(std::uint16_t{});
    if (largest_index > std::numeric_limits<std::uint32_t>::max()) return build(std::uint64_t{});
    return build(std::uint32_t{});
}

namespace {

// What the checks read of compiled tables: their outputs, their largest layer, and whether they are dense and
// their output codes written.
struct TableSizes {
    double outputs = 1;
    double largest = 1;
    bool dense = false;
    bool codes_written = true;
};

TableSizes table_sizes(const SLOSTables& tables) {
    return std::visit(
        [](const auto& table) -> TableSizes {
            if constexpr (std::is_same_v<std::decay_t<decltype(table)>, SLOSVacuumTable>) {
                return {};
            } else {
                const double outputs = static_cast<double>(table.live_counts[table.n]);
                const auto largest = *std::max_element(table.live_counts.begin(), table.live_counts.end());
                return {outputs, static_cast<double>(largest), table.stepper != nullptr,
                        table.outputs.size() >= table.live_counts[table.n]};
            }
        },
        tables);
}

}  // namespace

void SLOS_V3::requireFits(Result result, double caller_bytes_per_output) {
    _prepare(result, caller_bytes_per_output, Poll::on_this_thread());
}

void SLOS_V3::_prepare(Result result, double caller_bytes_per_output, Poll poll) {
    if (result != Result::States) _check_sizes();
    _compile(input_state.n(), poll);
    _require_fits(result, caller_bytes_per_output);
}

void SLOS_V3::_require_fits(Result result, double caller_bytes_per_output) const {
    constexpr double amplitude = sizeof(std::complex<double>);
    const TableSizes sizes = table_sizes(tables);
    const bool computes = !computed && result != Result::States;
    const double codes = sizes.codes_written ? 0.0 : sizes.outputs * n;
    const bool scaling_reads_codes = computes && n > SLOSLayerStepper::kMaxScaledPhotons;
    double computation = 0;
    if (computes) {
        if (sizes.dense) {
            // Every layer in the amplitudes' storage, taken anew when too small.
            const bool grows = static_cast<double>(amplitudes.capacity()) < sizes.outputs;
            computation = (grows ? sizes.outputs * amplitude : 0.0) + (scaling_reads_codes ? codes : 0.0);
        } else if (sizes.outputs > 0 && n > 0) {
            // Two work vectors of the largest layer; the first takes the amplitudes' storage when larger.
            const double work = static_cast<double>(std::max(current_layer.capacity(), amplitudes.capacity()));
            const double next = static_cast<double>(next_layer.capacity());
            const double taken = (work < sizes.largest ? sizes.largest : 0.0) +
                                 (next < sizes.largest ? sizes.largest : 0.0);
            computation = taken * amplitude;
        }
        require_computation_fits("SLOS_V3", "layers", n, m, sizes.largest, computation);
    }
    const bool lists_codes = result == Result::Distribution || result == Result::States;
    const double added = (lists_codes && !scaling_reads_codes ? codes : 0.0) +
                         (result_bytes_per_output(result, n) + caller_bytes_per_output) * sizes.outputs;
    if (added > 0) require_result_fits("SLOS_V3", result, n, m, sizes.outputs, computation + added);
}

void SLOS_V3::_check_sizes() const {
    // Every input photon selects a matrix column: an input over more modes than the matrix has columns
    // would read past the matrix.
    if (input_state.m() > unitary.cols()) throw std::runtime_error("Matrix/input state sizes mismatch");
}

void SLOS_V3::compute() { _compute(Poll::on_this_thread()); }

void SLOS_V3::_compute(Poll poll) {
    _check_sizes();
    computed = false;
    _compile(input_state.n(), poll);
    _require_fits(Result::Amplitudes, 0.0);
    if (n > SLOSLayerStepper::kMaxScaledPhotons) _outputs();  // the scaling after the steps reads the output codes
    std::visit([this, poll](const auto& table) { propagate(table, poll); }, tables);
    computed = true;
}

void SLOS_V3::_ensure_amplitudes(Poll poll) {
    if (!computed) _compute(poll);
}

const std::vector<std::complex<double>>& SLOS_V3::getAmplitudes() {
    const Poll poll = Poll::on_this_thread();
    _prepare(Result::Amplitudes, 0.0, poll);
    _ensure_amplitudes(poll);
    return amplitudes;
}

std::vector<double> SLOS_V3::computeProbabilities() {
    const Poll poll = Poll::on_this_thread();
    _prepare(Result::Probabilities, 0.0, poll);
    _ensure_amplitudes(poll);
    return squared_magnitudes(amplitudes);
}

FockSpaceFunction SLOS_V3::computeProbabilityDistribution() {
    const Poll poll = Poll::on_this_thread();
    _prepare(Result::Distribution, 0.0, poll);
    _ensure_amplitudes(poll);
    const SLOSOutputStates& outputs = _outputs();
    FockSpaceFunction distribution;
    distribution.reserve(amplitudes.size());
    for (std::size_t i = 0; i < amplitudes.size(); ++i) {
        poll.every(i);
        distribution[outputs.state(i)] = squared_magnitude(amplitudes[i]);
    }
    return distribution;
}

std::vector<FockState> SLOS_V3::getFockSpace() {
    const Poll poll = Poll::on_this_thread();
    _prepare(Result::States, 0.0, poll);
    return _outputs().states(poll);
}

std::optional<std::size_t> SLOS_V3::get_index(const FockState& state) const {
    if (state.m() != m || state.n() != n) return std::nullopt;
    return std::visit(
        [&state](const auto& table) -> std::optional<std::size_t> {
            if constexpr (!std::is_same_v<std::decay_t<decltype(table)>, SLOSVacuumTable>)
                if (table.stepper) {  // a dense table: every state of its top layer is an output
                    if (state.m() != table.m || state.n() != table.n) return std::nullopt;
                    return table.stepper->position(state.code().data(), state.n());
                }
            return table.outputs.find(state);
        },
        tables);
}

}  // namespace Backend
