// The two searches: their inputs checked, the search planned, the interior
// box handed to a scorer.
#include "fp_contract_off.h"

#include "search.h"
#include "geometry.h"
#include "scorers.h"
#include "search_plan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

using Rcpp::IntegerVector;
using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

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

}  // namespace

IntegerVector argmaxLagIndexSqDiffCpp(NumericVector z, NumericMatrix lags, bool minimize) {
  const SearchPlan plan = planSearch(z, lags, true);
  IntegerVector result = allMissingResult(plan);
  if (plan.empty) return result;
#ifdef VELTRIM_PER_CELL
  scorePerCellSearch(z, plan, minimize, result.begin());
#else
  scoreSqDiffSearch(z, plan, minimize, result.begin());
#endif
  return result;
}

IntegerVector argmaxLagIndexCpp(NumericVector z, Rcpp::Function fun, NumericMatrix lags,
                                bool minimize) {
  const SearchPlan plan = planSearch(z, lags, false);
  IntegerVector result = allMissingResult(plan);
  if (plan.empty) return result;
  scoreFunctionSearch(z, fun, plan, minimize, result.begin());
  return result;
}
