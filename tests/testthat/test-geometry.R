# A value array whose series holds each cell's own linear index makes the
# geometry visible: a scoring function then sees which cells were visited and
# which neighbours were copied.
indexArray <- function(extents, seriesLength = 1L) {
  N <- prod(extents)
  array(rep(seq_len(N) - 1, seriesLength) + rep(1000 * (seq_len(seriesLength) - 1), each = N),
        c(extents, seriesLength))
}

# Interior cells of a box given by 0-based inclusive bounds.
boxMask <- function(extents, lo, hi) {
  inside <- Map(function(n, a, b) seq_len(n) - 1 >= a & seq_len(n) - 1 <= b, extents, lo, hi)
  mask <- Reduce(function(m, v) outer(m, v, `&`), inside[-1], inside[[1]])
  array(mask, extents)
}

test_that("the interior box keeps a margin of ceiling(r) cells", {
  cases <- list(
    list(extents = c(10, 10), lag = c(0, 0), lo = 0, hi = 9),
    list(extents = c(10, 10), lag = c(0.4, 0), lo = 1, hi = 8),
    list(extents = c(10, 10), lag = c(1, 0), lo = 1, hi = 8),
    list(extents = c(10, 10), lag = c(1, 1), lo = 2, hi = 7),
    list(extents = c(10, 10), lag = c(1.5, 0), lo = 2, hi = 7),
    list(extents = c(10, 3), lag = c(1.5, 0), lo = NA, hi = NA),
    list(extents = 3, lag = 1, lo = 1, hi = 1),
    list(extents = 2, lag = 1, lo = NA, hi = NA),
    list(extents = 5, lag = 3, lo = NA, hi = NA),
    list(extents = c(4, 0), lag = c(0, 0), lo = NA, hi = NA),
    # floor(1000 - r) is 997 in double precision: the box is one cell wider
    # than integer arithmetic on ceiling(r) would make it.
    list(extents = 1000, lag = 3.00000000000001, lo = 4, hi = 996)
  )
  for (case in cases) {
    z <- array(0, c(case$extents, 2))
    lags <- matrix(case$lag, 1)
    got <- withSeed(1, sqDiffRoutine(z, lags))
    expect_identical(got$seed, withSeed(1, NULL)$seed)
    expect_identical(dim(got$value), as.integer(case$extents))
    expect_type(got$value, "integer")
    if (is.na(case$lo)) {
      expect_true(all(is.na(got$value)), info = deparse(case))
    } else {
      mask <- boxMask(case$extents, rep(case$lo, length(case$extents)),
                      c(case$hi, rep(case$hi, length(case$extents) - 1)))
      expect_identical(!is.na(got$value), mask, info = deparse(case))
      expect_true(all(got$value[mask] == 1L))
    }
  }
})

test_that("lags are rounded to the nearest cell, halves away from zero", {
  extents <- c(12, 12)
  lags <- rbind(c(2.5, -2.5), c(0.5, -0.5), c(1.4999, -1.5), c(-1.5, 0), c(0, 1.5))
  seen <- NULL
  fun <- function(z0, zLagged) {
    seen <<- zLagged[, 1] - z0[1]
    1
  }
  funRoutine(indexArray(extents), fun, lags)
  steps <- rbind(c(3, -3), c(1, -1), c(1, -2), c(-2, 0), c(0, 2))
  expect_identical(seen, as.vector(steps %*% c(1, 12)))
})

test_that("lag offsets follow the strides; extra lag columns only widen the margin", {
  cases <- list(
    list(extents = c(8, 8, 8), lag = c(-1, 2, 1), offset = -1 + 2 * 8 + 64),
    list(extents = c(20, 20), lag = c(1, 1, 7), offset = 1 + 20)
  )
  for (case in cases) {
    offsets <- NULL
    fun <- function(z0, zLagged) {
      offsets <<- c(offsets, zLagged[1, 1] - z0[1])
      1
    }
    res <- funRoutine(indexArray(case$extents), fun, matrix(case$lag, 1))
    expect_true(length(offsets) > 0)
    expect_true(all(offsets == case$offset))
    margin <- ceiling(sqrt(sum(case$lag^2)))
    expect_identical(sum(!is.na(res)), as.integer(prod(case$extents[seq_along(case$extents)] - 2 * margin)))
  }
})

test_that("cells are visited in odometer order, first axis fastest", {
  extents <- c(5, 4, 6)
  visited <- NULL
  fun <- function(z0, zLagged) {
    visited <<- c(visited, z0[1])
    1
  }
  res <- funRoutine(indexArray(extents), fun, rbind(c(1, 0, 0), c(0, 0, -1)))
  box <- boxMask(extents, c(1, 1, 1), c(3, 2, 4))
  expect_identical(visited, which(box) - 1)
  expect_identical(which(!is.na(res)), which(box))
})

test_that("a cell's series and its neighbours' series are copied whole", {
  extents <- c(5, 5)
  seriesLength <- 3
  z <- indexArray(extents, seriesLength)
  lags <- rbind(c(1, 0), c(0, -1))
  calls <- list()
  fun <- function(z0, zLagged) {
    # The same two objects are refilled for every cell: keep copies.
    calls[[length(calls) + 1]] <<- list(z0 = z0 + 0, zLagged = zLagged + 0,
                                        z0Attributes = attributes(z0))
    1
  }
  funRoutine(z, fun, lags)
  centre <- calls[[5]]  # cell (2, 2), linear index 12
  expect_null(centre$z0Attributes)
  expect_identical(centre$z0, c(12, 1012, 2012))
  expect_identical(dim(centre$zLagged), c(2L, 3L))
  expect_identical(centre$zLagged, rbind(c(13, 1013, 2013), c(7, 1007, 2007)))
})

test_that("the result is an integer array of the grid extents without dimnames", {
  z <- array(1, c(4, 3, 2), dimnames = list(letters[1:4], LETTERS[1:3], c("t1", "t2")))
  res <- sqDiffRoutine(z, matrix(c(1, 0), 1))
  expect_identical(attributes(res), list(dim = c(4L, 3L)))
  one <- sqDiffRoutine(array(1, c(6, 2)), matrix(1, 1))
  expect_identical(dim(one), 6L)
  expect_identical(as.vector(one), c(NA, 1L, 1L, 1L, 1L, NA))
  none <- sqDiffRoutine(array(0, c(3, 0, 2)), matrix(c(0, 0), 1))
  expect_identical(dim(none), c(3L, 0L))
  expect_length(none, 0)
})

test_that("grids whose index arithmetic would overflow 32 bits give the empty results", {
  # Running products of extents pass 2^31 before the zero extent.
  empty <- sqDiffRoutine(array(0, c(50000, 50000, 0, 2)), matrix(c(1, 0, 0), 1))
  expect_identical(dim(empty), c(50000L, 50000L, 0L))
  # Offsets of a lag far longer than the grid.
  far <- sqDiffRoutine(array(1, c(2, 2, 3)), matrix(c(1.1e9, 1.1e9), 1))
  expect_identical(far, array(NA_integer_, c(2, 2)))
  farFun <- funRoutine(array(1, c(2, 2, 3)), function(a, b) stop("never called"),
                       matrix(c(-2e9, 0), 1))
  expect_identical(farFun, array(NA_integer_, c(2, 2)))
})
