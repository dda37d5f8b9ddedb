test_that("the squared-difference search matches the R reference on random cases", {
  set.seed(20261220)
  for (k in 1:300) {
    case <- randomCase()
    seed <- sample.int(1e6, 1)
    got <- withSeed(seed, sqDiffRoutine(case$z, case$lags, case$minimize))
    want <- withSeed(seed, referenceSearch(case$z, case$lags, case$minimize))
    info <- paste(deparse(case), collapse = "\n")
    expect_identical(got$value, want$value, info = info)
    expect_identical(got$seed, want$seed, info = info)
  }
})

test_that("the function-scored search matches the R reference on random cases", {
  set.seed(77)
  for (k in 1:150) {
    case <- randomCase()
    seed <- sample.int(1e6, 1)
    got <- withSeed(seed, funRoutine(case$z, rSqDiff, case$lags, case$minimize))
    want <- withSeed(seed, referenceSearch(case$z, case$lags, case$minimize, rSqDiff))
    info <- paste(deparse(case), collapse = "\n")
    expect_identical(got$value, want$value, info = info)
    expect_identical(got$seed, want$seed, info = info)
  }
})

test_that("scores are the squares added one at a time in ascending order", {
  # The two neighbours of each searched cell hold the same values in reverse
  # order, so their sums agree but for rounding: the winner depends on the
  # last bits, which any other summation order or a fused multiply-add
  # changes.
  set.seed(3)
  M <- 60
  T <- 37
  z <- array(0, c(3, M, T))
  for (y in seq_len(M)) {
    v <- runif(T, -1, 1) * 2^sample(-3:3, T, replace = TRUE)
    z[1, y, ] <- v
    z[3, y, ] <- rev(v)
  }
  lags <- rbind(c(-1, 0), c(1, 0))
  for (minimize in c(TRUE, FALSE)) {
    want <- withSeed(9, referenceSearch(z, lags, minimize))
    expect_identical(withSeed(9, sqDiffRoutine(z, lags, minimize)), want)
    expect_identical(withSeed(9, funRoutine(z, rSqDiff, lags, minimize)), want)
  }
  # The data must actually separate the orders: some cells tie, some do not.
  fwd <- apply(z[1, , ], 1, function(v) sequentialSumSq(v, 0 * v))
  bwd <- apply(z[3, , ], 1, function(v) sequentialSumSq(v, 0 * v))
  expect_true(any(fwd == bwd) && any(fwd != bwd))
})
