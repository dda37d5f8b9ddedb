expectRcppError <- function(expr, message, class) {
  err <- tryCatch(expr, error = function(e) e)
  expect_s3_class(err, "error")
  expect_identical(conditionMessage(err), message)
  expect_identical(class(err)[1], class)
  invisible(err)
}

z0 <- array(0, c(4, 4, 2))
lag1 <- matrix(c(1, 0), 1)

test_that("minimize converts like a logical scalar", {
  ok <- array(c(rbind(c(1, 0), c(0, 0), c(2, 0))), c(3, 2))
  lags <- matrix(c(-1, 1), 2)
  for (case in list(list(NA, 1L), list(0, 2L), list(2.5, 1L), list(1L, 1L), list(FALSE, 2L))) {
    expect_identical(sqDiffRoutine(ok, lags, case[[1]])[2], case[[2]])
  }
  cases <- list(
    list(c(TRUE, FALSE), "Expecting a single value: [extent=2]."),
    list(NULL, "Expecting a single value: [extent=0]."),
    list("yes", "Not compatible with requested type: [type=character; target=logical]."),
    list(list(TRUE), "Not compatible with requested type: [type=list; target=logical].")
  )
  for (case in cases) {
    expectRcppError(sqDiffRoutine(z0, lag1, case[[1]]), case[[2]], "Rcpp::not_compatible")
  }
})

test_that("lags and z convert as numeric matrix and numeric vector", {
  expectRcppError(sqDiffRoutine(z0, c(1, 0)), "Not a matrix.", "Rcpp::not_a_matrix")
  expectRcppError(sqDiffRoutine(z0, matrix("1", 1, 2)),
                  "Not compatible with requested type: [type=character; target=double].",
                  "Rcpp::not_compatible")
  expectRcppError(sqDiffRoutine(list(1, 2), lag1),
                  "Not compatible with requested type: [type=list; target=double].",
                  "Rcpp::not_compatible")
  set.seed(1)
  zi <- array(sample(0:3, 7 * 6 * 3, TRUE), c(7, 6, 3))
  lags <- lagTable("queen")
  storage.mode(lags) <- "integer"
  expect_identical(withSeed(3, sqDiffRoutine(zi, lags)),
                   withSeed(3, sqDiffRoutine(zi + 0, lags + 0)))
  expect_identical(sqDiffRoutine(array(TRUE, c(3, 3, 1)), lag1)[2, 2], 1L)
})

test_that("a value array needs a dim with a grid axis", {
  expectRcppError(sqDiffRoutine(1:8, lag1),
                  "Not compatible with requested type: [type=NULL; target=integer].",
                  "Rcpp::not_compatible")
  expectRcppError(sqDiffRoutine(array(1:8), lag1),
                  "upper value must be greater than lower value", "std::range_error")
  expectRcppError(funRoutine(array(1:8), sum, lag1),
                  "upper value must be greater than lower value", "std::range_error")
})

test_that("arguments convert in the order minimize, lags, fun, z", {
  badMin <- "no"
  badLags <- c(1, 0)
  badFun <- "sum"
  badZ <- list()
  minMsg <- "Not compatible with requested type: [type=character; target=logical]."
  lagMsg <- "Not a matrix."
  funMsg <- paste0("Cannot convert object to a function: [type=character; ",
                   "target=CLOSXP, SPECIALSXP, or BUILTINSXP].")
  zMsg <- "Not compatible with requested type: [type=list; target=double]."
  cases <- list(
    list(quote(sqDiffRoutine(badZ, badLags, badMin)), minMsg),
    list(quote(sqDiffRoutine(badZ, badLags, TRUE)), lagMsg),
    list(quote(sqDiffRoutine(badZ, lag1, TRUE)), zMsg),
    list(quote(funRoutine(badZ, badFun, badLags, badMin)), minMsg),
    list(quote(funRoutine(badZ, badFun, badLags, TRUE)), lagMsg),
    list(quote(funRoutine(badZ, badFun, lag1, TRUE)), funMsg),
    list(quote(funRoutine(z0, badFun, lag1, badMin)), minMsg),
    list(quote(funRoutine(badZ, sum, lag1, TRUE)), zMsg)
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = function(e) e)
    expect_identical(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("failures are R conditions with Rcpp's classes and fields", {
  err <- expectRcppError(sqDiffRoutine(z0, lag1, NULL), "Expecting a single value: [extent=0].",
                         "Rcpp::not_compatible")
  expect_identical(class(err), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
  expect_identical(names(unclass(err)), c("message", "call", "cppstack"))
  # A following search works.
  expect_identical(sqDiffRoutine(z0, lag1)[2, 2], 1L)
})

test_that("lag tables and arrays outside the supported range are clear errors", {
  set.seed(1)
  cases <- list(
    list(z0, matrix(numeric(0), 0, 2), "lags has no rows: there is no lag to score"),
    list(z0, matrix(1, 1, 1), paste0("lags has 1 column but z has 2 grid axes: ",
                                     "lags needs one column per grid axis")),
    list(z0, matrix(numeric(0), 3, 0), paste0("lags has 0 columns but z has 2 grid axes: ",
                                              "lags needs one column per grid axis")),
    list(z0, rbind(c(1, 0), c(NA, 0)), "lags must be finite, but lags[2, 1] is NA"),
    list(z0, rbind(c(1, NaN)), "lags must be finite, but lags[1, 2] is NaN"),
    list(z0, rbind(c(1, 0), c(0, -Inf)), "lags must be finite, but lags[2, 2] is -Inf"),
    list(z0, rbind(c(3e9, 0)), paste0("lags is too long: its longest lag is 3000000000 ",
                                      "cells, but at most 2147483646 are supported")),
    list(array(0, c(50000, 50000, 0)), lag1,
         paste0("z is too large: 2500000000 grid cells and 0 elements, but at most ",
                "2147483647 of each are supported"))
  )
  for (case in cases) {
    before <- .Random.seed
    err <- tryCatch(sqDiffRoutine(case[[1]], case[[2]]), error = function(e) e)
    expect_identical(conditionMessage(err), case[[3]])
    expect_s3_class(err, "Rcpp::exception")
    expect_identical(.Random.seed, before)
  }
  # The function-scored search shares these checks, but a table without rows
  # is fine there: the function still returns scores.
  err <- tryCatch(funRoutine(z0, sum, rbind(c(1, NaN))), error = function(e) e)
  expect_identical(conditionMessage(err), "lags must be finite, but lags[1, 2] is NaN")
  zeroRows <- funRoutine(z0, function(z0, zLagged) nrow(zLagged) + 2, matrix(numeric(0), 0, 2))
  expect_identical(zeroRows, array(1L, c(4, 4)))
})

test_that("only the registered routines are reachable", {
  routines <- getDLLRegisteredRoutines("veltrim")$.Call
  expect_identical(names(routines),
                   c("_veltrim_argmaxLagIndexCpp", "_veltrim_argmaxLagIndexSqDiffCpp"))
  expect_identical(unname(vapply(routines, function(r) r$numParameters, 0L)), c(4L, 3L))
  expect_error(.Call("argmaxLagIndexSqDiffCpp", z0, lag1, TRUE, PACKAGE = "veltrim"),
               "not available|not in load table")
})
