expectRcppError <- function(expr, message, class) {
  err <- tryCatch(expr, error = function(e) e)
  expect_s3_class(err, "error")
  expect_identical(conditionMessage(err), message)
  expect_identical(class(err)[1], class)
  invisible(err)
}

z0 <- array(0, c(4, 4, 2))
lag1 <- matrix(c(1, 0), 1)
set.seed(30)
good <- array(sample(0:2, 6 * 6 * 3, TRUE), c(6, 6, 3))
queen <- lagTable("queen")

# Every argument the two routines refuse, with Rcpp's messages and classes
# where they are pinned whole. A refusal draws nothing, and a following search
# works.
test_that("the squared-difference routine refuses what it cannot convert or search", {
  notCompatible <- function(type, target) {
    sprintf("Not compatible with requested type: [type=%s; target=%s].", type, target)
  }
  oneColumn <- paste0("lags has 1 column but z has 2 grid axes: ",
                      "lags needs one column per grid axis")
  noColumns <- paste0("lags has 0 columns but z has 2 grid axes: ",
                      "lags needs one column per grid axis")
  expectRefusals(list(
    # z: a numeric array whose dim has a grid axis, of a size that is supported
    refusal(quote(sqDiffRoutine(list(1, 2), lag1)), "Rcpp::not_compatible",
            exact = notCompatible("list", "double")),
    refusal(quote(sqDiffRoutine(NULL, queen)), matches = "type=NULL; target=double"),
    refusal(quote(sqDiffRoutine(letters, queen)), matches = "type=character; target=double"),
    refusal(quote(sqDiffRoutine(data.frame(a = 1:3, b = 1:3), queen)),
            matches = "type=list; target=double"),
    refusal(quote(sqDiffRoutine(factor(1:4), queen)), matches = "type=NULL; target=integer"),
    refusal(quote(sqDiffRoutine(1:8, lag1)), "Rcpp::not_compatible",
            exact = notCompatible("NULL", "integer")),
    refusal(quote(sqDiffRoutine(1:10, queen)), matches = "type=NULL; target=integer"),
    refusal(quote(sqDiffRoutine(array(1:8), lag1)), "std::range_error",
            exact = "upper value must be greater than lower value"),
    refusal(quote(sqDiffRoutine(array(1:10), queen)), matches = "upper value must be greater"),
    refusal(quote(sqDiffRoutine(array(0, c(50000, 50000, 0)), lag1)), "Rcpp::exception",
            exact = paste0("z is too large: 2500000000 grid cells and 0 elements, but at most ",
                           "2147483647 of each are supported")),
    refusal(quote(sqDiffRoutine(array(0, c(65536, 65536, 0)), queen)), matches = "z is too large"),
    # lags: a numeric matrix, one column per grid axis, rows of finite lags
    refusal(quote(sqDiffRoutine(z0, c(1, 0))), "Rcpp::not_a_matrix", exact = "Not a matrix."),
    refusal(quote(sqDiffRoutine(z0, matrix("1", 1, 2))), "Rcpp::not_compatible",
            exact = notCompatible("character", "double")),
    refusal(quote(sqDiffRoutine(good, matrix("a", 2, 2))), matches = "type=character; target=double"),
    refusal(quote(sqDiffRoutine(good, as.data.frame(queen))), matches = "type=list; target=double"),
    refusal(quote(sqDiffRoutine(z0, matrix(numeric(0), 0, 2))), "Rcpp::exception",
            exact = "lags has no rows: there is no lag to score"),
    refusal(quote(sqDiffRoutine(good, queen[0, ])), matches = "lags has no rows"),
    refusal(quote(sqDiffRoutine(z0, matrix(1, 1, 1))), "Rcpp::exception", exact = oneColumn),
    refusal(quote(sqDiffRoutine(good, matrix(1, 2, 1))),
            matches = "lags has 1 column but z has 2 grid axes"),
    refusal(quote(sqDiffRoutine(z0, matrix(numeric(0), 3, 0))), "Rcpp::exception", exact = noColumns),
    refusal(quote(sqDiffRoutine(good, matrix(0, 2, 0))),
            matches = "lags has 0 columns but z has 2 grid axes"),
    refusal(quote(sqDiffRoutine(z0, rbind(c(1, 0), c(NA, 0)))), "Rcpp::exception",
            exact = "lags must be finite, but lags[2, 1] is NA"),
    refusal(quote(sqDiffRoutine(good, rbind(c(NA, 0)))), matches = "lags\\[1, 1\\] is NA"),
    refusal(quote(sqDiffRoutine(z0, rbind(c(1, NaN)))), "Rcpp::exception",
            exact = "lags must be finite, but lags[1, 2] is NaN"),
    refusal(quote(sqDiffRoutine(good, rbind(c(0, NaN)))), matches = "lags\\[1, 2\\] is NaN"),
    refusal(quote(sqDiffRoutine(z0, rbind(c(1, 0), c(0, -Inf)))), "Rcpp::exception",
            exact = "lags must be finite, but lags[2, 2] is -Inf"),
    refusal(quote(sqDiffRoutine(good, rbind(c(Inf, 0)))), matches = "lags\\[1, 1\\] is Inf"),
    refusal(quote(sqDiffRoutine(z0, rbind(c(3e9, 0)))), "Rcpp::exception",
            exact = paste0("lags is too long: its longest lag is 3000000000 ",
                           "cells, but at most 2147483646 are supported")),
    refusal(quote(sqDiffRoutine(good, rbind(c(1e300, 0)))), matches = "lags is too long"),
    refusal(quote(sqDiffRoutine(good, rbind(c(-2147483646.4, 0)))),
            matches = "longest lag is 2147483646.4 cells"),
    refusal(quote(sqDiffRoutine(good, rbind(c(1e200, 1e200)))), matches = "longest lag overflows a double"),
    # minimize: a logical scalar
    refusal(quote(sqDiffRoutine(z0, lag1, c(TRUE, FALSE))), "Rcpp::not_compatible",
            exact = "Expecting a single value: [extent=2]."),
    refusal(quote(sqDiffRoutine(z0, lag1, NULL)), "Rcpp::not_compatible",
            exact = "Expecting a single value: [extent=0]."),
    refusal(quote(sqDiffRoutine(z0, lag1, "yes")), "Rcpp::not_compatible",
            exact = notCompatible("character", "logical")),
    refusal(quote(sqDiffRoutine(good, queen, "TRUE")), matches = "type=character; target=logical"),
    refusal(quote(sqDiffRoutine(z0, lag1, list(TRUE))), "Rcpp::not_compatible",
            exact = notCompatible("list", "logical"))
  ), afterwards = searchStillWorks(good, queen))
})

test_that("the function-scored routine refuses what it cannot convert or search", {
  expectRefusals(list(
    refusal(quote(funRoutine(array(1:8), sum, lag1)), "std::range_error",
            exact = "upper value must be greater than lower value"),
    refusal(quote(funRoutine(z0, sum, rbind(c(1, NaN)))),
            exact = "lags must be finite, but lags[1, 2] is NaN"),
    refusal(quote(funRoutine(good, "sum", queen)), matches = "Cannot convert object to a function"),
    refusal(quote(funRoutine(good, NULL, queen)), matches = "type=NULL; target=CLOSXP")
  ), afterwards = searchStillWorks(good, queen))
})

test_that("minimize converts like a logical scalar", {
  ok <- array(c(rbind(c(1, 0), c(0, 0), c(2, 0))), c(3, 2))
  lags <- matrix(c(-1, 1), 2)
  for (case in list(list(NA, 1L), list(0, 2L), list(2.5, 1L), list(1L, 1L), list(FALSE, 2L))) {
    expect_identical(sqDiffRoutine(ok, lags, case[[1]])[2], case[[2]])
  }
})

test_that("integer lags and logical values convert as doubles", {
  set.seed(1)
  zi <- array(sample(0:3, 7 * 6 * 3, TRUE), c(7, 6, 3))
  lags <- lagTable("queen")
  storage.mode(lags) <- "integer"
  expect_identical(withSeed(3, sqDiffRoutine(zi, lags)),
                   withSeed(3, sqDiffRoutine(zi + 0, lags + 0)))
  expect_identical(sqDiffRoutine(array(TRUE, c(3, 3, 1)), lag1)[2, 2], 1L)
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

test_that("the function-scored search takes a lag table without rows", {
  # The function still returns scores.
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
