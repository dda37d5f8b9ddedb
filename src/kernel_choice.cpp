#include "kernel_choice.h"

#include <Rcpp.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Tests and benchmarks name a variant through the environment to run each on
// the same input; results never depend on it. Read once per search, so a
// change through Sys.setenv() applies to the next.
SqDiffVariant chooseSqDiffVariant() {
  const char* wanted = std::getenv("VELTRIM_KERNEL");
  if (wanted == nullptr || *wanted == '\0') return widestSqDiffVariant();
  const SqDiffVariant all[] = {SqDiffVariant::Portable, SqDiffVariant::Avx2,
                               SqDiffVariant::Avx512};
  std::string here;
  for (SqDiffVariant v : all) {
    if (!sqDiffVariantAvailable(v)) continue;
    if (!here.empty()) here += ", ";
    here += std::string("\"") + sqDiffVariantName(v) + "\"";
  }
  for (SqDiffVariant v : all) {
    if (std::strcmp(wanted, sqDiffVariantName(v)) != 0) continue;
    if (!sqDiffVariantAvailable(v)) {
      Rcpp::stop("VELTRIM_KERNEL is \"%s\", which this CPU or build cannot run; it runs %s",
                 wanted, here);
    }
    return v;
  }
  Rcpp::stop("VELTRIM_KERNEL is \"%s\", not one of \"portable\", \"avx2\", \"avx512\"; "
             "this CPU runs %s (unset VELTRIM_KERNEL for the widest)", wanted, here);
}
