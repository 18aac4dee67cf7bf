#pragma once

#include <cmath>
#include <complex>
#include <limits>

namespace Circuit {

/// |z|^2 as Re^2 + Im^2, and +infinity when either part is infinite (even when the other is not a number).
inline double squaredModulus(std::complex<double> z) noexcept {
    if (std::isinf(z.real()) || std::isinf(z.imag())) return std::numeric_limits<double>::infinity();
    return z.real() * z.real() + z.imag() * z.imag();
}

}  // namespace Circuit
