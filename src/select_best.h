// The selection rule of the scorers that take one cell at a time (the
// blocked kernel has its own, vectorised, in sqdiff_kernel_body.h).
#ifndef VELTRIM_SELECT_BEST_H
#define VELTRIM_SELECT_BEST_H

#include "random_stream.h"

#include <Rcpp.h>

#include <cmath>

// Inlined into the cell loops. The best value comes from a branch-free scan
// (a NaN never replaces it, and an equal value keeps the earlier one), then
// the ties are counted: the tie list and so every draw are those of the
// strict left-to-right rule.
template <bool Minimize>
inline int selectBest(const double* scores, R_xlen_t n, RandomStream& stream) {
  // A NaN score is never selected: the best is taken over the numbers only.
  R_xlen_t first = 0;
  while (first < n && std::isnan(scores[first])) ++first;
  if (first == n) return NA_INTEGER;
  double best = scores[first];
  for (R_xlen_t i = first + 1; i < n; ++i) {
    const double s = scores[i];
    best = Minimize ? (s < best ? s : best) : (s > best ? s : best);
  }
  R_xlen_t ties = 0;
  for (R_xlen_t i = first; i < n; ++i) ties += (scores[i] == best);
  R_xlen_t pick = 0;
  if (ties >= 2) {
    // Exactly one draw per tied selection, so seeded results repeat.
    pick = static_cast<R_xlen_t>(std::floor(static_cast<double>(ties) * drawTieBreak(stream)));
  }
  for (R_xlen_t i = first;; ++i) {
    if (scores[i] == best && pick-- == 0) return static_cast<int>(i + 1);
  }
}

// The 1-based index of the best score, NA_INTEGER when no score is a number.
inline int selectBestInline(const double* scores, R_xlen_t n, bool minimize,
                            RandomStream& stream) {
  return minimize ? selectBest<true>(scores, n, stream) : selectBest<false>(scores, n, stream);
}

#endif
