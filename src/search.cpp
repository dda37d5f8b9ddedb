// Ties are decided by exact equality of scores, so each square must be rounded
// before it is added (see exact_float.h). The pragma comes before every
// include so all functions here share one set of options.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "search.h"
#include "exact_float.h"
#include "random_stream.h"
#include "sqdiff_kernel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using Rcpp::IntegerVector;
using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

// ---------------------------------------------------------------------------
// Scoring and selection

NumericVector sqDiffObjective(const NumericVector& z0, const NumericMatrix& zLagged) {
  const R_xlen_t p = zLagged.nrow();
  const R_xlen_t q = zLagged.ncol();
  NumericVector out(p);
  for (R_xlen_t i = 0; i < p; ++i) {
    double s = +0.0;
    for (R_xlen_t t = 0; t < q; ++t) {
      const double d = z0[t] - zLagged[i + p * t];
      s = s + roundedHere(d * d);
    }
    out[i] = s;
  }
  return out;
}

namespace {

// The selection rule, inlined into the cell loops. The best value comes from
// a branch-free scan (a NaN never replaces it, and an equal value keeps the
// earlier one), then the ties are counted: the tie list and so every draw are
// those of the strict left-to-right rule.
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

inline int selectBestInline(const double* scores, R_xlen_t n, bool minimize,
                            RandomStream& stream) {
  return minimize ? selectBest<true>(scores, n, stream) : selectBest<false>(scores, n, stream);
}

}  // namespace

int selectBestIndex(const NumericVector& scores, bool minimize) {
  RandomStream stream;
  stream.stale = false;  // the caller's scope has read the state
  return selectBestInline(scores.begin(), scores.size(), minimize, stream);
}

// ---------------------------------------------------------------------------
// The search traversal shared by both searches

namespace {

std::string describeNonFinite(double x) {
  if (ISNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "Inf" : "-Inf";
}

std::string describeDim(const IntegerVector& dims) {
  std::string out;
  for (R_xlen_t k = 0; k < dims.size(); ++k) {
    if (k > 0) out += " x ";
    out += std::to_string(dims[k]);
  }
  return out;
}

// An object whose data are shorter than its dim claims (made by unserialize,
// or by attr<- on a corrupt object) would be read past its end.
void checkLengthMatchesDim(SEXP x, const IntegerVector& dims, const char* name) {
  double needed = 1.0;
  for (R_xlen_t k = 0; k < dims.size(); ++k) needed *= dims[k];
  const double held = static_cast<double>(Rf_xlength(x));
  if (needed != held) {
    Rcpp::stop("%s holds %.0f values but its dim %s needs %.0f: the object is corrupt",
               name, held, describeDim(dims), needed);
  }
}

// Rejects what the 32-bit index arithmetic and the interior box cannot handle.
void checkSearchInputs(const std::vector<int>& extents, int T, const NumericMatrix& lags) {
  double cells = 1.0;
  for (std::size_t k = 0; k < extents.size(); ++k) cells *= extents[k];
  const double elements = cells * T;
  if (cells > INT_MAX || elements > INT_MAX) {
    Rcpp::stop("z is too large: %.0f grid cells and %.0f elements, but at most "
               "2147483647 of each are supported", cells, elements);
  }
  const int D = static_cast<int>(extents.size());
  const int L = lags.nrow();
  const int W = lags.ncol();
  checkLengthMatchesDim(lags, IntegerVector::create(L, W), "lags");
  if (W < D) {
    Rcpp::stop("lags has %d column%s but z has %d grid axes: lags needs one column "
               "per grid axis", W, W == 1 ? "" : "s", D);
  }
  for (int k = 0; k < W; ++k) {
    for (int i = 0; i < L; ++i) {
      const double x = lags[static_cast<R_xlen_t>(i) + static_cast<R_xlen_t>(L) * k];
      if (!std::isfinite(x)) {
        Rcpp::stop("lags must be finite, but lags[%d, %d] is %s", i + 1, k + 1,
                   describeNonFinite(x));
      }
    }
  }
  const double r = maxLagRadius(lags);
  if (!std::isfinite(r)) {
    Rcpp::stop("lags is too long: its longest lag overflows a double, but at most "
               "2147483646 cells are supported");
  }
  if (r > 2147483646.0) {
    Rcpp::stop("lags is too long: its longest lag is %.15g cells, but at most "
               "2147483646 are supported", r);
  }
}

// What a search needs to know before it visits a cell.
struct SearchPlan {
  std::vector<int> extents;
  std::vector<int> strides;
  std::vector<int> offsets;
  std::vector<int> lo, hi;
  bool empty = false;
  int N = 0;
  int T = 0;
};

SearchPlan planSearch(const NumericVector& z, const NumericMatrix& lags, bool needsLags) {
  const IntegerVector dims = z.attr("dim");
  const int d = dims.size();
  // An empty range (no grid axis) fails here, before any geometry is built.
  const Rcpp::Range gridAxes(0, d - 2);
  checkLengthMatchesDim(z, dims, "z");
  SearchPlan plan;
  plan.T = dims[d - 1];
  plan.extents.assign(dims.begin() + gridAxes.get_start(),
                      dims.begin() + gridAxes.get_end() + 1);
  checkSearchInputs(plan.extents, plan.T, lags);
  if (needsLags && lags.nrow() == 0) Rcpp::stop("lags has no rows: there is no lag to score");

  plan.strides = computeStrides(plan.extents);
  plan.offsets = computeLagOffsets(computeLagSteps(lags), plan.strides);
  interiorRange(plan.extents, maxLagRadius(lags), plan.lo, plan.hi, plan.empty);
  // The cell count is checked to fit, but a running product can pass 32 bits
  // before a later zero extent: a zero anywhere makes the count 0.
  plan.N = 1;
  if (std::find(plan.extents.begin(), plan.extents.end(), 0) != plan.extents.end()) {
    plan.N = 0;
  } else {
    for (std::size_t k = 0; k < plan.extents.size(); ++k) plan.N *= plan.extents[k];
  }
  return plan;
}

IntegerVector allMissingResult(const SearchPlan& plan) {
  IntegerVector result(plan.N, NA_INTEGER);
  result.attr("dim") = IntegerVector(plan.extents.begin(), plan.extents.end());
  return result;
}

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

// ---------------------------------------------------------------------------
// Scorers

// The kernel variant for a search: the widest this CPU runs, unless the
// environment variable VELTRIM_KERNEL names another (tests and benchmarks use
// it to run each variant on the same input; results never depend on it).
// Read once per search, so a change through Sys.setenv() applies to the next.
SqDiffVariant chooseSqDiffVariant() {
  const char* wanted = std::getenv("VELTRIM_KERNEL");
  if (wanted == nullptr || *wanted == '\0') return widestSqDiffVariant();
  const SqDiffVariant all[] = {SqDiffVariant::Portable, SqDiffVariant::Avx2,
                               SqDiffVariant::Avx512};
  std::string here;
  for (SqDiffVariant v : all) {
    if (!sqDiffVariantAvailable(v)) continue;
    if (!here.empty()) here += ", ";
    here += std::string("\"") + sqDiffVariantName(v) + "\"";
  }
  for (SqDiffVariant v : all) {
    if (std::strcmp(wanted, sqDiffVariantName(v)) != 0) continue;
    if (!sqDiffVariantAvailable(v)) {
      Rcpp::stop("VELTRIM_KERNEL is \"%s\", which this CPU or build cannot run; it runs %s",
                 wanted, here);
    }
    return v;
  }
  Rcpp::stop("VELTRIM_KERNEL is \"%s\", not one of \"portable\", \"avx2\", \"avx512\"; "
             "this CPU runs %s (unset VELTRIM_KERNEL for the widest)", wanted, here);
}

#ifdef VELTRIM_PER_CELL
// The plain per-cell traversal, kept for benchmarks: copy, score, select.
struct SqDiffSlabScorer {
  const NumericVector& z;
  const SearchPlan& plan;
  const bool minimize;
  NumericVector z0;
  NumericMatrix zLagged;

  SqDiffSlabScorer(const NumericVector& z_, const SearchPlan& plan_, bool minimize_)
      : z(z_), plan(plan_), minimize(minimize_), z0(plan_.T),
        zLagged(static_cast<int>(plan_.offsets.size()), plan_.T) {}

  void scoreSlab(const Slab& slab, int* best, RandomStream& stream) {
    const int L = static_cast<int>(plan.offsets.size());
    for (int q = 0; q < slab.planes * slab.runs; ++q) {
      const int c0 = slab.c0 + (q / slab.runs) * slab.planeStride + (q % slab.runs) * slab.runStride;
      for (int c = c0; c < c0 + slab.len; ++c) {
        extractZ0(z, c, plan.N, plan.T, z0);
        extractZLagged(z, c, plan.offsets, plan.N, plan.T, zLagged);
        const NumericVector scores = sqDiffObjective(z0, zLagged);
        best[c] = selectBestInline(scores.begin(), L, minimize, stream);
      }
    }
  }
};
#else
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
#endif

// Hands each cell to the caller's function. The same two series objects
// serve every cell: fun sees them refilled in place.
struct FunctionSlabScorer {
  const NumericVector& z;
  const Rcpp::Function& fun;
  const SearchPlan& plan;
  const bool minimize;
  NumericVector z0;
  NumericMatrix zLagged;

  FunctionSlabScorer(const NumericVector& z_, const Rcpp::Function& fun_,
                     const SearchPlan& plan_, bool minimize_)
      : z(z_), fun(fun_), plan(plan_), minimize(minimize_), z0(plan_.T),
        zLagged(static_cast<int>(plan_.offsets.size()), plan_.T) {}

  void scoreSlab(const Slab& slab, int* best, RandomStream& stream) {
    for (int q = 0; q < slab.planes * slab.runs; ++q) {
      const int c0 = slab.c0 + (q / slab.runs) * slab.planeStride + (q % slab.runs) * slab.runStride;
      for (int c = c0; c < c0 + slab.len; ++c) {
        extractZ0(z, c, plan.N, plan.T, z0);
        extractZLagged(z, c, plan.offsets, plan.N, plan.T, zLagged);
        writeDrawsBeforeRCode(stream);
        // fun(z0, zLagged) with the function object itself as the head and the
        // two series objects themselves as arguments, evaluated in the global
        // environment under unwind protection: an R error or interrupt in fun
        // unwinds this frame and resumes once the wrapper is reached.
        const Rcpp::Shield<SEXP> call(Rf_lang3(fun, z0, zLagged));
        const Rcpp::Shield<SEXP> value(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
        const Rcpp::Shield<SEXP> scores(asScores(value));
        const R_xlen_t n = Rf_xlength(scores);
        if (n == 0) {
          Rcpp::stop("fun returned no scores: it must return at least one number per cell");
        }
        best[c] = selectBestInline(REAL(scores), n, minimize, stream);
      }
    }
  }

  // A double vector is used as it is; the other vector types are coerced, under
  // unwind protection, since a coercion warning can be an error (warn = 2).
  static SEXP asScores(SEXP value) {
    switch (TYPEOF(value)) {
      case REALSXP:
        return value;
      case LGLSXP:
      case INTSXP:
      case CPLXSXP:
      case RAWSXP:
        return Rcpp::unwindProtect(&coerceToDouble, value);
      default:
        throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                   Rf_type2char(TYPEOF(value)), Rf_type2char(REALSXP));
    }
  }

  static SEXP coerceToDouble(void* value) {
    return Rf_coerceVector(static_cast<SEXP>(value), REALSXP);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// The two searches

IntegerVector argmaxLagIndexSqDiffCpp(NumericVector z, NumericMatrix lags, bool minimize) {
  const SearchPlan plan = planSearch(z, lags, true);
  IntegerVector result = allMissingResult(plan);
  if (plan.empty) return result;
  SqDiffSlabScorer scorer(z, plan, minimize);
  walkInteriorBox(plan, scorer, result.begin());
  return result;
}

IntegerVector argmaxLagIndexCpp(NumericVector z, Rcpp::Function fun, NumericMatrix lags,
                                bool minimize) {
  const SearchPlan plan = planSearch(z, lags, false);
  IntegerVector result = allMissingResult(plan);
  if (plan.empty) return result;
  FunctionSlabScorer scorer(z, fun, plan, minimize);
  walkInteriorBox(plan, scorer, result.begin());
  return result;
}
