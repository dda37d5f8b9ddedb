// Lag search: grid geometry, scoring, selection and the two searches.
#ifndef VELTRIM_SEARCH_H
#define VELTRIM_SEARCH_H

#include <Rcpp.h>
#include <vector>

// Grid geometry of a column-major value array (first axis fastest).
std::vector<int> computeStrides(const std::vector<int>& extents);
std::vector<std::vector<int> > computeLagSteps(const Rcpp::NumericMatrix& lags);
std::vector<int> computeLagOffsets(const std::vector<std::vector<int> >& steps,
                                   const std::vector<int>& strides);
double maxLagRadius(const Rcpp::NumericMatrix& lags);
void interiorRange(const std::vector<int>& extents, double r,
                   std::vector<int>& lo, std::vector<int>& hi, bool& empty);
bool odometerNext(std::vector<int>& idx, const std::vector<int>& lo,
                  const std::vector<int>& hi);
void extractZ0(const Rcpp::NumericVector& z, int c, int N, int T,
               Rcpp::NumericVector& z0);
void extractZLagged(const Rcpp::NumericVector& z, int c,
                    const std::vector<int>& offsets, int N, int T,
                    Rcpp::NumericMatrix& zLagged);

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
