// The two searches reached from R (registration.cpp): each checks its
// inputs, plans the search and hands the interior box to its scorer.
#ifndef VELTRIM_SEARCH_H
#define VELTRIM_SEARCH_H

#include <Rcpp.h>

Rcpp::IntegerVector argmaxLagIndexSqDiffCpp(Rcpp::NumericVector z,
                                            Rcpp::NumericMatrix lags,
                                            bool minimize);
Rcpp::IntegerVector argmaxLagIndexCpp(Rcpp::NumericVector z, Rcpp::Function fun,
                                      Rcpp::NumericMatrix lags, bool minimize);

#endif
