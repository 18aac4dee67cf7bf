#include "simulators/strong_simulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "runtime/explained_error.hpp"
#include "simulators/detector_count.hpp"
#include "simulators/photon_minimum.hpp"
#include "simulators/strong_simulator_caches.hpp"
#include "source/source_input_walk.hpp"
#include "spaces/sampling_weights.hpp"

namespace {

/// Probabilities at or below this are zero for the simulator.
constexpr double zero_probability = 1e-16;

/// Folds the behaviour codes of the detectors: 0 all perfect, 1 all threshold, 3 any general, else 2.
int detector_kind_of(const StrongSimulator::Detectors& detectors) {
    if (detectors.empty()) return 0;
    int kind = detectors.front()->behaviour();
    for (const auto& detector : detectors) {
        const int code = detector->behaviour();
        if (kind == 0 && code == 0) continue;
        if (kind == 1 && code == 1) continue;
        if (kind > 2 || code > 2) return 3;
        kind = 2;
    }
    return kind;
}

bool contains(const std::vector<int>& modes, int mode) { return std::find(modes.begin(), modes.end(), mode) != modes.end(); }

/// The inputs of a preprocessed distribution whose vectors hold one component each, split into groups.
std::vector<DecomposedNoisyFockState> decompose(const StateVectorDistribution& input) {
    std::vector<DecomposedNoisyFockState> inputs;
    inputs.reserve(input.size());
    for (const auto& [vector, probability] : input) {
        const AnyFockState& state = vector.begin_unnormalized()->first;
        if (const auto* plain = std::get_if<FockState>(&state))
            inputs.push_back({probability, {*plain}, plain->n()});
        else if (const auto* noisy = std::get_if<NoisyFockState>(&state))
            inputs.push_back({probability, noisy->separate_state(), noisy->n()});
        else
            throw std::invalid_argument("Got an annotated fock state, which can't be simulated");
    }
    return inputs;
}

/// The position of the last of the components holding the most photons (the common-tag group of a source
/// event, which comes last); `components` is not empty.
std::size_t largest_component(const std::vector<FockState>& components) {
    std::size_t largest = 0;
    for (std::size_t index = 1; index < components.size(); ++index)
        if (components[index].n() >= components[largest].n()) largest = index;
    return largest;
}

}  // namespace

StrongSimulator::StrongSimulator(std::shared_ptr<Backend::IProbBackend> backend) : backend(std::move(backend)) {
    if (!this->backend) throw std::invalid_argument("StrongSimulator needs a back-end");
}

StrongSimulator::StrongSimulator(const StrongSimulator& other, RunCopy)
    : min_photons_filter(other.min_photons_filter),
      rel_precision(other.rel_precision),
      differentiate_perf(other.differentiate_perf),
      keep_heralds(other.keep_heralds),
      use_vector_cache(other.use_vector_cache),
      postselect(other.postselect),
      progress(other.progress),
      threshold(other.threshold),
      use_mask(other.use_mask),
      backend(other.backend),
      detector_kind(other.detector_kind),
      physical_perf(other.physical_perf),
      logical_perf(other.logical_perf),
      heralds(other.heralds),
      herald_photons(other.herald_photons) {
    detectors.reserve(other.detectors.size());
    for (const auto& detector : other.detectors) detectors.push_back(detector->clone());
}

void StrongSimulator::set_detectors(Detectors new_detectors) {
    detectors = std::move(new_detectors);
    detector_kind = detector_kind_of(detectors);
}

void StrongSimulator::set_heralds(const Heralds& new_heralds) {
    if (&new_heralds != &heralds) heralds = new_heralds;
    herald_photons = 0;
    for (const auto& [mode, count] : heralds) herald_photons += count;
}

// ---- Request roads -------------------------------------------------------------------------------------

template <typename Road>
FockSpaceDistribution StrongSimulator::_run(Road&& road) {
    // A NaN compares false with every probability, so it would drop inputs by no rule at all; an infinity
    // makes a floor of NaN where the largest probability is 0 (0 x inf), and otherwise says no more than 1
    // (every input left out) or 0 (every input kept) would.
    if (std::isnan(rel_precision)) throw std::invalid_argument("rel_precision must be a number, not NaN");
    if (std::isinf(rel_precision))
        throw std::invalid_argument(fmt::format("rel_precision must be finite, not {}", rel_precision));
    StrongSimulator run(*this, RunCopy{});
    run.poll = InterruptSignalHandler::Poll::on_this_thread();
    if (run.progress.callback) {
        // The callback finds the back-end as it left it, and the run its own settings once the callback returns.
        Backend::RunSettings& settings = run.backend_settings.emplace(run.backend);
        run.progress.callback = [&settings, callback = std::move(run.progress.callback)](double value,
                                                                                        const std::string& message) {
            return settings.around([&] { return callback(value, message); });
        };
    }
    try {
        FockSpaceDistribution result = road(run);
        _take_run_state(std::move(run));
        return result;
    } catch (...) {
        _take_run_state(std::move(run));
        throw;
    }
}

void StrongSimulator::_take_run_state(StrongSimulator&& run) {
    physical_perf = run.physical_perf;
    logical_perf = run.logical_perf;
    threshold = run.threshold;
    use_mask = run.use_mask;
    free_herald_modes = std::move(run.free_herald_modes);
    at_least_modes = std::move(run.at_least_modes);
    // Keep the run's time of the last delivered report with the callback and interval set now.
    run.progress.callback = std::move(progress.callback);
    run.progress.interval_ms = progress.interval_ms;
    progress = std::move(run.progress);
    // What the callback last set on the back-end serves the calls after this one.
    if (run.backend_settings) run.backend_settings->hand_back();
}

FockSpaceDistribution StrongSimulator::compute(const StateVectorDistribution& input) {
    return _run([&input](StrongSimulator& run) {
        // The input checks come first (empty vectors, then the detector count), then the modes that the
        // heralds and the post-selection read, all before any back-end work. Detectors, heralds and
        // post-selection see the output states, whose modes are the back-end's (a rectangular matrix has
        // as many as rows, the input as many as columns).
        const StateVectorDistribution reduced = run.preprocessSvd(input);
        if (input.empty()) run._refuse_empty_input();
        const int output_modes = run.backend->outputModeCount();
        if (!run.detectors.empty() && static_cast<std::size_t>(output_modes) != run.detectors.size())
            throw simulators::detector_count_error(output_modes, run.detectors.size());
        run._check_modes(output_modes);
        run.init_use_mask(run.detector_kind == 0);
        if (reduced.empty()) {
            const int minimum = simulators::photon_minimum(run.min_photons_filter, run.herald_photons);
            run.an_input_passes_the_filter = std::any_of(input.begin(), input.end(), [minimum](const auto& entry) {
                return entry.second > zero_probability && max_photon_count(entry.first) >= minimum;
            });
            run._check_precision_keeps_an_input(run.an_input_passes_the_filter);
        }
        const bool superposed = std::any_of(reduced.begin(), reduced.end(),
                                            [](const auto& entry) { return entry.first.size() > 1; });
        FockSpaceFunction f;
        {
            const auto range = run._backend_progress_range();
            f = superposed ? run.computeGeneric(reduced) : run.computeNoSuperposition(reduced);
        }
        return run._finish(std::move(f));
    });
}

FockSpaceDistribution StrongSimulator::compute(const Source& source, const FockState& expected_input) {
    return _run([&source, &expected_input](StrongSimulator& run) {
        // As for an input distribution: the checks count the back-end's output modes.
        const int output_modes = run.backend->outputModeCount();
        if (!run.detectors.empty() && static_cast<std::size_t>(output_modes) != run.detectors.size())
            throw simulators::detector_count_error(output_modes, run.detectors.size());
        run._check_modes(output_modes);
        run.init_use_mask(run.detector_kind == 0);
        FockSpaceFunction f;
        {
            const auto range = run._backend_progress_range();
            f = run.computeNoSuperposition(source, expected_input);
        }
        return run._finish(std::move(f));
    });
}

void StrongSimulator::_refuse_empty_input() {
    // Detectors set find no mode count (-1) to match theirs, and that refusal comes first, before the road resets
    // the logical figure; without detectors the empty result is refused as any other. Either says why beside.
    if (!detectors.empty()) throw simulators::empty_input_detector_count_error(detectors.size());
    logical_perf = 0;
    throw ExplainedRuntimeError("Unable to normalize an empty distribution", simulators::empty_input_reason);
}

void StrongSimulator::_check_precision_keeps_an_input(bool an_input_passes_the_filter) {
    // No probability is above the largest one times 1 or more: every input that passed the filter is left out.
    if (rel_precision < 1 || !an_input_passes_the_filter) return;
    logical_perf = 0;
    throw ExplainedRuntimeError(
        "Unable to normalize an empty distribution",
        fmt::format("rel_precision {} is 1 or more, which leaves out every input", rel_precision));
}

void StrongSimulator::_check_modes(int mode_count) const {
    if (!heralds.empty() && heralds.rbegin()->first >= mode_count) throw std::out_of_range("invalid mode");
    // The post-selection refuses a state too short for its modes; a vacuum of the outputs' length finds out.
    if (postselect.hasCondition()) static_cast<void>(postselect(std::vector<int>(std::max(mode_count, 0), 0)));
}

ProgressCallback::SubTaskScopeGuard StrongSimulator::_backend_progress_range() {
    return progress.sub_task(0.0, detector_kind != 0 ? 0.9 : 1.0);
}

bool StrongSimulator::_report(double progress_value, const std::string& message) {
    poll();
    progress(progress_value, message);
    return backend_settings && backend_settings->take_put_back();
}

FockSpaceDistribution StrongSimulator::_finish(FockSpaceFunction f) {
    if (physical_perf > 0) logical_perf /= physical_perf;
    if (detector_kind != 0) {
        const auto range = progress.sub_task(0.9, 1.0);
        f = simulate_detectors(f);
    }
    if (postselect.hasCondition() || !heralds.empty()) f = postselect_distribution(f);
    // The conversion keeps the weights above the simulator's zero; when there is none, say why.
    if (std::none_of(f.begin(), f.end(), [](const auto& entry) { return entry.second > zero_probability; }))
        throw ExplainedRuntimeError("Unable to normalize an empty distribution", _empty_result_reason());
    return std::move(f).toFSD(zero_probability, poll);
}

std::string StrongSimulator::_empty_result_reason() const {
    if (!an_input_passes_the_filter)
        return fmt::format("no input holds the {} photons or more that min_photons_filter and the heralds ask for",
                           simulators::photon_minimum(min_photons_filter, herald_photons));
    if (postselect.hasCondition() || !heralds.empty())
        return "no output state passes the heralds and the post-selection";
    return fmt::format("no output state has a probability above {:g}", zero_probability);
}

// ---- Input reduction -----------------------------------------------------------------------------------

StateVectorDistribution StrongSimulator::preprocessSvd(const StateVectorDistribution& input) {
    const int minimum = simulators::photon_minimum(min_photons_filter, herald_photons);
    physical_perf = 1;

    StateVectorDistribution working;
    double largest = 0;
    std::size_t visited = 0;
    for (const auto& [vector, probability] : input) {
        poll.every(visited++);
        if (vector.empty()) throw std::invalid_argument("Received empty state vector");
        // Refused as the distribution's own `sample` refuses it: neither road computes with it.
        Probability::check(vector, probability);
        if (max_photon_count(vector) < minimum) {
            physical_perf -= probability;
            continue;
        }
        working[vector] = probability;
        largest = std::max(largest, probability);
    }
    threshold = std::max(largest * rel_precision, zero_probability);
    for (auto it = working.begin(); it != working.end();) it = it->second <= threshold ? working.erase(it) : std::next(it);

    StateVectorDistribution result;
    double largest_part = 0;
    for (const auto& [vector, probability] : working) {
        poll.every(visited++);
        if (vector.size() == 1) {
            // A lone component is its basic state whatever amplitude it was stored with; the road for
            // superpositions multiplies by the stored amplitudes, so the scale must not reach it.
            result[StateVector(vector.begin_unnormalized()->first)] += probability;
            continue;
        }
        StateVector normalized = vector;
        normalized.normalize();
        for (const auto& [part, weight] : normalized.split_by_photon_and_tag_count()) {
            const double part_probability = probability * weight;
            if (max_photon_count(part) < minimum) {
                physical_perf -= part_probability;
                continue;
            }
            result[part] += part_probability;
            largest_part = std::max(largest_part, part_probability);
        }
    }
    threshold = std::max(largest_part * rel_precision, zero_probability);
    for (auto it = result.begin(); it != result.end();) it = it->second <= threshold ? result.erase(it) : std::next(it);
    return result;
}

// ---- Masks ---------------------------------------------------------------------------------------------

void StrongSimulator::init_use_mask(bool all_detectors_perfect) {
    free_herald_modes.clear();
    at_least_modes.clear();
    const auto expected = [this](int mode) -> std::optional<int> {
        if (mode > 255) return std::nullopt;
        const auto it = heralds.find(static_cast<unsigned char>(mode));
        if (it == heralds.end()) return std::nullopt;
        return it->second;
    };
    const int detector_count = static_cast<int>(detectors.size());
    if (!detectors.empty() && !heralds.empty())
        for (int mode = 0; mode < detector_count; ++mode)
            if (expected(mode) == 0 && detectors[mode]->get_efficiency() < 1) free_herald_modes.push_back(mode);

    const bool all_free = std::all_of(heralds.begin(), heralds.end(),
                                      [this](const auto& herald) { return contains(free_herald_modes, herald.first); });
    if (heralds.empty() || all_free) {
        use_mask = false;
        return;
    }
    use_mask = all_detectors_perfect || !differentiate_perf;
    if (!all_detectors_perfect && differentiate_perf) return;
    for (int mode = 0; mode < detector_count; ++mode) {
        const auto count = expected(mode);
        if (count && *count != 0 && detectors[mode]->behaviour() != 0) at_least_modes.push_back(mode);
    }
}

int StrongSimulator::compute_selection_n(int n, int k) const noexcept {
    const int selection = k + herald_photons;
    return use_mask && selection >= n ? n : selection;
}

std::optional<FsMask> StrongSimulator::make_mask(int n, const FockState& state) const {
    if (!use_mask) return std::nullopt;
    const int m = backend->outputModeCount();
    std::string condition(static_cast<std::size_t>(m), ' ');
    for (const auto& [mode, count] : heralds) {
        if (mode >= m || contains(free_herald_modes, mode)) continue;
        if (count > 32) throw std::invalid_argument("Cannot simulate an herald expecting more than 32 detected photons");
        condition[mode] = static_cast<char>('0' + count);
    }
    return FsMask(m, n != 0 ? n : state.n(), std::list<std::string>{std::move(condition)}, at_least_modes);
}

// ---- Road without superpositions -----------------------------------------------------------------------

FockSpaceFunction StrongSimulator::computeNoSuperposition(const StateVectorDistribution& input) {
    const std::vector<DecomposedNoisyFockState> inputs = decompose(input);
    if (use_vector_cache) return computeNoSuperposition<simulators::details::VectorCache>(inputs);
    return computeNoSuperposition<simulators::details::MapCache>(inputs);
}

template <typename Cache>
FockSpaceFunction StrongSimulator::computeNoSuperposition(const std::vector<DecomposedNoisyFockState>& inputs) {
    logical_perf = 0;
    if (inputs.size() == 1 && inputs.front().components.size() == 1)
        return computeSingleFockState(inputs.front().components.front(), inputs.front().n, inputs.front().probability);

    // Each distinct (selection count, group) is computed once, weighted by the largest input holding it.
    using Key = std::pair<int, FockState>;
    std::map<Key, double> keys;
    std::size_t visited = 0;
    for (const auto& input : inputs)
        for (const auto& component : input.components) {
            poll.every(visited++);
            Key key(compute_selection_n(input.n, component.n()), component);
            double& weight = keys[std::move(key)];
            weight = std::max(weight, input.probability);
        }

    Cache cache(0.1 * threshold);
    cache.poll = poll;
    {
        const auto range = progress.sub_task(0.0, 0.5);
        const double key_count = static_cast<double>(keys.size());
        std::size_t index = 0;
        std::optional<int> mask_selection;
        for (const auto& [key, weight] : keys) {
            const auto& [selection, component] = key;
            // After a callback that changed the back-end, the run's settings are back but not its mask. The
            // outputs cached so far stay valid: they depend on the mask and the matrix's size only.
            if (_report(static_cast<double>(index++) / key_count, "Computing probability distributions..."))
                mask_selection.reset();
            if (mask_selection != selection) {
                backend->setMask(make_mask(selection, component));
                mask_selection = selection;
            }
            backend->setInputState(component);
            std::vector<double> probabilities = backend->computeProbabilities();
            cache.set_output_states(selection, component.n(), [this] { return backend->getFockSpace(); });
            cache.add_result(selection, component, weight, std::move(probabilities));
        }
        if constexpr (std::is_same_v<Cache, simulators::details::MapCache>) cache.clear_internal_cache();
    }

    // Stage 2. Inputs that share their largest group (same selection count, same state) meet its outputs
    // once: their other groups are merged first, weighted by the input probabilities and summed per merged
    // state, and that sum is merged with the shared group. A sum is never below the products it gathers,
    // so nothing that a merge input by input keeps is dropped, and the work is that of the distinct sums.
    struct Visit {
        const Key* shared;      // the key of the input's largest group
        std::size_t input;      // position in `inputs`
        std::size_t component;  // position of that group among the input's components
    };
    std::vector<Visit> visits;
    visits.reserve(inputs.size());
    int max_n = 0;
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        poll.every(index);
        const DecomposedNoisyFockState& input = inputs[index];
        max_n = std::max(max_n, input.n);
        if (input.components.empty()) continue;
        const std::size_t largest = largest_component(input.components);
        const FockState& shared = input.components[largest];
        visits.push_back({&keys.find(Key(compute_selection_n(input.n, shared.n()), shared))->first, index, largest});
    }
    std::stable_sort(visits.begin(), visits.end(),
                     [](const Visit& a, const Visit& b) { return *a.shared < *b.shared; });

    // The sums are over the back-end's output modes, which a rectangular matrix sets apart from the input's.
    const int output_modes = backend->outputModeCount();
    simulators::details::MergedOutputs outputs(output_modes, max_n);
    {
        const auto range = progress.sub_task(0.5, 1.0);
        const double visit_count = static_cast<double>(visits.size());
        std::vector<typename Cache::Part> parts;
        FockSpaceFunction partial;
        for (std::size_t position = 0; position < visits.size(); ++position) {
            const Visit& visit = visits[position];
            const DecomposedNoisyFockState& input = inputs[visit.input];
            parts.clear();
            for (std::size_t index = 0; index < input.components.size(); ++index) {
                if (index == visit.component) continue;
                const FockState& component = input.components[index];
                const int selection = compute_selection_n(input.n, component.n());
                parts.emplace_back(cache.output_record(selection, component.n()),
                                   cache.result_record(selection, component));
            }
            const auto& [shared_selection, shared] = *visit.shared;
            if (!parts.empty())
                cache.merge_into(parts, input.probability, input.probability, partial);
            else if (input.probability != 0)
                partial[FockState(output_modes)] += input.probability;
            if (position + 1 == visits.size() || visits[position + 1].shared != visit.shared) {
                const typename Cache::Part last(cache.output_record(shared_selection, shared.n()),
                                                cache.result_record(shared_selection, shared));
                logical_perf += cache.merge_partial_into(partial, last, outputs);
                partial.clear();
            }
            _report(static_cast<double>(position + 1) / visit_count, "Recombining distributions...");
        }
    }
    FockSpaceFunction result = outputs.take(poll);
    result.normalize(poll);
    return result;
}

template FockSpaceFunction StrongSimulator::computeNoSuperposition<simulators::details::VectorCache>(
    const std::vector<DecomposedNoisyFockState>&);
template FockSpaceFunction StrongSimulator::computeNoSuperposition<simulators::details::MapCache>(
    const std::vector<DecomposedNoisyFockState>&);

FockSpaceFunction StrongSimulator::computeSingleFockState(const FockState& state, int n, double probability) {
    backend->setMask(make_mask(compute_selection_n(n, state.n()), state));
    backend->setInputState(state);
    FockSpaceFunction f = backend->computeProbabilityDistribution();
    const double weight = f.weight(poll);
    logical_perf += probability * weight;
    if (weight > zero_probability) f.divide(weight, poll);
    return f;
}

// ---- Road from a photon source -------------------------------------------------------------------------

FockSpaceFunction StrongSimulator::computeNoSuperposition(const Source& source, const FockState& expected_input) {
    const SourceInputWalk walk(source, expected_input, simulators::photon_minimum(min_photons_filter, herald_photons));
    // The floor is the one the source's own distribution would meet: its largest input times the precision.
    // The walk's inputs gather every emitter outcome that the simulation cannot tell apart, so each holds one
    // or more inputs of that distribution and is kept whenever one of them would be.
    threshold = std::max(walk.largest_distribution_probability() * rel_precision, zero_probability);
    physical_perf = walk.physical_perf();
    // As the road through the distribution: the walk's inputs may gather several inputs of the distribution
    // and lie above its largest one, but a precision of 1 or more keeps none of them there, nor here.
    an_input_passes_the_filter = walk.physical_perf() > 0;
    _check_precision_keeps_an_input(an_input_passes_the_filter);

    std::vector<DecomposedNoisyFockState> inputs;
    walk.for_each_above(threshold, [&](const std::vector<FockState>& groups, int photons, double probability) {
        poll.every(inputs.size());
        inputs.push_back({probability, groups, photons});
    });
    // The floor has chosen the inputs; their outputs are merged as those of an input distribution without
    // superpositions are: `threshold` ends at the simulator's zero, and the merges cut at a tenth of it.
    threshold = zero_probability;
    if (use_vector_cache) return computeNoSuperposition<simulators::details::VectorCache>(inputs);
    return computeNoSuperposition<simulators::details::MapCache>(inputs);
}
