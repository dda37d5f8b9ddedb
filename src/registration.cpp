// The .Call routines and their registration.
//
// Written by hand in the form Rcpp generates for an exported function, except
// that each argument is converted in its own statement: the order (minimize,
// lags, then fun and z) decides whose error a caller sees when several
// arguments are malformed, and it must not depend on the order in which a
// compiler evaluates call arguments. Nothing regenerates this file.

#include "search.h"

#include <R_ext/Rdynload.h>

extern "C" SEXP _veltrim_argmaxLagIndexCpp(SEXP zSEXP, SEXP funSEXP, SEXP lagsSEXP,
                                           SEXP minimizeSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const bool minimize = Rcpp::as<bool>(minimizeSEXP);
  Rcpp::NumericMatrix lags(lagsSEXP);
  Rcpp::Function fun(funSEXP);
  Rcpp::NumericVector z(zSEXP);
  rcpp_result_gen = argmaxLagIndexCpp(z, fun, lags, minimize);
  return rcpp_result_gen;
  END_RCPP
}

extern "C" SEXP _veltrim_argmaxLagIndexSqDiffCpp(SEXP zSEXP, SEXP lagsSEXP,
                                                 SEXP minimizeSEXP) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  const bool minimize = Rcpp::as<bool>(minimizeSEXP);
  Rcpp::NumericMatrix lags(lagsSEXP);
  Rcpp::NumericVector z(zSEXP);
  rcpp_result_gen = argmaxLagIndexSqDiffCpp(z, lags, minimize);
  return rcpp_result_gen;
  END_RCPP
}

static const R_CallMethodDef callEntries[] = {
    {"_veltrim_argmaxLagIndexCpp", (DL_FUNC)&_veltrim_argmaxLagIndexCpp, 4},
    {"_veltrim_argmaxLagIndexSqDiffCpp", (DL_FUNC)&_veltrim_argmaxLagIndexSqDiffCpp, 3},
    {NULL, NULL, 0}};

extern "C" void R_init_veltrim(DllInfo* dll) {
  R_registerRoutines(dll, NULL, callEntries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
