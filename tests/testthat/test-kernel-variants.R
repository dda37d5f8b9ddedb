# The squared-difference kernel is compiled for several vector units; a search
# runs the one VELTRIM_KERNEL names (else the widest the CPU runs). Every
# variant this machine runs must give the per-cell rule's indices and draws.

withKernel <- function(variant, expr) {
  old <- Sys.getenv("VELTRIM_KERNEL", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("VELTRIM_KERNEL") else Sys.setenv(VELTRIM_KERNEL = old))
  Sys.setenv(VELTRIM_KERNEL = variant)
  expr
}

variants <- veltrim:::kernelVariants()

test_that("the variant reported is the one the compiled search accepts", {
  expect_true("portable" %in% variants)
  # A name the search refuses is an error here too, not echoed back.
  expect_error(withKernel("sse9", veltrim:::kernelVariant()), "VELTRIM_KERNEL is \"sse9\"",
               fixed = TRUE)
  lacking <- setdiff(c("avx2", "avx512"), variants)
  if (length(lacking)) {
    expect_error(withKernel(lacking[1], veltrim:::kernelVariant()), "cannot run")
  }
})

test_that("every kernel variant gives the per-cell rule's indices and draws", {
  # Cells per run from 9 to 16 reach every width of the last, partial vector;
  # 8, 24, 25, 49 and 317 lags make one group of lags, several, and uneven
  # ones; series of 7, 8, 9 and 21 positions end passes of 8 early, exactly
  # and late; runs of 300 cells span several stretches. Small integers make
  # ties, missing values rule lags out.
  set.seed(31)
  smallInts <- function(n, na) {
    v <- as.double(sample(0:2, n, replace = TRUE))
    v[sample(n, round(na * n))] <- NA
    v
  }
  square <- function(radius) rbind(0, lagTable("square", radius = radius))
  cases <- list(
    list(extents = c(11, 6), T = 21, lags = lagTable("queen"), na = 0.02),
    list(extents = c(12, 5), T = 9, lags = lagTable("queen"), na = 0),
    list(extents = c(13, 7), T = 8, lags = lagTable("square", radius = 2), na = 0.01),
    list(extents = c(14, 6), T = 7, lags = square(2), na = 0),
    list(extents = c(15, 9), T = 9, lags = square(3), na = 0.03),
    list(extents = c(16, 8), T = 21, lags = square(3), na = 0),
    list(extents = c(17, 5), T = 3, lags = lagTable("queen"), na = 0),
    list(extents = c(18, 9), T = 1, lags = square(3), na = 0),
    list(extents = c(300, 5), T = 9, lags = lagTable("queen"), na = 0.01),
    list(extents = c(45, 23), T = 2, lags = lagTable("disc", radius = 10), na = 0.01),
    list(extents = c(12, 11, 13), T = 9, lags = lagTable("queen", axes = 3), na = 0.02),
    list(extents = c(70, 5), T = 0, lags = lagTable("queen"), na = 0),
    # Mirror pairs scored once: lags that round to the same cell (0.6 and 1),
    # lags without their mirror, the zero lag, a reach of several rows, and
    # a grid of one axis (blocks cut from one long run).
    list(extents = c(20, 12), T = 5, na = 0.03,
         lags = rbind(c(1, 0), c(0.6, 0), c(-1, 0), c(0, 1), c(2, 1), c(0, 0), c(-2, -1),
                      c(1, 1), c(0, -1), c(-0.5, 0))),
    list(extents = c(30, 40), T = 4, lags = rbind(c(0, 5), c(1, 0), c(0, -5), c(-1, 0)), na = 0.01),
    list(extents = c(500), T = 3, lags = rbind(-2, 1, 2.5, -1, 0, 2), na = 0.05)
  )
  for (case in cases) {
    z <- array(smallInts(prod(case$extents) * case$T, case$na), c(case$extents, case$T))
    for (minimize in c(TRUE, FALSE)) {
      want <- withSeed(5, funRoutine(z, rSqDiff, case$lags, minimize))
      for (variant in variants) {
        got <- withKernel(variant, withSeed(5, sqDiffRoutine(z, case$lags, minimize)))
        info <- paste(variant, paste(case$extents, collapse = "x"), case$T, nrow(case$lags),
                      minimize)
        expect_identical(got, want, info = info)
      }
    }
  }
})

test_that("every kernel variant adds the squares in series order", {
  # Neighbours holding the same values in reverse order: their sums agree but
  # for rounding, so any other order of additions, or a fused multiply-add,
  # picks other winners. Long rows put most cells in full vectors.
  set.seed(4)
  M <- 60
  seriesLength <- 37
  z <- array(0, c(3, 20, M, seriesLength))
  for (y in seq_len(M)) {
    for (x in seq_len(20)) {
      v <- runif(seriesLength, -1, 1) * 2^sample(-3:3, seriesLength, replace = TRUE)
      z[1, x, y, ] <- v
      z[3, x, y, ] <- rev(v)
    }
  }
  z <- array(aperm(z, c(2, 1, 3, 4)), c(20 * 3, M, seriesLength))  # rows of (x, side) pairs
  lags <- rbind(c(-20, 0), c(20, 0))
  for (minimize in c(TRUE, FALSE)) {
    want <- withSeed(9, funRoutine(z, rSqDiff, lags, minimize))
    for (variant in variants) {
      expect_identical(withKernel(variant, withSeed(9, sqDiffRoutine(z, lags, minimize))), want,
                       info = paste(variant, minimize))
    }
  }
})

test_that("VELTRIM_KERNEL naming no variant, or one the CPU lacks, is refused", {
  z <- array(0, c(5, 5, 2))
  expect_error(withKernel("sse9", argmaxLagIndexSqDiff(z, lagTable("queen"))),
               "VELTRIM_KERNEL is \"sse9\", not one of \"portable\", \"avx2\", \"avx512\"",
               fixed = TRUE)
  lacking <- setdiff(c("avx2", "avx512"), variants)
  if (length(lacking) == 0) skip("this CPU runs every variant")
  expect_error(withKernel(lacking[1], argmaxLagIndexSqDiff(z, lagTable("queen"))),
               "which this CPU or build cannot run")
})
