#pragma once

// The exact back-ends by kind, for tests that run the same case on each of them.

#include <memory>
#include <type_traits>

#include "backend/matrix.hpp"
#include "backend/prob_backend.hpp"
#include "backend/slap.hpp"
#include "backend/slos.hpp"
#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"

namespace backend_test {

enum class Kind { SLOS, SLOS_V2, SLOS_V3, SLAP };
inline constexpr Kind all_kinds[] = {Kind::SLOS, Kind::SLOS_V2, Kind::SLOS_V3, Kind::SLAP};

inline const char* name_of(Kind kind) {
    switch (kind) {
        case Kind::SLOS:
            return "SLOS";
        case Kind::SLOS_V2:
            return "SLOS_V2";
        case Kind::SLOS_V3:
            return "SLOS_V3";
        case Kind::SLAP:
            return "SLAP";
    }
    return "";
}

/// A back-end of `kind` on the unitary `u`: an object of `Wrap<B>`, B the kind's class, so that a test may
/// give every kind the same subclass.
template <template <class> class Wrap = std::type_identity_t>
std::shared_ptr<Backend::IProbBackend> make_backend(Kind kind, const Matrix& u) {
    std::shared_ptr<Backend::IProbBackend> backend;
    switch (kind) {
        case Kind::SLOS:
            backend = std::make_shared<Wrap<Backend::SLOS>>();
            break;
        case Kind::SLOS_V2:
            backend = std::make_shared<Wrap<Backend::SLOS_V2>>();
            break;
        case Kind::SLOS_V3:
            backend = std::make_shared<Wrap<Backend::SLOS_V3>>();
            break;
        case Kind::SLAP:
            backend = std::make_shared<Wrap<Backend::SLAP>>();
            break;
    }
    backend->setUnitary(u);
    return backend;
}

}  // namespace backend_test
