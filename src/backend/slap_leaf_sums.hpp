#pragma once

// The sums of the SLAP walk's leaves below one node, compiled for several instruction sets and chosen at run
// time like the permanent walks and the layer steps.

#include <cstddef>

namespace Backend {

/// For j < count: re[j] = sum over photons b < n, in order, of (a_re[b][j] l_re[b] - a_im[b][j] l_im[b]) and
/// im[j] likewise of (a_re[b][j] l_im[b] + a_im[b][j] l_re[b]), each product rounded before its sum (no fused
/// multiply-add): the bits of the leaf-by-leaf loop. a_re[b] = columns_re + b * stride, same for the imaginary
/// parts. O(n x count), vector loops over j.
void slapLeafSums(double* re, double* im, std::size_t count, const double* columns_re, const double* columns_im,
                  std::size_t stride, int n, const double* l_re, const double* l_im);

}  // namespace Backend
