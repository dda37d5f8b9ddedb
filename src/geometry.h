// Grid geometry of a column-major value array (first axis fastest): strides,
// lag steps and offsets, the lag radius, the interior box and its walk, and
// the copying of a cell's series and its neighbours' series.
#ifndef VELTRIM_GEOMETRY_H
#define VELTRIM_GEOMETRY_H

#include <Rcpp.h>
#include <vector>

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

#endif
