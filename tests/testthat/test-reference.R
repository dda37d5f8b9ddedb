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
  seriesLength <- 37
  z <- array(0, c(3, M, seriesLength))
  for (y in seq_len(M)) {
    v <- runif(seriesLength, -1, 1) * 2^sample(-3:3, seriesLength, replace = TRUE)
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

test_that("the blocked built-in search equals the per-cell rule on larger grids", {
  # Grids large enough that blocks hold several runs, split long runs, or
  # both; the function-scored search with squares added in R is the
  # per-cell rule.
  set.seed(12)
  smallInts <- function(n, na = 0) {
    v <- as.double(sample(0:2, n, replace = TRUE))
    v[sample(n, round(na * n))] <- NA
    v
  }
  cases <- list(
    list(extents = c(40, 40, 12), T = 3, lags = lagTable("queen", axes = 3), na = 0.02),
    list(extents = c(230, 23), T = 2, lags = lagTable("disc", radius = 10), na = 0.01),
    list(extents = c(300, 4), T = 4, lags = lagTable("rook"), na = 0),
    list(extents = c(12, 10), T = 3000, lags = lagTable("queen"), na = 0),
    list(extents = c(70, 5), T = 0, lags = lagTable("queen"), na = 0),
    list(extents = c(500), T = 3, lags = rbind(-2, 1, 2.5), na = 0.05)
  )
  for (case in cases) {
    z <- array(smallInts(prod(case$extents) * case$T, case$na), c(case$extents, case$T))
    for (minimize in c(TRUE, FALSE)) {
      got <- withSeed(3, sqDiffRoutine(z, case$lags, minimize))
      want <- withSeed(3, funRoutine(z, rSqDiff, case$lags, minimize))
      info <- paste(paste(case$extents, collapse = "x"), case$T, nrow(case$lags), minimize)
      expect_identical(got, want, info = info)
      expect_true(any(!is.na(got$value)), info = info)
    }
  }
})
