// Ties are decided by exact equality of scores, so each square must be rounded
// before it is added: no fused multiply-add anywhere in this unit. The pragma
// comes before every include so all functions here share one set of options.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "sqdiff_kernel.h"

#include <algorithm>

namespace {

// One pass of series position t over the block for one lag. Unit stride in
// all three arrays, no aliasing, so compilers vectorise it at -O2; vector
// lanes add and multiply exactly as the scalar code does.
inline void addSquares(const double* __restrict__ centre,
                       const double* __restrict__ neighbour,
                       double* __restrict__ acc, int n) {
  for (int j = 0; j < n; ++j) {
    const double d = centre[j] - neighbour[j];
    const double sq = d * d;
    acc[j] += sq;
  }
}

}  // namespace

void sqDiffRun(const double* z, std::ptrdiff_t c0, int n, const int* offsets,
               int L, std::ptrdiff_t N, int T, double* acc) {
  std::fill(acc, acc + static_cast<std::ptrdiff_t>(L) * n, 0.0);
  // t outermost keeps each (cell, lag) sum in ascending t.
  for (int t = 0; t < T; ++t) {
    const double* centre = z + c0 + N * t;
    for (int i = 0; i < L; ++i) {
      addSquares(centre, centre + offsets[i], acc + static_cast<std::ptrdiff_t>(i) * n, n);
    }
  }
}

int sqDiffBlockCells(int L) {
  // About 64 KiB of accumulators, between 64 and 2048 cells.
  const int target = 8192 / std::max(L, 1);
  return std::min(2048, std::max(64, target));
}
