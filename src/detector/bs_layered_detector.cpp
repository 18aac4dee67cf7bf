#include "detector/bs_layered_detector.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "runtime/memory_budget.hpp"
#include "spaces/footprint.hpp"
#include "spaces/fs_products.hpp"
#include "states/fock_state_codes.hpp"
#include "states/math_utils.hpp"

namespace Detector {

namespace {

// One enumeration at a time in the process: the memory check of each sees what the others hold. A child forked
// while a thread of its parent enumerated (from a sampler's progress callback) has no such thread: it starts
// with a free lock of its own, built over the copy of the held one.
std::timed_mutex enumeration_lock;

void renew_lock_in_child() noexcept { new (&enumeration_lock) std::timed_mutex(); }

[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, renew_lock_in_child);

// How often a thread waiting for another's enumeration polls its run.
constexpr auto wait_poll_interval = std::chrono::milliseconds(10);

}  // namespace

// The laws enumerated by the detectors of one layer count and reflectivity, by photon count; read and written
// under the enumeration lock.
struct BSLayeredDetector::SharedLaws {
    std::map<int, std::vector<double>> by_photons;
};

namespace {

// The laws of the detectors alive, by layer count and reflectivity (its bits: the same number gives the same
// laws to the last bit): the detectors of every mode, and their clones on every sampling thread, enumerate each
// law once. An entry lives as long as a detector of its settings.
using LawsKey = std::pair<int, std::uint64_t>;
std::mutex laws_registry_lock;
std::map<LawsKey, std::weak_ptr<void>> laws_registry;

}  // namespace

std::shared_ptr<BSLayeredDetector::SharedLaws> BSLayeredDetector::_laws_for(int bs_layers, double reflectivity) {
    const LawsKey key(bs_layers, std::bit_cast<std::uint64_t>(reflectivity));
    const std::lock_guard lock(laws_registry_lock);
    std::weak_ptr<void>& entry = laws_registry[key];
    if (auto laws = std::static_pointer_cast<SharedLaws>(entry.lock())) return laws;
    auto laws = std::make_shared<SharedLaws>();
    entry = laws;
    std::erase_if(laws_registry, [](const auto& item) { return item.second.expired(); });
    return laws;
}

BSLayeredDetector::BSLayeredDetector(int bs_layers, double reflectivity, std::string name)
    : ADetector(General, std::move(name)),
      bs_layers_(bs_layers),
      reflectivity_(reflectivity),
      laws_(_laws_for(bs_layers, reflectivity)) {
    if (bs_layers < 0 || bs_layers > max_bs_layers)
        throw std::invalid_argument(fmt::format(
            "bs_layers must be in [0,{}] (got {}): {} is the largest layer count, as the 2^layers outputs must fit "
            "the {} modes of a state",
            max_bs_layers, bs_layers, max_bs_layers, FockState::max_modes));
    // Written so that NaN fails too: a NaN reflectivity would turn every detection vector into zeros.
    if (!(reflectivity >= 0.0 && reflectivity <= 1.0))
        throw std::invalid_argument(fmt::format("reflectivity must be in [0,1] (got {})", reflectivity));
}

bool BSLayeredDetector::is_deterministic(int n) const { return n < 2; }

int BSLayeredDetector::sample(int n) const {
    _check_photon_count(n);
    if (is_deterministic(n)) return n;
    return ADetector::sample(n);
}

void BSLayeredDetector::accept(IDetectorVisitor& visitor) const { visitor.visit(*this); }

std::unique_ptr<ADetector> BSLayeredDetector::clone() const { return std::make_unique<BSLayeredDetector>(*this); }

FockSpaceFunction BSLayeredDetector::_get_next_layer(const FockSpaceFunction& f,
                                                     InterruptSignalHandler::Poll poll) const {
    FockSpaceFunction result;
    std::vector<FockSpaceFunction> splits;
    std::size_t parent = 0;
    for (const auto& [state, weight] : f) {
        poll.every(parent++);
        splits.clear();
        splits.reserve(state.m());
        for (const int photons : state.to_vect()) {
            FockSpaceFunction split;
            for (int reflected = 0; reflected <= photons; ++reflected)
                split.set(fock_state_from_counts({reflected, photons - reflected}),
                          binomial_term(photons, reflected, reflectivity_));
            splits.push_back(std::move(split));
        }
        for (const auto& [child, child_weight] : tensor_product(splits, 0.0)) result[child] = weight * child_weight;
    }
    return result;
}

double BSLayeredDetector::arrangements(int photons, int layer) const noexcept {
    if (reflectivity_ == 0.0 || reflectivity_ == 1.0) return 1.0;
    return MathUtils::state_count(1 << layer, photons);  // every placement over the 2^layer outputs
}

double BSLayeredDetector::enumeration_bytes(int photons) const noexcept {
    // A map entry: its node (link, state, weight, cached hash) and, past the photons a state keeps inline, the
    // heap array of its code; a bucket per entry and up to one more, and a rehash holds the old array beside a
    // new one of twice its size.
    const double node = Footprint::node_bytes<FockSpaceFunction::Map>() +
                        CodeBuffer::heap_bytes(static_cast<std::size_t>(std::max(photons, 0)));
    const double bucket = sizeof(void*);
    double peak = 0.0;
    for (int layer = 1; layer <= bs_layers_; ++layer)
        peak = std::max(peak, arrangements(photons, layer - 1) * (node + 2 * bucket) +
                                  arrangements(photons, layer) * (node + 3 * bucket));
    return peak;
}

void BSLayeredDetector::_require_enumeration_fits(int n) const {
    const double bytes = enumeration_bytes(n);
    Memory::require(bytes, [&](double room) {
        return fmt::format(
            "The law of a detector of {} beam-splitter layers for {} photons enumerates up to {:.3g} arrangements "
            "over {} outputs, {}",
            bs_layers_, n, arrangements(n, bs_layers_), 1 << bs_layers_, Memory::beyond_room(bytes, room));
    });
}

void BSLayeredDetector::require_law_fits(int n) const {
    if (n <= 1 || !(enumeration_bytes(n) > Memory::kUncheckedBytes)) return;
    const InterruptSignalHandler::Poll poll = PollScope::current();
    std::unique_lock lock(enumeration_lock, std::defer_lock);
    while (!lock.try_lock_for(wait_poll_interval)) poll();
    if (!laws_->by_photons.contains(n)) _require_enumeration_fits(n);
}

bool BSLayeredDetector::may_report(int n, int k) const {
    _check_photon_count(n);
    // With photons spread over two outputs or more, every arrangement has a positive weight, and some fires k
    // outputs for each k up to the photons or the outputs, whichever is fewer.
    const bool photons_spread = n >= 2 && bs_layers_ > 0 && reflectivity_ != 0.0 && reflectivity_ != 1.0;
    if (!photons_spread) return k == std::min(n, 1);
    return k >= 1 && k <= std::min(n, 1 << bs_layers_);
}

std::vector<double> BSLayeredDetector::_inner_detect(int n) const {
    _check_photon_count(n);
    std::vector<double> result(n + 1, 0.0);
    if (n <= 1) {
        result[n] = 1.0;
        return result;
    }
    const InterruptSignalHandler::Poll poll = PollScope::current();
    std::unique_lock lock(enumeration_lock, std::defer_lock);
    while (!lock.try_lock_for(wait_poll_interval)) poll();
    if (const auto found = laws_->by_photons.find(n); found != laws_->by_photons.end()) return found->second;

    _require_enumeration_fits(n);
    FockSpaceFunction arrangements(fock_state_from_counts({n}), 1.0);
    for (int layer = 0; layer < bs_layers_; ++layer) arrangements = _get_next_layer(arrangements, poll);
    for (const auto& [state, weight] : arrangements) {
        int fired = 0;
        for (const int photons : state.to_vect()) fired += photons > 0;
        result[fired] += weight;
    }
    laws_->by_photons.emplace(n, result);
    return result;
}

}  // namespace Detector
