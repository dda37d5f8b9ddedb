// Ties are decided by exact equality of scores, so each square must be rounded
// before it is added: no fused multiply-add anywhere in this unit. The pragma
// comes before every include so all functions here share one set of options.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "search.h"
#include "sqdiff_kernel.h"

#include <R_ext/Random.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

using Rcpp::IntegerVector;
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

// ---------------------------------------------------------------------------
// Grid geometry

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
      s = s + x * x;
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
      const double sq = d * d;
      s = s + sq;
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
inline int selectBest(const double* scores, R_xlen_t n, bool& drew) {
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
    drew = true;
    pick = static_cast<R_xlen_t>(std::floor(static_cast<double>(ties) * unif_rand()));
  }
  for (R_xlen_t i = first;; ++i) {
    if (scores[i] == best && pick-- == 0) return static_cast<int>(i + 1);
  }
}

inline int selectBestInline(const double* scores, R_xlen_t n, bool minimize, bool& drew) {
  return minimize ? selectBest<true>(scores, n, drew) : selectBest<false>(scores, n, drew);
}

}  // namespace

int selectBestIndex(const NumericVector& scores, bool minimize) {
  bool drew = false;
  return selectBestInline(scores.begin(), scores.size(), minimize, drew);
}

// ---------------------------------------------------------------------------
// Random-number state shared with R code
//
// Tie-breaks draw from the generator's C-level state, which Rcpp's
// random-number scope reads from .Random.seed on entry and writes back on
// exit (for every scope, or for the outermost only, depending on the Rcpp
// version). R code run in between (a scoring function, or a search nested in
// one) works from .Random.seed instead, so without care it would be handed
// the values the tie-breaks already used, and its own draws would be lost to
// the search. The search therefore writes its draws back before R code runs
// and re-reads the state when R code changed it: tie-breaks, the scoring
// function's draws and those of nested searches form one sequence, exactly as
// a loop in R would draw them.

namespace {

SEXP currentSeed(SEXP seedSymbol) {
  return Rf_findVarInFrame(R_GlobalEnv, seedSymbol);
}

// Writes the search's draws back to .Random.seed before R code may read it;
// true when it wrote.
bool writeBackDraws(bool& drew) {
  if (!drew) return false;
  PutRNGstate();
  drew = false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The search traversal shared by both searches

namespace {

std::string describeNonFinite(double x) {
  if (ISNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "Inf" : "-Inf";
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
  if (r > 2147483646.0) {
    Rcpp::stop("lags is too long: its longest lag is %.0f cells, but at most "
               "2147483646 are supported", r);
  }
}

// Runs the search over every cell of the interior box, in odometer order
// (first axis fastest). The box is walked in slabs: for each position of the
// axes after the second, the `runs` runs of `len` cells contiguous along the
// first axis, run k starting at c0 + k * runStride (one run on a grid of one
// axis). `makeSlabScorer(N, T, offsets)` is called once, only when the box
// holds a cell; the scorer it returns, scoreSlab(c0, len, runs, runStride,
// best, drew), scores the slab's cells in visiting order, stores each best
// lag index in best[c] and sets `drew` when it draws a random number.
template <class MakeSlabScorer>
IntegerVector searchInteriorBox(const NumericVector& z, const NumericMatrix& lags,
                                bool needsLags, MakeSlabScorer makeSlabScorer) {
  const IntegerVector dims = z.attr("dim");
  const int d = dims.size();
  // An empty range (no grid axis) fails here, before any geometry is built.
  const Rcpp::Range gridAxes(0, d - 2);
  const int T = dims[d - 1];
  std::vector<int> extents(dims.begin() + gridAxes.get_start(),
                           dims.begin() + gridAxes.get_end() + 1);
  checkSearchInputs(extents, T, lags);
  if (needsLags && lags.nrow() == 0) Rcpp::stop("lags has no rows: there is no lag to score");

  const std::vector<int> strides = computeStrides(extents);
  const std::vector<std::vector<int> > steps = computeLagSteps(lags);
  const std::vector<int> offsets = computeLagOffsets(steps, strides);
  const double r = maxLagRadius(lags);
  std::vector<int> lo, hi;
  bool empty = false;
  interiorRange(extents, r, lo, hi, empty);

  // The cell count is checked to fit, but a running product can pass 32 bits
  // before a later zero extent: a zero anywhere makes the count 0.
  int N = 1;
  if (std::find(extents.begin(), extents.end(), 0) != extents.end()) {
    N = 0;
  } else {
    for (std::size_t k = 0; k < extents.size(); ++k) N *= extents[k];
  }
  IntegerVector result(N, NA_INTEGER);
  result.attr("dim") = IntegerVector(extents.begin(), extents.end());
  if (empty) return result;

  auto scoreSlab = makeSlabScorer(N, T, offsets);
  const int runLength = hi[0] - lo[0] + 1;
  const int runs = extents.size() > 1 ? hi[1] - lo[1] + 1 : 1;
  const int runStride = extents.size() > 1 ? strides[1] : 0;
  std::vector<int> idx = lo;
  int* best = result.begin();

  Rcpp::RNGScope rngScope;
  // A search started from R code inside another search draws on from R's
  // current state, which the enclosing scope would not re-read.
  const SEXP seedSymbol = Rf_install(".Random.seed");
  if (currentSeed(seedSymbol) != R_UnboundValue) GetRNGstate();
  bool drew = false;
  try {
    do {
      int c = 0;
      for (std::size_t k = 0; k < idx.size(); ++k) c += idx[k] * strides[k];
      scoreSlab(c, runLength, runs, runStride, best, drew);
      // The next odometer step carries past the slab's last cell.
      idx[0] = hi[0];
      if (idx.size() > 1) idx[1] = hi[1];
    } while (odometerNext(idx, lo, hi));
  } catch (...) {
    writeBackDraws(drew);
    throw;
  }
  writeBackDraws(drew);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// The two searches

IntegerVector argmaxLagIndexSqDiffCpp(NumericVector z, NumericMatrix lags, bool minimize) {
  return searchInteriorBox(z, lags, true, [&](int N, int T, const std::vector<int>& offsets) {
    const int L = static_cast<int>(offsets.size());
#ifdef VELTRIM_PER_CELL
    // The plain per-cell traversal, kept for benchmarks: copy, score, select.
    NumericVector z0(T);
    NumericMatrix zLagged(L, T);
    return [&z, &offsets, minimize, N, T, L, z0, zLagged](int c0, int len, int runs,
                                                          int runStride, int* best,
                                                          bool& drew) mutable {
      for (int k = 0; k < runs; ++k) {
        for (int c = c0 + k * runStride; c < c0 + k * runStride + len; ++c) {
          extractZ0(z, c, N, T, z0);
          extractZLagged(z, c, offsets, N, T, zLagged);
          const NumericVector scores = sqDiffObjective(z0, zLagged);
          best[c] = selectBestInline(scores.begin(), L, minimize, drew);
        }
      }
    };
#else
    const int block = sqDiffBlockCells(L);
    std::vector<double> acc(static_cast<std::size_t>(L) * block);
    std::vector<double> bestScore(block);
    std::vector<std::int64_t> ties(block);
    std::vector<std::int64_t> firstAt(block);
    const double* zp = z.begin();
    return [zp, &offsets, minimize, N, T, L, block, acc, bestScore, ties, firstAt](
               int c0, int len, int runs, int runStride, int* best, bool& drew) mutable {
      // Blocks of whole runs when runs are short, of parts of one run when
      // they are long; either way blocks follow the visiting order.
      const int groupRuns = std::max(1, std::min(runs, block / len));
      const int chunk = std::min(len, block / groupRuns);
      for (int r0 = 0; r0 < runs; r0 += groupRuns) {
        const int g = std::min(groupRuns, runs - r0);
        for (int b0 = 0; b0 < len; b0 += chunk) {
          const int n = std::min(chunk, len - b0);
          const int start = c0 + r0 * runStride + b0;
          const int cells = g * n;
          sqDiffRun(zp, start, n, g, runStride, offsets.data(), L, N, T, acc.data());
          bestOfBlock(acc.data(), L, cells, minimize, bestScore.data(), ties.data(),
                      firstAt.data());
          // Draws in visiting order: the same tie list and draw as the
          // per-cell rule.
          for (int j = 0; j < cells; ++j) {
            const int c = start + (j / n) * runStride + j % n;
            std::int64_t at = firstAt[j];
            if (ties[j] == 0) {
              best[c] = NA_INTEGER;
              continue;
            }
            if (ties[j] > 1) {
              drew = true;
              std::int64_t pick = static_cast<std::int64_t>(
                  std::floor(static_cast<double>(ties[j]) * unif_rand()));
              for (;; ++at) {
                if (acc[static_cast<std::size_t>(at) * cells + j] == bestScore[j] && pick-- == 0) break;
              }
            }
            best[c] = static_cast<int>(at + 1);
          }
        }
      }
    };
#endif
  });
}

IntegerVector argmaxLagIndexCpp(NumericVector z, Rcpp::Function fun, NumericMatrix lags,
                                bool minimize) {
  return searchInteriorBox(z, lags, false, [&](int N, int T, const std::vector<int>& offsets) {
    const int L = static_cast<int>(offsets.size());
    // The same two objects serve every cell: fun sees them refilled in place.
    NumericVector z0(T);
    NumericMatrix zLagged(L, T);
    const SEXP seedSymbol = Rf_install(".Random.seed");
    Rcpp::RObject seenSeed(currentSeed(seedSymbol));
    return [&z, &fun, &offsets, minimize, N, T, z0, zLagged, seedSymbol, seenSeed](
               int c0, int len, int runs, int runStride, int* best, bool& drew) mutable {
      for (int k = 0; k < runs; ++k) {
        for (int c = c0 + k * runStride; c < c0 + k * runStride + len; ++c) {
          extractZ0(z, c, N, T, z0);
          extractZLagged(z, c, offsets, N, T, zLagged);
          if (writeBackDraws(drew)) seenSeed = currentSeed(seedSymbol);
          // fun(z0, zLagged) with the function object itself as the head and the
          // two series objects themselves as arguments, evaluated in the global
          // environment under unwind protection: an R error or interrupt in fun
          // unwinds this frame and resumes once the wrapper is reached.
          const Rcpp::Shield<SEXP> call(Rf_lang3(fun, z0, zLagged));
          const Rcpp::Shield<SEXP> value(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
          // A double vector is used as it is; the other vector types are coerced.
          const Rcpp::Shield<SEXP> scores(Rcpp::r_cast<REALSXP>(value));
          // R's random functions replace .Random.seed with a new object, so a
          // changed binding means fun drew (or reseeded) and the state is re-read.
          const SEXP seed = currentSeed(seedSymbol);
          if (seed != seenSeed) {
            GetRNGstate();
            seenSeed = seed;
          }
          const R_xlen_t n = Rf_xlength(scores);
          if (n == 0) {
            Rcpp::stop("fun returned no scores: it must return at least one number per cell");
          }
          best[c] = selectBestInline(REAL(scores), n, minimize, drew);
        }
      }
    };
  });
}
