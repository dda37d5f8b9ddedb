# One searched cell (the middle of a 3-cell line) whose two neighbours have
# the given series; the centre's series is `centre`.
lineOfThree <- function(left, centre, right) {
  array(c(rbind(left, centre, right)), c(3, length(centre)))
}
leftRight <- matrix(c(-1, 1), 2)

test_that("the smallest or largest score wins without drawing", {
  z <- lineOfThree(left = c(1, 0), centre = c(0, 0), right = c(2, 0))  # scores 1, 4
  for (case in list(list(minimize = TRUE, best = 1L), list(minimize = FALSE, best = 2L),
                    list(minimize = NA, best = 1L))) {
    got <- withSeed(5, sqDiffRoutine(z, leftRight, case$minimize))
    expect_identical(got$value[2], case$best)
    expect_identical(got$seed, withSeed(5, NULL)$seed)
  }
  values <- array(runif(6 * 7 * 3), c(6, 7, 3))
  single <- withSeed(5, sqDiffRoutine(values, matrix(c(1, 1), 1)))
  expect_true(all(single$value[3:4, 3:5] == 1L))
  expect_identical(single$seed, withSeed(5, NULL)$seed)
})

test_that("a tie takes exactly one draw and picks by it", {
  z <- lineOfThree(left = c(1, 2), centre = c(0, 0), right = c(1, 2))
  for (seed in 1:20) {
    set.seed(seed)
    u <- runif(1)
    after <- .Random.seed
    got <- withSeed(seed, sqDiffRoutine(z, leftRight))
    expect_identical(got$value[2], if (u < 0.5) 1L else 2L)
    expect_identical(got$seed, after)
  }
})

test_that("a series of length 0 ties every lag at every cell", {
  z <- array(numeric(0), c(6, 5, 0))
  lags <- lagTable("rook")
  got <- withSeed(11, sqDiffRoutine(z, lags))
  set.seed(11)
  u <- runif(12)
  expect_identical(got$value[2:5, 2:4], matrix(as.integer(floor(4 * u) + 1), 4, 3))
  expect_identical(got$seed, .Random.seed)
})

test_that("scores that are not numbers are never selected", {
  cases <- list(
    # NaN at a later lag: the other lags decide.
    list(left = c(1, 0), right = c(NA, 0), centre = c(0, 0), best = 1L),
    list(left = c(3, 0), right = c(NaN, 0), centre = c(0, 0), best = 1L),
    # NaN at the first lag: the remaining lags decide.
    list(left = c(NA, 0), right = c(9, 0), centre = c(0, 0), best = 2L),
    list(left = c(Inf, 0), right = c(9, 0), centre = c(Inf, 0), best = 2L),
    # No score is a number: a missing centre, or both neighbours missing.
    list(left = c(1, 0), right = c(2, 0), centre = c(NA, 0), best = NA_integer_),
    list(left = c(NaN, 0), right = c(NA, 0), centre = c(1, 0), best = NA_integer_),
    # An infinite difference is a number: +Inf, which loses when minimising.
    list(left = c(Inf, 0), right = c(5, 0), centre = c(0, 0), best = 2L)
  )
  for (case in cases) {
    z <- lineOfThree(case$left, case$centre, case$right)
    got <- withSeed(2, sqDiffRoutine(z, leftRight))
    expect_identical(got$value[2], case$best, info = deparse(case))
    expect_identical(got$seed, withSeed(2, NULL)$seed)
    byFun <- withSeed(2, funRoutine(z, rSqDiff, leftRight))
    expect_identical(byFun, got)
  }
})

test_that("a land mask leaves the sea searchable", {
  set.seed(4)
  z <- array(sample(0:3, 10 * 8 * 5, TRUE), c(10, 8, 5))
  z[1:4, 1:3, ] <- NA
  lags <- lagTable("queen")
  got <- withSeed(8, sqDiffRoutine(z, lags))
  expect_identical(got, withSeed(8, referenceSearch(z, lags)))
  expect_true(all(is.na(got$value[3:4, 3])))
  expect_false(anyNA(got$value[6:8, 5:6]))
})
