// The scorers, each of which visits the interior box of a non-empty plan and
// stores every searched cell's best lag index (from 1) in best[c].
#ifndef VELTRIM_SCORERS_H
#define VELTRIM_SCORERS_H

#include "search_plan.h"

#include <Rcpp.h>

// Sum of squared differences with the blocked kernel (sqdiff_scorer.cpp).
void scoreSqDiffSearch(const Rcpp::NumericVector& z, const SearchPlan& plan, bool minimize,
                       int* best);
// The same scores one cell at a time, for benchmarks (per_cell_scorer.cpp;
// built only with VELTRIM_PER_CELL defined).
void scorePerCellSearch(const Rcpp::NumericVector& z, const SearchPlan& plan, bool minimize,
                        int* best);
// The caller's R function, one call per cell (function_scorer.cpp).
void scoreFunctionSearch(const Rcpp::NumericVector& z, const Rcpp::Function& fun,
                         const SearchPlan& plan, bool minimize, int* best);

#endif
