#pragma once

#include <cmath>
#include <complex>
#include <limits>

/// The squared magnitude re^2 + im^2 used throughout: by state vectors, the back-ends' probabilities, the
/// simulators and the circuit tools' fidelities (+infinity when a part is infinite, NaN for NaN).
inline double squared_magnitude(std::complex<double> amplitude) noexcept {
    const double re = amplitude.real(), im = amplitude.imag();
    if (std::isinf(re) || std::isinf(im)) return std::numeric_limits<double>::infinity();
    return re * re + im * im;
}
