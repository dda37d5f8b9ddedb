set.seed(2)
zSmall <- array(sample(0:2, 8 * 7 * 3, TRUE), c(8, 7, 3))
queen <- lagTable("queen")

test_that("the R functions give the routines' results and draws", {
  expect_identical(withSeed(1, argmaxLagIndexSqDiff(zSmall, queen)),
                   withSeed(1, sqDiffRoutine(zSmall, queen, TRUE)))
  expect_identical(withSeed(1, argmaxLagIndexSqDiff(zSmall, queen, minimize = FALSE)),
                   withSeed(1, sqDiffRoutine(zSmall, queen, FALSE)))
  expect_identical(withSeed(1, argmaxLagIndex(zSmall, rSqDiff, queen)),
                   withSeed(1, funRoutine(zSmall, rSqDiff, queen, TRUE)))
  # A data frame or an integer matrix serves as the lag table.
  asFrame <- as.data.frame(queen)
  expect_identical(withSeed(1, argmaxLagIndexSqDiff(zSmall, asFrame)),
                   withSeed(1, argmaxLagIndexSqDiff(zSmall, queen)))
  asInteger <- queen
  storage.mode(asInteger) <- "integer"
  expect_identical(withSeed(1, argmaxLagIndexSqDiff(zSmall, asInteger)),
                   withSeed(1, argmaxLagIndexSqDiff(zSmall, queen)))
})

# Every argument error of the two R functions, each followed by a search
# that must still work.
test_that("argmaxLagIndexSqDiff() refuses malformed arguments with messages that name them", {
  notArray <- "`z` must be a numeric array"
  notMatrix <- "`lags` must be a numeric matrix"
  notLogical <- "`minimize` must be TRUE or FALSE"
  expectRefusals(list(
    # z
    refusal(quote(argmaxLagIndexSqDiff(1:10, queen)), contains = notArray),
    refusal(quote(argmaxLagIndexSqDiff(array(1:8), queen)), contains = notArray),
    refusal(quote(argmaxLagIndexSqDiff(NULL, queen)), contains = notArray),
    refusal(quote(argmaxLagIndexSqDiff(factor(1:4), queen)), contains = notArray),
    refusal(quote(argmaxLagIndexSqDiff(data.frame(a = 1:3, b = 1:3), queen)), contains = notArray),
    refusal(quote(argmaxLagIndexSqDiff(data.frame(a = 1), queen)), contains = notArray),
    refusal(quote(argmaxLagIndexSqDiff(array("a", c(3, 3, 1)), queen)),
            contains = paste("`z` must be numeric (double, integer or logical),",
                             "not a character array with dim 3 x 3 x 1")),
    refusal(quote(argmaxLagIndexSqDiff(array(0, c(65536, 65536, 0)), queen)),
            matches = "z is too large"),
    # lags
    refusal(quote(argmaxLagIndexSqDiff(zSmall, c(1, 0))), contains = notMatrix),
    refusal(quote(argmaxLagIndexSqDiff(zSmall, matrix("1", 1, 2))), contains = notMatrix),
    refusal(quote(argmaxLagIndexSqDiff(zSmall, data.frame(a = 1, b = "x"))),
            contains = "`lags` must have numeric columns only; column b is not numeric"),
    refusal(quote(argmaxLagIndexSqDiff(zSmall, matrix(1, 1, 1))),
            contains = "`lags` has 1 column but `z` has 2 grid axes"),
    refusal(quote(argmaxLagIndexSqDiff(zSmall, matrix(numeric(0), 0, 2))), contains = "lags has no rows"),
    refusal(quote(argmaxLagIndexSqDiff(zSmall, queen[0, ])), matches = "lags has no rows"),
    refusal(quote(argmaxLagIndexSqDiff(zSmall, rbind(c(NA, 1)))), contains = "lags must be finite"),
    # minimize
    refusal(quote(argmaxLagIndexSqDiff(zSmall, queen, NA)), contains = paste0(notLogical, ", not NA")),
    refusal(quote(argmaxLagIndexSqDiff(zSmall, queen, "yes")), contains = notLogical),
    refusal(quote(argmaxLagIndexSqDiff(zSmall, queen, c(TRUE, TRUE))), contains = notLogical)
  ), afterwards = searchStillWorks(zSmall, queen))
})

test_that("argmaxLagIndex() refuses a malformed scoring function with messages that name it", {
  notScores <- "`fun` must return a numeric or logical vector of scores, but it returned "
  expectRefusals(list(
    refusal(quote(argmaxLagIndex(zSmall, "sum", queen)), contains = "`fun` must be a function"),
    refusal(quote(argmaxLagIndex(zSmall, NULL, queen)), contains = "`fun` must be a function"),
    refusal(quote(argmaxLagIndex(zSmall, function(x) 1, queen)),
            contains = "`fun` must take two arguments (z0, zLagged), but it takes 1 (x)"),
    refusal(quote(argmaxLagIndex(zSmall, function() 1, queen)),
            contains = "`fun` must take two arguments (z0, zLagged), but it takes 0"),
    refusal(quote(argmaxLagIndex(zSmall, function(a, b) "x", queen)),
            contains = paste0(notScores, "a character vector")),
    refusal(quote(argmaxLagIndex(zSmall, function(a, b) list(1), queen)),
            contains = paste0(notScores, "a list")),
    refusal(quote(argmaxLagIndex(zSmall, function(a, b) NULL, queen)),
            contains = paste0(notScores, "NULL"))
  ), afterwards = searchStillWorks(zSmall, queen))
})

test_that("lagTable builds the documented neighbourhoods in a fixed order", {
  expect_identical(unname(lagTable("queen")),
                   rbind(c(-1, -1), c(0, -1), c(1, -1), c(-1, 0), c(1, 0),
                         c(-1, 1), c(0, 1), c(1, 1)))
  expect_identical(unname(lagTable("rook")), rbind(c(0, -1), c(-1, 0), c(1, 0), c(0, 1)))
  counts <- list(
    list(lagTable("queen", axes = 3), 26L),
    list(lagTable("rook", axes = 3), 6L),
    list(lagTable("square", radius = 2), 24L),
    list(lagTable("square", radius = 2, zero = TRUE), 25L),
    list(lagTable("disc", radius = 2), 12L),
    list(lagTable("disc", radius = 2.5), 20L),
    list(lagTable("disc", radius = 0, zero = TRUE), 1L),
    list(lagTable("queen", axes = 1), 2L)
  )
  for (case in counts) expect_identical(nrow(case[[1]]), case[[2]])
  disc <- lagTable("disc", radius = 2.5)
  expect_true(all(sqrt(rowSums(disc^2)) <= 2.5))
  expect_identical(colnames(lagTable(axes = 3)), c("d1", "d2", "d3"))
  # A radius the shape cannot honour is refused, not ignored.
  expectRefusals(list(
    refusal(quote(lagTable("hexagon")), "veltrim_error_argument",
            contains = "`shape` must be \"queen\", \"rook\", \"square\" or \"disc\", not \"hexagon\""),
    refusal(quote(lagTable("disc", radius = -1)), "veltrim_error_argument",
            contains = "`radius` must be a non-negative number, not -1"),
    refusal(quote(lagTable(axes = 0)), "veltrim_error_argument",
            contains = "`axes` must be a whole number of at least 1, not 0"),
    refusal(quote(lagTable("queen", radius = 3)), "veltrim_error_argument",
            contains = "`radius` must be 1 for shape = \"queen\", whose reach is one cell, not 3"),
    refusal(quote(lagTable("rook", radius = 0)), "veltrim_error_argument",
            contains = "`radius` must be 1 for shape = \"rook\""),
    refusal(quote(lagTable("square", radius = 1.5)), "veltrim_error_argument",
            contains = "`radius` must be a whole number for shape = \"square\", not 1.5")
  ))
  expect_identical(lagTable("queen", radius = 1), lagTable("queen"))
  expect_identical(lagTable("square", radius = 1), lagTable("queen"))
})

test_that("lagDisplacement turns indices into displacements", {
  lags <- rbind(c(1, 0), c(0, -1), c(-1, 1))
  index <- matrix(c(1L, NA, 3L, 2L), 2, 2)
  comp <- lagDisplacement(index, lags, cellSize = c(10, 2))
  expect_identical(dim(comp), c(2L, 2L, 2L))
  expect_identical(dimnames(comp)[[3]], c("d1", "d2"))
  expect_identical(comp[, , 1], matrix(c(10, NA, -10, 0), 2, 2))
  expect_identical(comp[, , 2], matrix(c(0, NA, 2, -2), 2, 2))
  polar <- lagDisplacement(index, lags, what = "polar")
  expect_identical(dimnames(polar)[[3]], c("angle", "length"))
  expect_equal(polar[, , "angle"], matrix(c(0, NA, 3 * pi / 4, -pi / 2), 2, 2))
  expect_equal(polar[, , "length"], matrix(c(1, NA, sqrt(2), 1), 2, 2))
  # The whole-cell steps the search compared, as lagSearch() reports them.
  fractional <- rbind(c(1.4, -0.6), c(-0.5, 0.5), c(0.49, 2.5))
  z <- array(rnorm(7 * 7 * 2), c(7, 7, 2))
  found <- lagSearch(z, fractional)
  ok <- !is.na(found[, , "index"])
  steps <- lagDisplacement(array(as.integer(found[, , "index"]), c(7, 7)), fractional)
  expect_identical(steps[, , 1][ok], found[, , "dx"][ok])
  expect_identical(steps[, , 2][ok], found[, , "dy"][ok])
  expect_identical(unname(lagDisplacement(1:3, fractional)), rbind(c(1, -1), c(-1, 1), c(0, 3)))
  line <- lagDisplacement(c(NA, 1L, 2L), matrix(c(-1, 2), 2))
  expect_identical(dim(line), c(3L, 1L))
  expect_error(lagDisplacement(matrix(4L), lags), "`index` must hold row numbers of `lags`")
  expect_error(lagDisplacement(index, cbind(lags, 1), what = "polar"), "two columns")
})

test_that("the R functions warn where a result is not what it seems", {
  # A single field with one grid axis and the default two-column table.
  field <- matrix(rnorm(20), 10, 2)
  expect_warning(argmaxLagIndexSqDiff(field, queen),
                 "the extra columns do not move the neighbour.*dim\\(z\\) <- c\\(dim\\(z\\), 1\\)")
  expect_warning(argmaxLagIndex(field, rSqDiff, queen), "the extra columns do not move")
  expect_silent(argmaxLagIndexSqDiff(zSmall, queen))
  # More scores than lags: the indices beyond the table are counted.
  expect_warning(best <- argmaxLagIndex(zSmall, function(a, b) c(rep(1, 8), 0), queen),
                 "more scores than `lags` has rows \\(8\\): the best lag index of 12 cells is beyond")
  expect_true(all(best[!is.na(best)] == 9L))
  # fun that takes a single argument: refused before the first cell, and the
  # message does not hold the series.
  calls <- 0
  err <- tryCatch(argmaxLagIndex(zSmall, function(x) { calls <<- calls + 1; 1 }, queen),
                  error = function(e) e)
  expect_identical(calls, 0)
  expect_lt(nchar(conditionMessage(err)), 120)
})
