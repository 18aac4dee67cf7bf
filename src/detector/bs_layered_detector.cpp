#include "detector/bs_layered_detector.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "spaces/fs_products.hpp"
#include "states/fock_state_codes.hpp"

namespace Detector {

BSLayeredDetector::BSLayeredDetector(int bs_layers, double reflectivity, std::string name)
    : ADetector(General, std::move(name)), bs_layers_(bs_layers), reflectivity_(reflectivity) {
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

FockSpaceFunction BSLayeredDetector::_get_next_layer(const FockSpaceFunction& f) const {
    FockSpaceFunction result;
    std::vector<FockSpaceFunction> splits;
    for (const auto& [state, weight] : f) {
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

std::vector<double> BSLayeredDetector::_inner_detect(int n) const {
    _check_photon_count(n);
    std::vector<double> result(n + 1, 0.0);
    if (n <= 1) {
        result[n] = 1.0;
        return result;
    }
    FockSpaceFunction arrangements(fock_state_from_counts({n}), 1.0);
    for (int layer = 0; layer < bs_layers_; ++layer) arrangements = _get_next_layer(arrangements);
    for (const auto& [state, weight] : arrangements) {
        int fired = 0;
        for (const int photons : state.to_vect()) fired += photons > 0;
        result[fired] += weight;
    }
    return result;
}

}  // namespace Detector
