/*
 * Draws random noisy input states for a photon source. The source lists how many emitters can give
 * a signal photon, an additional photon, a pair or nothing, with the multinomial probability of
 * each combination that passes the photon filter, and turns that list into a cumulative table.
 * Unless the source is perfect, a sample is one event drawn from the table, shuffled over the
 * emitters and walked to sort its photons into common and fresh tags. The result is either one
 * tagged state or a list of groups. Randomness comes from the thread's generator, so the order of
 * the draws decides the samples.
 */
#include "source/source_sampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "runtime/memory_budget.hpp"
#include "runtime/rng.hpp"
#include "source/log_factorials.hpp"
#include "source/source.hpp"
#include "states/fock_state_codes.hpp"

namespace {

/// A uniform double in [0, 1) from the next two 32-bit outputs of the thread's generator, the first one
/// taken as the low half: (w1 + w2 2^32) 2^-64, kept below 1 when the sum rounds up to 2^64.
double uniform_from_two_words() {
    // The two draws stay in separate statements because the operands of one expression have no
    // fixed evaluation order, and swapping the words would change the samples of a given seed.
    const double low = static_cast<double>(RNG::rng());
    const double high = static_cast<double>(RNG::rng());
    const double u = (low + high * 4294967296.0) * 0x1p-64;
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

void check_sample_count(int count) {
    if (count < 0) throw std::length_error(fmt::format("Sample count must be at least 0 (got {})", count));
}

/// Numbers the fresh tags of one sample from 1; refuses to pass the last tag.
void check_fresh_tags(int fresh) {
    // A tag is stored in one unsigned char and 0 is the common tag, so a 256th fresh tag would
    // wrap to 0 and merge with the common photons.
    if (fresh > 255) throw std::runtime_error("Too many distinguishable photons: more than 255 noise tags needed");
}

}  // namespace

// An event (i, j, k) has weight n! / (i! j! k! z!) P1^i P1b^j P2^k P0^z, where z emitters give
// nothing. The loops carry a = P1^i / i!, b and c as running products. With n = 2, P1 = 0.6, P0 =
// 0.4, event (1, 0, 0) gets 2 x 0.6 x 0.4 = 0.48, beside 0.16 for none and 0.36 for two; a filter
// of 1 leaves a physical_perf of 0.84.
SamplerProbTable Source::_compute_sampler_prob_table(int n, int min_photons_filter) const {
    const EmitterLaw law = emitter_law();
    const double P1 = law.signal, P1b = law.additional, P2 = law.pair, P0 = law.nothing;
    SamplerProbTable table;
    double F = 1;
    for (int k = 2; k <= n; ++k) F *= k;
    // Beyond 170 emitters n! is no longer a double: the multinomial terms are then taken in log space.
    const bool log_space = !std::isfinite(F);
    const LogFactorials log_factorial(log_space ? n : 0);

    double a = 1;
    for (int i = 0; i <= n; ++i) {
        if (i >= 1) {
            // With a zero probability only the count 0 can occur, so the loop ends after its first
            // pass with the factor still 1.
            if (P1 <= 0) break;
            a = a * P1 / i;
        }
        double b = 1;
        for (int j = 0; j <= n - i; ++j) {
            if (j >= 1) {
                if (P1b <= 0) break;
                b = b * P1b / j;
            }
            double c = 1;
            for (int k = 0; k <= n - i - j; ++k) {
                if (k >= 1) {
                    if (P2 <= 0) break;
                    c = c * P2 / k;
                }
                // A pair counts for two photons. The loop continues rather than stops, since a
                // larger k may still reach the filter and c has to keep its running product.
                if (i + j + 2 * k < min_photons_filter) continue;
                const int z = n - i - j - k;
                // When every emitter delivers something, only events that use all n emitters are
                // possible; the others would have weight zero and are not listed.
                if (P0 <= 0 && z > 0) continue;
                double probability;
                if (log_space) {
                    probability = std::exp(log_factorial(n) - log_factorial(i) - log_factorial(j) - log_factorial(k) -
                                           log_factorial(z) + power_log(P1, i) + power_log(P1b, j) + power_log(P2, k) +
                                           power_log(P0, z));
                } else {
                    double u = std::pow(P0, static_cast<double>(z));
                    for (int divisor = 2; divisor <= z; ++divisor) u /= divisor;
                    probability = ((F * a) * b) * c * u;
                }
                table.events.push_back({i, j, k});
                table.probabilities.push_back(probability);
            }
        }
    }
    // This is the probability that no emitter delivers, taken before any filtering, so it is set
    // even when the filter drops the vacuum event.
    table.zpp = std::pow(P0, static_cast<double>(n));
    for (const double probability : table.probabilities) table.physical_perf += probability;
    table.min_photons_filter = min_photons_filter;
    return table;
}

// Dividing by the total makes the draw conditional on passing the filter, while physical_perf
// keeps the unnormalised mass. Probabilities 0.25, 0.25, 0.5 give the cumulative entries 0.25 and
// 0.5. Events and cumulative entries must keep the same order, as a draw links them by position
// alone.
SourceSampler Source::create_sampler(const FockState& expected_input, int min_photons_filter) const {
    SamplerProbTable table = _compute_sampler_prob_table(expected_input.n(), min_photons_filter);
    SourceSampler sampler;
    sampler.events = std::move(table.events);
    // Normalised running sums of all but the last probability, as a discrete distribution keeps them.
    if (!table.probabilities.empty()) {
        double total = 0;
        for (const double probability : table.probabilities) total += probability;
        double running = 0;
        sampler.cumulative.reserve(table.probabilities.size() - 1);
        for (std::size_t index = 0; index + 1 < table.probabilities.size(); ++index) {
            running += table.probabilities[index] / total;
            sampler.cumulative.push_back(running);
        }
    }
    sampler.zpp = table.zpp;
    sampler.physical_perf = table.physical_perf;
    sampler.min_photons_filter = table.min_photons_filter;
    sampler.expected_input = expected_input;
    sampler.indistinguishability = indistinguishability_;
    sampler.additional_distinguishable = additional_distinguishable();
    sampler.perfect = is_perfect();
    return sampler;
}

const SourceSampler::Event& SourceSampler::_draw_event() const {
    const double u = uniform_from_two_words();
    const auto index =
        static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
    // This happens only with an empty event list, where the index is 0.
    if (index >= events.size())
        throw std::out_of_range(
            fmt::format("No source event delivers at least {} photons: nothing to sample", min_photons_filter));
    return events[index];
}

// The exact comparisons single out the two ends, where the tag of a signal photon is certain and
// no random words are used for it.
SourceSampler::HOMType SourceSampler::_hom_type() const noexcept {
    if (indistinguishability == 0) return Distinguishable;
    if (indistinguishability == 1) return Indistinguishable;
    return Partial;
}

// `kinds` needs one slot per emitter, at least as many as the event uses. Every slot is rewritten,
// so the buffer can serve sample after sample. For 4 emitters and one signal plus one pair, the
// slots start as Signal, Pair, NoPhoton, NoPhoton before the shuffle.
void SourceSampler::_spread(const Event& event, std::vector<PhotonType>& kinds) const {
    auto cursor = std::fill_n(kinds.begin(), event.n_signal, Signal);
    cursor = std::fill_n(cursor, event.n_additional, Additional);
    cursor = std::fill_n(cursor, event.n_pair, Pair);
    std::fill(cursor, kinds.end(), NoPhoton);
    std::shuffle(kinds.begin(), kinds.end(), RNG::rng);
}

namespace {

/// Walks the emitters of one spread class and reports each delivered photon as (mode, fresh tag or not),
/// signal photons before the additional photon of a pair, drawing the Partial trials in walk order.
class PhotonWalk {
public:
    // Each signal photon takes the common tag with the square root of the indistinguishability, so
    // that two of them share it with the full value: 0.81 gives 0.9 each, and 0.9 x 0.9 = 0.81.
    // The walk keeps a reference, so the sampler must outlive it.
    PhotonWalk(const SourceSampler& sampler, SourceSampler::HOMType hom)
        : sampler_(sampler), hom_(hom), signal_common_(std::sqrt(sampler.indistinguishability)) {}

    template <typename Deliver>
    void run(const std::vector<SourceSampler::PhotonType>& kinds, Deliver deliver) const {
        // The code holds one mode per expected photon, so the emitter index reads its mode
        // directly; `kinds` must not be longer than the code.
        const unsigned char* modes = sampler_.expected_input.code().data();
        for (std::size_t emitter = 0; emitter < kinds.size(); ++emitter) {
            const int mode = modes[emitter];
            const SourceSampler::PhotonType kind = kinds[emitter];
            if (kind == SourceSampler::Signal || kind == SourceSampler::Pair) deliver(mode, _signal_is_fresh());
            if (kind == SourceSampler::Additional || kind == SourceSampler::Pair)
                deliver(mode, sampler_.additional_distinguishable);
        }
    }

private:
    bool _signal_is_fresh() const {
        switch (hom_) {
            case SourceSampler::Distinguishable:
                return true;
            case SourceSampler::Indistinguishable:
                return false;
            default:
                return !(uniform_from_two_words() < signal_common_);
        }
    }

    const SourceSampler& sampler_;
    SourceSampler::HOMType hom_;
    double signal_common_;
};

}  // namespace

// Sizes each sample as if it held the photons of the largest event, with `extra_bytes` added per
// sample for the caller's own needs. The generating methods call it before they reserve storage.
void SourceSampler::require_samples_fit(std::size_t count, bool separated, double extra_bytes) const {
    int photons = perfect ? expected_input.n() : 0;
    for (const Event& event : events) photons = std::max(photons, event.photons());
    const auto code = static_cast<std::size_t>(photons);
    const double code_bytes = CodeBuffer::heap_bytes(code);
    // A noisy state and its tag array; or the list of groups (each fresh-tag photon alone, then the tag-0 ones),
    // the photon codes of the groups together at most those of the whole state.
    const double sample_bytes =
        separated ? sizeof(std::vector<FockState>) + Memory::heap_block((code + 1) * sizeof(FockState)) + code_bytes
                  : sizeof(NoisyFockState) + Memory::heap_block(std::max<std::size_t>(code, 1)) + code_bytes;
    Memory::require_list(count, sample_bytes + extra_bytes, 0, [&](double bytes, double room) {
        return fmt::format("{} noisy input states of up to {} photons take {}", count, photons,
                           Memory::beyond_room(bytes, room));
    });
}

std::vector<NoisyFockState> SourceSampler::generate_samples(int count) const {
    check_sample_count(count);
    require_samples_fit(static_cast<std::size_t>(count), false);
    std::vector<NoisyFockState> samples;
    samples.reserve(static_cast<std::size_t>(count));
    if (perfect) {
        for (int sample = 0; sample < count; ++sample) samples.emplace_back(expected_input);
        return samples;
    }
    const int m = expected_input.m();
    std::vector<PhotonType> kinds(static_cast<std::size_t>(expected_input.n()));
    std::vector<int> common(m, 0), fresh(m, 0);  // per mode: tag-0 photons, fresh-tag photons
    const PhotonWalk walk(*this, _hom_type());
    for (int sample = 0; sample < count; ++sample) {
        const Event& event = _draw_event();
        // A vacuum sample skips the shuffle, so it leaves the generator where the event draw put
        // it.
        if (event.photons() == 0) {
            samples.emplace_back(FockState(m));
            continue;
        }
        _spread(event, kinds);
        walk.run(kinds, [&](int mode, bool is_fresh) { ++(is_fresh ? fresh : common)[mode]; });

        // Photon code and tags, mode by mode: the tag-0 photons first, then the fresh ones numbered from 1
        // across the whole sample.
        const std::size_t photons = static_cast<std::size_t>(event.photons());
        CodeBuffer::check_size(photons);
        // Both arrays hold exactly the photons of the event, so the walk must deliver that number:
        // one per signal or additional emitter, two per pair.
        CodeBuffer code(photons);
        auto tags = std::make_unique<unsigned char[]>(photons);
        unsigned char* code_out = code.data();
        unsigned char* tag_out = tags.get();
        int next_fresh = 1;
        for (int mode = 0; mode < m; ++mode) {
            if (common[mode] + fresh[mode] == 0) continue;
            // Tested before the tags of the mode are written: with 253 tags used, two more fresh
            // photons take 254 and 255, and a third would throw.
            check_fresh_tags(next_fresh - 1 + fresh[mode]);
            for (int photon = 0; photon < common[mode]; ++photon) {
                *code_out++ = static_cast<unsigned char>(mode);
                *tag_out++ = 0;
            }
            for (int photon = 0; photon < fresh[mode]; ++photon) {
                *code_out++ = static_cast<unsigned char>(mode);
                *tag_out++ = static_cast<unsigned char>(next_fresh++);
            }
            // The counters outlive the sample and must be zero for the next one; the modes skipped
            // above already are.
            common[mode] = fresh[mode] = 0;
        }
        samples.emplace_back(FockState(m, std::move(code)), std::move(tags));
    }
    return samples;
}

std::vector<std::vector<FockState>> SourceSampler::generate_separated_samples(int count) const {
    check_sample_count(count);
    require_samples_fit(static_cast<std::size_t>(count), true);
    std::vector<std::vector<FockState>> samples;
    samples.reserve(static_cast<std::size_t>(count));
    if (perfect) {
        for (int sample = 0; sample < count; ++sample) samples.push_back({expected_input});
        return samples;
    }
    const int m = expected_input.m();
    std::vector<PhotonType> kinds(static_cast<std::size_t>(expected_input.n()));
    std::vector<int> common(m, 0);
    const PhotonWalk walk(*this, _hom_type());
    for (int sample = 0; sample < count; ++sample) {
        const Event& event = _draw_event();
        _spread(event, kinds);
        std::vector<FockState> groups;
        std::fill(common.begin(), common.end(), 0);
        bool any_common = false;
        walk.run(kinds, [&](int mode, bool is_fresh) {
            if (is_fresh) {
                // Fresh photons stand apart by being groups of their own and need no tag number,
                // so the limit of 255 does not apply here.
                groups.push_back(single_photon_state(m, mode));
            } else {
                ++common[mode];
                any_common = true;
            }
        });
        // The common photons form one last group. Without any, it is added only when there are no
        // fresh photons either, so a vacuum event gives one vacuum state instead of an empty list.
        // On two modes, a fresh photon on mode 0 and two common ones on mode 1 give the groups (1,
        // 0) and (0, 2).
        if (any_common || groups.empty()) groups.push_back(fock_state_from_counts(common));
        samples.push_back(std::move(groups));
    }
    return samples;
}
