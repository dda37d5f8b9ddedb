# Runs the test suite against the installed package and ends with a
# "N passed, N failed" line; exits non-zero on any failure. Arguments name
# test files to run alone (tiles, test-tiles.R or tests/testthat/test-tiles.R).
# The environment variable VELTRIM_TEST_SKIP may name test files to leave out
# (a regular expression on their names, as in "motion|plot").
# The heavy tests (the large raster under a memory limit, the cluster plans)
# are skipped on CRAN only: NOT_CRAN=true runs them here unless it is set
# otherwise.
library(testthat)
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
skip <- Sys.getenv("VELTRIM_TEST_SKIP")
only <- sub("^test-", "", sub("\\.[rR]$", "", basename(commandArgs(TRUE))))
filter <- if (length(only)) {
  missing <- only[!file.exists(file.path("tests/testthat", paste0("test-", only, ".R")))]
  if (length(missing)) stop("no test file tests/testthat/test-", missing[1], ".R")
  paste0("^(", paste(only, collapse = "|"), ")$")
} else if (nzchar(skip)) skip
results <- as.data.frame(test_dir("tests/testthat", package = "veltrim",
                                  load_package = "installed",
                                  filter = filter, invert = !length(only) && nzchar(skip),
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, sum(results$skipped)))
if (failed > 0) quit(status = 1)
