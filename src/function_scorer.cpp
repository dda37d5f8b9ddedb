// The function scorer: the caller's R function scores each cell's lags.
#include "fp_contract_off.h"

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
    forEachSlabCell(slab, [&](int c) {
      extractZ0(z, c, plan.N, plan.T, z0);
      extractZLagged(z, c, plan.offsets, plan.N, plan.T, zLagged);
      writeDrawsBeforeRCode(stream);
      // fun(z0, zLagged) with the function object itself as the head and the
      // two series objects themselves as arguments, evaluated in the global
      // environment under unwind protection: an R error or interrupt in fun
      // unwinds this frame and resumes once the wrapper is reached.
      // Building the call allocates: under unwind protection, so that a
      // failed allocation unwinds these frames rather than jumping over them.
      const Rcpp::Shield<SEXP> call(Rcpp::unwindProtect(&makeCall, this));
      const Rcpp::Shield<SEXP> value(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv));
      const Rcpp::Shield<SEXP> scores(asScores(value));
      const R_xlen_t n = Rf_xlength(scores);
      if (n == 0) {
        Rcpp::stop("fun returned no scores: it must return at least one number per cell");
      }
      best[c] = selectBestInline(REAL(scores), n, minimize, stream);
    });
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

  static SEXP makeCall(void* self) {
    const FunctionSlabScorer& scorer = *static_cast<FunctionSlabScorer*>(self);
    return Rf_lang3(scorer.fun, scorer.z0, scorer.zLagged);
  }

  static SEXP coerceToDouble(void* value) {
    return Rf_coerceVector(static_cast<SEXP>(value), REALSXP);
  }
};

}  // namespace

void scoreFunctionSearch(const NumericVector& z, const Rcpp::Function& fun,
                         const SearchPlan& plan, bool minimize, int* best) {
  FunctionSlabScorer scorer(z, fun, plan, minimize);
  walkInteriorBox(plan, scorer, best);
}
