// The plain per-cell traversal, kept for benchmarks (bench/bench.R builds it
// with VELTRIM_PER_CELL defined): copy, score, select, one cell at a time.
#include "fp_contract_off.h"

#ifdef VELTRIM_PER_CELL

#include "exact_float.h"
#include "geometry.h"
#include "interior_walk.h"
#include "random_stream.h"
#include "scorers.h"
#include "search_plan.h"
#include "select_best.h"

#include <Rcpp.h>

using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

namespace {

// Row i of zLagged is scored against z0: z0 = (1, 2) and row (3, 5) give 4 + 9 = 13. A NaN in
// either series makes that score NaN, which the selection skips.
NumericVector sqDiffObjective(const NumericVector& z0, const NumericMatrix& zLagged) {
  const R_xlen_t p = zLagged.nrow();
  const R_xlen_t q = zLagged.ncol();
  NumericVector out(p);
  for (R_xlen_t i = 0; i < p; ++i) {
    double s = +0.0;
    for (R_xlen_t t = 0; t < q; ++t) {
      // Column-major: lag i at time t sits p * t past the row's first value.
      const double d = z0[t] - zLagged[i + p * t];
      s = s + roundedHere(d * d);
    }
    out[i] = s;
  }
  return out;
}

struct PerCellSlabScorer {
  const NumericVector& z;
  const SearchPlan& plan;
  const bool minimize;
  // Sized once, T values and L x T, then overwritten for each cell.
  NumericVector z0;
  NumericMatrix zLagged;

  PerCellSlabScorer(const NumericVector& z_, const SearchPlan& plan_, bool minimize_)
      : z(z_), plan(plan_), minimize(minimize_), z0(plan_.T),
        zLagged(static_cast<int>(plan_.offsets.size()), plan_.T) {}

  // No R function is called between cells, so draws need no writing back here, unlike in the
  // function scorer.
  void scoreSlab(const Slab& slab, int* best, RandomStream& stream) {
    const int L = static_cast<int>(plan.offsets.size());
    forEachSlabCell(slab, [&](int c) {
      extractZ0(z, c, plan.N, plan.T, z0);
      extractZLagged(z, c, plan.offsets, plan.N, plan.T, zLagged);
      const NumericVector scores = sqDiffObjective(z0, zLagged);
      // Indexed by grid cell, so cells outside the box keep the caller's NA.
      best[c] = selectBestInline(scores.begin(), L, minimize, stream);
    });
  }
};

}  // namespace

void scorePerCellSearch(const NumericVector& z, const SearchPlan& plan, bool minimize,
                        int* best) {
  // The scorer keeps references to z and plan, so both must outlive the walk.
  PerCellSlabScorer scorer(z, plan, minimize);
  walkInteriorBox(plan, scorer, best);
}

#endif
