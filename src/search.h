// Lag search: scoring, selection and the two searches, over the geometry of
// geometry.h.
#ifndef VELTRIM_SEARCH_H
#define VELTRIM_SEARCH_H

#include "geometry.h"

#include <Rcpp.h>

// Scoring and selection.
Rcpp::NumericVector sqDiffObjective(const Rcpp::NumericVector& z0,
                                    const Rcpp::NumericMatrix& zLagged);
// NA_INTEGER when no score is a number.
int selectBestIndex(const Rcpp::NumericVector& scores, bool minimize);

// The two searches reached from R.
Rcpp::IntegerVector argmaxLagIndexSqDiffCpp(Rcpp::NumericVector z,
                                            Rcpp::NumericMatrix lags,
                                            bool minimize);
Rcpp::IntegerVector argmaxLagIndexCpp(Rcpp::NumericVector z, Rcpp::Function fun,
                                      Rcpp::NumericMatrix lags, bool minimize);

#endif
