/*
 * Syncs the C-level generator state with .Random.seed through unwindProtect callbacks.
 */
#include "random_stream.h"

namespace {

SEXP readIfSeeded(void*) {
  // Without a stored seed, GetRNGstate() would seed afresh.
  if (Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed")) != R_UnboundValue) {
    GetRNGstate();
  }
  return R_NilValue;
}

SEXP write(void*) {
  PutRNGstate();
  return R_NilValue;
}

}  // namespace

void readRandomState() { Rcpp::unwindProtect(&readIfSeeded, nullptr); }

void writeRandomState() { Rcpp::unwindProtect(&write, nullptr); }
