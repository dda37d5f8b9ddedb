# Long random comparison of both searches with the pure-R reference of the
# test suite: results and the random state after every call. Run from the
# repository root with the package installed:
#   Rscript tools/compare.R [cases]        (default 10000)
# Prints the number of mismatches and exits non-zero if there are any.
suppressMessages(library(veltrim))
sys.source("tests/testthat/helper-reference.R", envir = environment())
args <- commandArgs(TRUE)
cases <- if (length(args)) as.integer(args[1]) else 10000L

# Scoring functions for the function-scored search, some of which draw.
scorers <- list(
  squares = rSqDiff,
  drawing = function(z0, zLagged) rSqDiff(z0, zLagged) + (runif(1) < 0.1),
  rounded = function(z0, zLagged) round(rSqDiff(z0, zLagged) / 3)
)

set.seed(2026)
mismatches <- 0L
started <- Sys.time()
for (k in seq_len(cases)) {
  case <- randomCase()
  # Now and then a larger grid, so the blocked kernel splits and groups runs.
  if (k %% 50 == 0) {
    extents <- sample(c(40, 70, 130), 2)
    case$z <- array(as.double(sample(0:2, prod(extents) * 3, TRUE)), c(extents, 3))
    case$lags <- lagTable("square", radius = sample(1:3, 1))
  }
  seed <- sample.int(1e6, 1)
  scorer <- scorers[[1 + k %% length(scorers)]]
  checks <- list(
    list(withSeed(seed, sqDiffRoutine(case$z, case$lags, case$minimize)),
         withSeed(seed, referenceSearch(case$z, case$lags, case$minimize))),
    list(withSeed(seed, funRoutine(case$z, scorer, case$lags, case$minimize)),
         withSeed(seed, referenceSearch(case$z, case$lags, case$minimize, scorer)))
  )
  for (check in checks) {
    if (!identical(check[[1]], check[[2]])) {
      mismatches <- mismatches + 1L
      if (mismatches <= 5) {
        cat("mismatch in case", k, "\n")
        str(case)
      }
    }
  }
}
cat(sprintf("%d random cases, both searches: %d mismatches (%.0f s)\n", cases, mismatches,
            as.numeric(Sys.time() - started, units = "secs")))
if (mismatches > 0) quit(status = 1)
