// Grid geometry of a column-major value array (first axis fastest).
#include "fp_contract_off.h"

#include "geometry.h"
#include "exact_float.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

namespace {

// Two's-complement reading of a wrapped 32-bit sum or product.
int wrapToInt(std::uint32_t x) {
  int r;
  std::memcpy(&r, &x, sizeof r);
  return r;
}

}  // namespace

std::vector<int> computeStrides(const std::vector<int>& extents) {
  const int D = static_cast<int>(extents.size());
  std::vector<int> strides(D, 0);
  if (D == 0) return strides;
  strides[0] = 1;
  // Wrapping product: a grid with a zero extent holds no cell, yet the running
  // product before that extent may pass 32 bits. Such strides are never used.
  std::uint32_t s = 1;
  for (int k = 1; k < D; ++k) {
    s *= static_cast<std::uint32_t>(extents[k - 1]);
    strides[k] = wrapToInt(s);
  }
  return strides;
}

std::vector<std::vector<int> > computeLagSteps(const NumericMatrix& lags) {
  if (!Rf_isMatrix(lags)) throw Rcpp::not_a_matrix();
  const int L = lags.nrow();
  const int W = lags.ncol();
  std::vector<std::vector<int> > steps(L, std::vector<int>(W, 0));
  for (int i = 0; i < L; ++i) {
    for (int k = 0; k < W; ++k) {
      const double x = lags[static_cast<R_xlen_t>(i) + static_cast<R_xlen_t>(L) * k];
      steps[i][k] = static_cast<int>(std::round(x));  // halves away from zero
    }
  }
  return steps;
}

std::vector<int> computeLagOffsets(const std::vector<std::vector<int> >& steps,
                                   const std::vector<int>& strides) {
  const std::size_t L = steps.size();
  const std::size_t D = strides.size();
  std::vector<int> offsets(L, 0);
  for (std::size_t i = 0; i < L; ++i) {
    // Wrapping sum: only a lag table whose interior box is empty can pass
    // 32 bits here, and its offsets are never used.
    std::uint32_t off = 0;
    for (std::size_t k = 0; k < D; ++k) {
      off += static_cast<std::uint32_t>(steps[i][k]) * static_cast<std::uint32_t>(strides[k]);
    }
    offsets[i] = wrapToInt(off);
  }
  return offsets;
}

double maxLagRadius(const NumericMatrix& lags) {
  if (!Rf_isMatrix(lags)) throw Rcpp::not_a_matrix();
  const int L = lags.nrow();
  const int W = lags.ncol();
  if (L <= 0 || W <= 0) return 0.0;
  double r = 0.0;
  for (int i = 0; i < L; ++i) {
    double s = 0.0;
    for (int k = 0; k < W; ++k) {
      const double x = lags[static_cast<R_xlen_t>(i) + static_cast<R_xlen_t>(L) * k];
      // The length decides the interior box, so it too is summed exactly.
      s = s + roundedHere(x * x);
    }
    const double len = std::sqrt(s);
    if (len > r) r = len;  // a NaN length never replaces r
  }
  return r;
}

void interiorRange(const std::vector<int>& extents, double r,
                   std::vector<int>& lo, std::vector<int>& hi, bool& empty) {
  const std::size_t D = extents.size();
  lo.assign(D, 0);
  hi.assign(D, 0);
  empty = false;
  if (D == 0) return;
  // These double expressions, not integer arithmetic on ceil(r), fix the
  // bounds: they differ by a cell when r's fraction does not survive 1 + r or
  // n - r, and the box must be exactly the one they give.
  const double m = std::ceil(1.0 + r);
  for (std::size_t k = 0; k < D; ++k) {
    lo[k] = static_cast<int>(m) - 1;
    hi[k] = static_cast<int>(std::floor(static_cast<double>(extents[k]) - r)) - 1;
    if (hi[k] < lo[k]) empty = true;
  }
}

bool odometerNext(std::vector<int>& idx, const std::vector<int>& lo,
                  const std::vector<int>& hi) {
  const std::size_t D = idx.size();
  for (std::size_t k = 0; k < D; ++k) {
    if (++idx[k] <= hi[k]) return true;
    idx[k] = lo[k];
  }
  return false;
}

void extractZ0(const NumericVector& z, int c, int N, int T, NumericVector& z0) {
  for (int t = 0; t < T; ++t) z0[t] = z[c + N * t];
}

void extractZLagged(const NumericVector& z, int c, const std::vector<int>& offsets,
                    int N, int T, NumericMatrix& zLagged) {
  const int L = static_cast<int>(offsets.size());
  const R_xlen_t rows = zLagged.nrow();
  for (int i = 0; i < L; ++i) {
    const int base = c + offsets[i];
    for (int t = 0; t < T; ++t) {
      zLagged[i + rows * t] = z[base + N * t];
    }
  }
}
