// The squared-difference scorer: the blocked kernel over blocks of cells,
// lags in mirror pairs where that saves work, tie-breaks drawn cell by cell.
#include "fp_contract_off.h"

#include "interior_walk.h"
#include "kernel_choice.h"
#include "random_stream.h"
#include "scorers.h"
#include "search_plan.h"
#include "sqdiff_kernel.h"

#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

using Rcpp::NumericVector;

namespace {

// Lags in mirror pairs. The score of lag -d at cell c is the score of lag d
// at cell c - d: the same squared differences (negated before squaring,
// which is exact), added in the same order, so the same bits. Each pair is
// scored once, over the block's cells and the `reach` cells before them;
// lags whose mirror is not in the table (and the zero lag) are scored as
// they are. Equal offsets (lags that round to the same cell) share a score.
struct MirrorPlan {
  std::vector<int> paired;  // offsets d > 0 whose mirror -d is in the table
  std::vector<int> direct;  // the other offsets, each once
  std::vector<int> unitOf;  // per lag: its row, paired ones first
  std::vector<int> shiftOf; // per lag: where its cell lies in that row
  int reach = 0;            // the largest paired offset

  explicit MirrorPlan(const std::vector<int>& offsets) {
    std::vector<int> distinct(offsets);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const auto has = [&](int d) {
      return std::binary_search(distinct.begin(), distinct.end(), d);
    };
    for (int d : distinct) {
      if (d > 0 && has(-d)) {
        paired.push_back(d);
      } else if (!(d < 0 && has(-d))) {
        direct.push_back(d);
      }
    }
    reach = paired.empty() ? 0 : paired.back();
    const auto position = [](const std::vector<int>& v, int d) {
      return static_cast<int>(std::lower_bound(v.begin(), v.end(), d) - v.begin());
    };
    for (int o : offsets) {
      if (o != 0 && has(-o)) {
        unitOf.push_back(position(paired, o > 0 ? o : -o));
        shiftOf.push_back(o > 0 ? 0 : o);
      } else {
        unitOf.push_back(static_cast<int>(paired.size()) + position(direct, o));
        shiftOf.push_back(0);
      }
    }
  }
};

// Mirrored blocks span this many times the reach: longer blocks waste less
// on scoring the reach twice, and measured faster so up to 8 (a 7 x 7 square
// on rows of 1000 cells: 0.27 to 0.31 s at twice the reach, 0.24 to 0.29 s at
// 8 times, with 5 MiB of accumulators), although they no longer stay in the
// second-level cache.
const int mirroredReach = 8;
// Accumulators of a mirrored block. Capped (at 8 MiB), so that a long reach
// (wide rows and long lags) falls back to plain blocks rather than to a large
// allocation.
const std::int64_t maxMirroredScores = 1 << 20;

// Scores blocks of cells with the blocked kernel, then draws tie-breaks cell
// by cell in visiting order: the same tie lists and draws as the per-cell
// rule.
struct SqDiffSlabScorer {
  const double* z;
  const SearchPlan& plan;
  const bool minimize;
  const SqDiffVariant variant;
  const int L;
  const int block;
  const MirrorPlan mirror;
  std::vector<double> acc;
  std::vector<const double*> rows;
  // The rows of searched cells of a block: where each starts, as a cell
  // past the block's first and as a score.
  std::vector<int> rowAt;
  std::vector<int> rowScore;
  std::vector<double> bestScore;
  std::vector<std::int32_t> ties;
  std::vector<std::int32_t> index;
  // Cell-lag-positions scored since the last look for a user interrupt.
  std::int64_t workSinceCheck = 0;

  SqDiffSlabScorer(const NumericVector& z_, const SearchPlan& plan_, bool minimize_)
      : z(z_.begin()), plan(plan_), minimize(minimize_), variant(chooseSqDiffVariant()),
        L(static_cast<int>(plan_.offsets.size())), block(sqDiffBlockCells(L)),
        mirror(plan_.offsets), rows(L) {}

  // About every 10 ms of work: often enough to stop promptly on Ctrl-C, rarely
  // enough to cost nothing measurable.
  void checkInterrupt(int cells) {
    workSinceCheck += static_cast<std::int64_t>(cells) * L * std::max(plan.T, 1);
    if (workSinceCheck > 30000000) {
      workSinceCheck = 0;
      Rcpp::unwindProtect(&checkUserInterrupt, nullptr);
    }
  }

  // An interrupt (or an elapsed-time limit) jumps out of R_CheckUserInterrupt;
  // under unwind protection the jump unwinds this search like any failure and
  // resumes in the wrapper, so R delivers it as it would at R level.
  static SEXP checkUserInterrupt(void*) {
    R_CheckUserInterrupt();
    return R_NilValue;
  }

  // How a slab is cut into blocks of about `budget` cells: whole runs when
  // runs are short, parts of one run when they are long; either way blocks
  // follow the visiting order. With `span`, the cells between runs (the
  // margins of the first axis) are few, and a block is scored as one
  // contiguous range from its first cell to its last, margins included: the
  // kernel then meets one short tail per block, not one per run, for a few
  // wasted scores. (Every margin cell lies between two searched cells, so its
  // neighbours lie inside z.) A block of one run, or part of one, is
  // contiguous too.
  struct Shape {
    bool span;
    int groupRuns;
    int chunk;
    bool contiguous() const { return span || groupRuns == 1; }
    // Scores per block, margins included.
    int scored(int runStride) const { return span ? (groupRuns - 1) * runStride + chunk : groupRuns * chunk; }
  };

  static Shape shapeFor(int budget, int len, int runs, int runStride) {
    Shape shape;
    shape.span = runs > 1 && 4 * (runStride - len) <= len && budget / runStride >= 2;
    shape.groupRuns = shape.span ? std::min(runs, budget / runStride)
                                 : std::max(1, std::min(runs, budget / len));
    shape.chunk = std::min(len, std::max(1, budget / shape.groupRuns));
    return shape;
  }

  // How to score the runs of one plane, and its work: `scores` scores
  // computed for `cells` searched cells.
  struct Choice {
    Shape shape;
    bool mirrored;
    std::int64_t scores;
    std::int64_t cells;
  };

  // Whether a saves at least a tenth of b's work per searched cell. (Whole
  // numbers: this decides only how the scores are computed, never what they
  // are, and so must not bring floating point, or a fused multiply-add, in.)
  static bool clearlyCheaper(std::int64_t aScores, std::int64_t aCells, std::int64_t bScores,
                             std::int64_t bCells) {
    return 10 * aScores * bCells < 9 * bScores * aCells;
  }

  Choice chooseForRuns(int len, int runs, int runStride) const {
    const Shape plain = shapeFor(block, len, runs, runStride);
    Choice choice = {plain, false, static_cast<std::int64_t>(L) * plain.scored(runStride),
                     static_cast<std::int64_t>(plain.groupRuns) * plain.chunk};
    // Mirrored blocks are made long against the reach, which each scores
    // twice over for the pairs; they are used where they save work.
    const Shape mirrored = shapeFor(mirroredBudget(), len, runs, runStride);
    if (!mirror.paired.empty() && mirrored.contiguous()) {
      const std::int64_t scores = mirroredScores(mirrored.scored(runStride));
      const std::int64_t cells = static_cast<std::int64_t>(mirrored.groupRuns) * mirrored.chunk;
      if (scores <= maxMirroredScores && clearlyCheaper(scores, cells, choice.scores, choice.cells)) {
        choice = {mirrored, true, scores, cells};
      }
    }
    return choice;
  }

  int mirroredBudget() const {
    const std::int64_t cells = std::max<std::int64_t>(
        block, static_cast<std::int64_t>(mirroredReach) * mirror.reach);
    return static_cast<int>(std::min<std::int64_t>(cells, maxMirroredScores));
  }

  std::int64_t mirroredScores(std::int64_t scored) const {
    return static_cast<std::int64_t>(mirror.paired.size()) * (scored + mirror.reach) +
           static_cast<std::int64_t>(mirror.direct.size()) * scored;
  }

  void scoreSlab(const Slab& slab, int* best, RandomStream& stream) {
    const Choice perPlane = chooseForRuns(slab.len, slab.runs, slab.runStride);
    // Several whole planes as one contiguous range, where the margins between
    // runs and between planes are few: on grids of three or more axes this is
    // what lets mirrored lags, whose reach is a plane, save work.
    const int planeCells = slab.runs * slab.runStride;
    if (slab.planes > 1 && !mirror.paired.empty() && 4 * (slab.runStride - slab.len) <= slab.len &&
        4 * (slab.planeStride - planeCells) <= planeCells) {
      const int groupPlanes =
          std::min(slab.planes, std::max(2, mirroredBudget() / slab.planeStride));
      const std::int64_t scores = mirroredScores(
          static_cast<std::int64_t>(groupPlanes - 1) * slab.planeStride +
          static_cast<std::int64_t>(slab.runs - 1) * slab.runStride + slab.len);
      const std::int64_t cells = static_cast<std::int64_t>(groupPlanes) * slab.runs * slab.len;
      if (scores <= maxMirroredScores &&
          clearlyCheaper(scores, cells, perPlane.scores, perPlane.cells)) {
        for (int p0 = 0; p0 < slab.planes; p0 += groupPlanes) {
          const int gp = std::min(groupPlanes, slab.planes - p0);
          const int start = slab.c0 + p0 * slab.planeStride;
          rowAt.clear();
          for (int p = 0; p < gp; ++p) {
            for (int k = 0; k < slab.runs; ++k) rowAt.push_back(p * slab.planeStride + k * slab.runStride);
          }
          const int n = slab.len;
          const int extent = rowAt.back() + n;
          scoreMirrored(start, extent);
          finishBlock(start, extent, rowAt, rowAt, n, best, stream);
        }
        return;
      }
    }
    for (int p = 0; p < slab.planes; ++p) {
      scoreRuns(slab.c0 + p * slab.planeStride, slab.len, slab.runs, slab.runStride, perPlane,
                best, stream);
    }
  }

  void scoreRuns(int c0, int len, int runs, int runStride, const Choice& choice, int* best,
                 RandomStream& stream) {
    const Shape& shape = choice.shape;
    for (int r0 = 0; r0 < runs; r0 += shape.groupRuns) {
      const int g = std::min(shape.groupRuns, runs - r0);
      for (int b0 = 0; b0 < len; b0 += shape.chunk) {
        const int n = std::min(shape.chunk, len - b0);
        const int start = c0 + r0 * runStride + b0;
        // Run k of the block starts at cell start + k * runStride and at
        // score k * step of the `scored` scores.
        const bool span = shape.span;
        const int scored = span ? (g - 1) * runStride + n : g * n;
        const int step = span ? runStride : n;
        if (choice.mirrored) {
          scoreMirrored(start, scored);
        } else {
          scorePlain(start, n, g, runStride, span, scored);
        }
        rowAt.clear();
        rowScore.clear();
        for (int k = 0; k < g; ++k) {
          rowAt.push_back(k * runStride);
          rowScore.push_back(k * step);
        }
        finishBlock(start, scored, rowAt, rowScore, n, best, stream);
      }
    }
  }

  // Selection over a scored block whose rows of n searched cells start at
  // cells start + at[k] and at scores score[k]; tied cells draw, in visiting
  // order.
  void finishBlock(int start, int scored, const std::vector<int>& at,
                   const std::vector<int>& score, int n, int* best, RandomStream& stream) {
    const std::int64_t tied = bestOfBlock(variant, rows.data(), L, scored, minimize,
                                          bestScore.data(), ties.data(), index.data(),
                                          NA_INTEGER);
    for (std::size_t k = 0; k < at.size(); ++k) {
      std::memcpy(best + start + at[k], index.data() + score[k], n * sizeof(int));
    }
    for (std::size_t k = 0; tied > 0 && k < at.size(); ++k) {
      for (int x = 0; x < n; ++x) {
        const int j = score[k] + x;
        if (ties[j] < 2) continue;
        std::int64_t pick = static_cast<std::int64_t>(
            std::floor(static_cast<double>(ties[j]) * drawTieBreak(stream)));
        int lag = index[j] - 1;
        for (;; ++lag) {
          if (rows[lag][j] == bestScore[j] && pick-- == 0) break;
        }
        best[start + at[k] + x] = lag + 1;
      }
    }
    checkInterrupt(static_cast<int>(at.size()) * n);
  }

  void reserve(std::size_t scores, int cells) {
    if (acc.size() < scores) acc.resize(scores);
    if (bestScore.size() < static_cast<std::size_t>(cells)) {
      bestScore.resize(cells);
      ties.resize(cells);
      index.resize(cells);
    }
  }

  // Every lag over the block's cells (runs of n, or one contiguous range).
  void scorePlain(int start, int n, int g, int runStride, bool span, int scored) {
    reserve(static_cast<std::size_t>(L) * scored, scored);
    if (span) {
      sqDiffRun(variant, z, start, scored, 1, 0, plan.offsets.data(), L, plan.N, plan.T,
                acc.data());
    } else {
      sqDiffRun(variant, z, start, n, g, runStride, plan.offsets.data(), L, plan.N, plan.T,
                acc.data());
    }
    for (int i = 0; i < L; ++i) rows[i] = acc.data() + static_cast<std::size_t>(i) * scored;
  }

  // One lag of each pair over the contiguous range of `scored` cells from
  // `start` and the reach before it, the other lags over the range alone.
  // The cells before the range are neighbours of searched cells (through
  // the mirrored lags), so they and their neighbours lie inside z.
  void scoreMirrored(int start, int scored) {
    const int P = static_cast<int>(mirror.paired.size());
    const int Q = static_cast<int>(mirror.direct.size());
    const int M = mirror.reach;
    const std::size_t extended = static_cast<std::size_t>(scored) + M;
    reserve(P * extended + static_cast<std::size_t>(Q) * scored, scored);
    sqDiffRun(variant, z, start - M, static_cast<int>(extended), 1, 0, mirror.paired.data(), P,
              plan.N, plan.T, acc.data());
    double* directAcc = acc.data() + P * extended;
    if (Q > 0) {
      sqDiffRun(variant, z, start, scored, 1, 0, mirror.direct.data(), Q, plan.N, plan.T,
                directAcc);
    }
    for (int i = 0; i < L; ++i) {
      const int u = mirror.unitOf[i];
      rows[i] = u < P ? acc.data() + u * extended + M + mirror.shiftOf[i]
                      : directAcc + static_cast<std::size_t>(u - P) * scored;
    }
  }
};

}  // namespace

void scoreSqDiffSearch(const NumericVector& z, const SearchPlan& plan, bool minimize,
                       int* best) {
  SqDiffSlabScorer scorer(z, plan, minimize);
  walkInteriorBox(plan, scorer, best);
}
