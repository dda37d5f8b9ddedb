// The traversal shared by every scorer: the interior box of a plan, visited
// in slabs, with the random stream the tie-breaks draw from.
#ifndef VELTRIM_INTERIOR_WALK_H
#define VELTRIM_INTERIOR_WALK_H

#include "geometry.h"
#include "random_stream.h"
#include "search_plan.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstddef>
#include <vector>

// A slab of the interior box: `planes` planes (one position each of the
// third axis, at planeStride apart; one plane on grids of fewer axes) of
// `runs` runs (one per position of the second axis, at runStride apart) of
// `len` cells contiguous along the first axis, from cell c0. Visiting order
// is first axis fastest, then runs, then planes.
struct Slab {
  int c0;
  int len;
  int runs;
  int runStride;
  int planes;
  int planeStride;
};

// visit(c) for every cell of the slab, in visiting order: for scorers that
// take one cell at a time.
template <class Visit>
inline void forEachSlabCell(const Slab& slab, Visit&& visit) {
  for (int q = 0; q < slab.planes * slab.runs; ++q) {
    const int c0 = slab.c0 + (q / slab.runs) * slab.planeStride + (q % slab.runs) * slab.runStride;
    for (int c = c0; c < c0 + slab.len; ++c) visit(c);
  }
}

// Visits every cell of the (non-empty) interior box in odometer order, first
// axis fastest, in slabs: one per position of the axes after the third. The
// scorer's scoreSlab(slab, best, stream) scores a slab's cells in visiting
// order and stores each best lag index in best[c].
template <class Scorer>
void walkInteriorBox(const SearchPlan& plan, Scorer& scorer, int* best) {
  const std::size_t D = plan.extents.size();
  Slab slab;
  slab.len = plan.hi[0] - plan.lo[0] + 1;
  slab.runs = D > 1 ? plan.hi[1] - plan.lo[1] + 1 : 1;
  slab.runStride = D > 1 ? plan.strides[1] : 0;
  slab.planes = D > 2 ? plan.hi[2] - plan.lo[2] + 1 : 1;
  slab.planeStride = D > 2 ? plan.strides[2] : 0;
  std::vector<int> idx = plan.lo;

  Rcpp::RNGScope rngScope;
  // A search started from R code inside another search draws on from
  // .Random.seed, which the enclosing scope would not re-read: the stream
  // starts stale.
  RandomStream stream;
  try {
    do {
      slab.c0 = 0;
      for (std::size_t k = 0; k < idx.size(); ++k) slab.c0 += idx[k] * plan.strides[k];
      scorer.scoreSlab(slab, best, stream);
      // The next odometer step carries past the slab's last cell.
      for (std::size_t k = 0; k < std::min<std::size_t>(D, 3); ++k) idx[k] = plan.hi[k];
    } while (odometerNext(idx, plan.lo, plan.hi));
  } catch (...) {
    finishRandomStream(stream);
    throw;
  }
  finishRandomStream(stream);
}

#endif
