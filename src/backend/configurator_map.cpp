#include "backend/configurator_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "backend/dense_storage.hpp"

ConfiguratorMap::ConfiguratorMap(int first_measured_mode, int last_measured_mode, int first_configured_mode,
                                 std::map<std::vector<int>, Matrix> map, Matrix default_unitary)
    : first_measured_mode(first_measured_mode),
      last_measured_mode(last_measured_mode),
      first_configured_mode(first_configured_mode),
      map(std::move(map)),
      default_unitary(std::move(default_unitary)) {
    if (last_measured_mode < first_measured_mode)
        throw std::invalid_argument("The last configured mode must be greater or equal to the first measured mode");
    const std::size_t measured = static_cast<std::size_t>(last_measured_mode) - first_measured_mode + 1;
    for (const auto& [measure, unitary] : this->map)
        if (measure.size() != measured)
            throw std::invalid_argument("All measures must have a size of the number of modes");
}

bool ConfiguratorMap::is_default(const std::vector<int>& measure) const { return map.find(measure) == map.end(); }

const Matrix& ConfiguratorMap::operator[](const std::vector<int>& measure) const {
    const auto found = map.find(measure);
    return found == map.end() ? default_unitary : found->second;
}

namespace Backend {

namespace {

// The fit in the modes comes first (the refusal both entry forms share), then the shape and the first mode.
void check_block(const Matrix& matrix, int first_mode, int m) {
    if (first_mode + matrix.cols() > m) throw std::runtime_error("Matrix is too big for the given circuit");
    if (matrix.rows() != matrix.cols()) throw std::runtime_error("Feed-forward matrix must be square");
    if (first_mode < 0) throw std::runtime_error("Feed-forward block must start at a mode of at least 0");
}

// The walk reads the rows of the modes up to the last measured one before their counts are final, so only a
// block that starts after them can follow the measure.
void check_block_after_measured_modes(const ConfiguratorMap& configurator) {
    if (configurator.first_configured_mode > configurator.last_measured_mode) return;
    const std::string measured = configurator.first_measured_mode == configurator.last_measured_mode
                                     ? fmt::format("mode {} is measured", configurator.first_measured_mode)
                                     : fmt::format("modes {} to {} are measured", configurator.first_measured_mode,
                                                   configurator.last_measured_mode);
    throw std::runtime_error(
        fmt::format("Configured modes must lie after the measured modes: {}, the block starts at mode {}", measured,
                    configurator.first_configured_mode));
}

}  // namespace

void checkFeedForwardEntry(const FeedForwardEntry& entry, int m) {
    if (const auto* component = std::get_if<std::pair<Matrix, int>>(&entry)) {
        check_block(component->first, component->second, m);
        return;
    }
    const ConfiguratorMap& configurator = std::get<ConfiguratorMap>(entry);
    check_block(configurator.default_unitary, configurator.first_configured_mode, m);
    if (configurator.first_measured_mode < 0 || configurator.last_measured_mode >= m)
        throw std::runtime_error("Measured modes must lie within the circuit");
    for (const auto& [measure, unitary] : configurator.map) check_block(unitary, configurator.first_configured_mode, m);
    check_block_after_measured_modes(configurator);
}

UnitaryProvider::UnitaryProvider(Matrix main, const std::vector<FeedForwardEntry>& entries) {
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (entries[index].valueless_by_exception()) throw std::bad_variant_access();
        if (const auto* component = std::get_if<std::pair<Matrix, int>>(&entries[index])) {
            components.push_back(*component);
            continue;
        }
        const ConfiguratorMap& configurator = std::get<ConfiguratorMap>(entries[index]);
        configurators.emplace_back(&configurator, index);
        components.emplace_back(configurator.default_unitary, configurator.first_configured_mode);
        // -1 never equals a count, so the first trigger always reads its measure.
        measures.emplace_back(
            static_cast<std::size_t>(configurator.last_measured_mode - configurator.first_measured_mode + 1), -1);
    }
    installed.assign(configurators.size(), INT_MAX);
    unitaries.resize(components.size() + 1);
    unitaries[0] = std::move(main);
    compute_unitaries(0);
}

void UnitaryProvider::compute_unitaries(int first) {
    for (std::size_t k = static_cast<std::size_t>(std::max(first, 0)); k < components.size(); ++k) {
        unitaries[k + 1] = unitaries[k];
        const auto& [block, mode] = components[k];
        const Eigen::Index size = block.rows();
        unitaries[k + 1].middleRows(mode, size).noalias() = block * unitaries[k].middleRows(mode, size);
    }
}

void UnitaryProvider::_update(const std::vector<int>& state, int mode) {
    std::size_t earliest = components.size();
    for (std::size_t c = 0; c < configurators.size(); ++c) {
        const auto& [configurator, index] = configurators[c];
        if (mode <= configurator->last_measured_mode) continue;  // measured counts not final yet
        const auto first = state.begin() + configurator->first_measured_mode;
        const auto last = state.begin() + configurator->last_measured_mode + 1;
        std::vector<int>& measure = measures[c];
        if (std::equal(first, last, measure.begin())) continue;  // same selection as at the last trigger
        std::copy(first, last, measure.begin());
        // A configurator's matrices may differ in size: the one selected is copied into new storage first, so that
        // memory running out leaves the matrix installed before in place, not freed storage (see reassign).
        if (configurator->is_default(measure)) {
            if (installed[c] == INT_MAX) continue;  // the default is in place already
            installed[c] = INT_MAX;
            reassign(components[index].first, configurator->default_unitary);
        } else {
            installed[c] = state[static_cast<std::size_t>(configurator->last_measured_mode)];
            reassign(components[index].first, (*configurator)[measure]);
        }
        earliest = std::min(earliest, index);
    }
    if (earliest < components.size()) compute_unitaries(static_cast<int>(earliest));
}

}  // namespace Backend
