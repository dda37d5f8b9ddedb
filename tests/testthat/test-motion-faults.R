# Motion that used to come out wrong without a word: shifts between an
# eighth of the grid and the stated reach, fronts, changes of brightness,
# a false warning, and validation that changed nothing.

# Mean end-point error over the cells at least `margin` cells inside the
# grid whose match (the cell moved by the true motion u, v) lies that far
# inside too.
motionError <- function(m, u, v, margin = 16) {
  nx <- dim(m)[1]
  ny <- dim(m)[2]
  x <- row(m[, , "u", 1])
  y <- col(m[, , "u", 1])
  inside <- function(x, y) x > margin & x <= nx - margin & y > margin & y <= ny - margin
  keep <- inside(x, y) & inside(x + u, y + v)
  mean(sqrt((m[, , "u", 1] - u)^2 + (m[, , "v", 1] - v)^2)[keep])
}

# The warnings of a call, and its value.
warningsOf <- function(expr) {
  said <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, said = said)
}

# smoothPair() as an image of mean 128 and standard deviation about 40.
imagePair <- function(shift, n, seed = 1) 128 + 57 * smoothPair(shift, n = n, seed = seed)

test_that("motion between an eighth of the grid and the stated reach is found, silently", {
  # 128 x 128 reaches 20 cells (5 at the coarsest of 3 levels), 192 x 192
  # 32 (4 of 4); an eighth is 16 and 24.
  cases <- data.frame(n = c(128, 128, 128, 192, 192, 192), seed = c(1, 2, 3, 1, 2, 3),
                      u = c(19, 0, 13, 30, -20, 0), v = c(0, -18, -13, 0, 20, 29))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    run <- warningsOf(lagMotion(smoothPair(c(case$u, case$v), n = case$n, seed = case$seed)))
    expect_length(run$said, 0)
    expect_lt(motionError(run$value, case$u, case$v), 0.02,
              label = paste("case", k, "error"))
  }
})

test_that("vectors keep to their side of a front between still and moving halves", {
  # The upper half (y > 96) moves 22 cells along x or y, the lower half is
  # still: cells more than 16 rows from the front have their own half's
  # motion.
  n <- 192
  for (shift in list(c(22, 0), c(0, 22), c(-22, 0))) {
    frames <- smoothPair(shift, n = n)
    lower <- seq_len(n / 2)
    frames[, lower, 2] <- frames[, lower, 1]
    m <- lagMotion(frames)
    y <- col(m[, , "u", 1])
    u <- ifelse(y > n / 2, shift[1], 0)
    v <- ifelse(y > n / 2, shift[2], 0)
    error <- sqrt((m[, , "u", 1] - u)^2 + (m[, , "v", 1] - v)^2)
    x <- row(error)
    inside <- function(x, y) x > 16 & x <= n - 16 & y > 16 & y <= n - 16
    depth <- abs(y - (n + 1) / 2)
    far <- depth > 16 & inside(x, y) & inside(x + u, y + v)
    expect_lt(mean(error[far] > 1), 0.05, label = paste(deparse(shift), "share off by a cell"))
    expect_lt(max(error[far & y <= n / 2]), 1, label = paste(deparse(shift), "still half"))
    expect_lt(max(error[far & depth > 32]), 1, label = paste(deparse(shift), "two patches"))
  }
})

test_that("an offset between the frames is followed, or warns naming brightness = TRUE", {
  shift <- c(1.3, 0.6)
  # The later frame changed over all of it, or over the cells of rows or
  # columns 1 to 60 (two thirds of each axis, so most of the grid).
  part <- function(m, by) {
    m[1:60, ] <- m[1:60, ] + by
    m[, 1:60] <- m[, 1:60] + by
    m
  }
  cases <- list("+5" = function(m) m + 5, "+10" = function(m) m + 10,
                "+20" = function(m) m + 20, "-20" = function(m) m - 20,
                "x 1.1 + 10" = function(m) 1.1 * m + 10,
                "+20 over part" = function(m) part(m, 20))
  for (name in names(cases)) {
    frames <- imagePair(shift, 96)
    frames[, , 2] <- cases[[name]](frames[, , 2])
    run <- warningsOf(lagMotion(frames))
    # Never off by more than 0.05 cells without the warning.
    if (!any(grepl("brightness = TRUE", run$said, fixed = TRUE))) {
      expect_lt(motionError(run$value, shift[1], shift[2]), 0.05,
                label = paste(name, "error without a warning"))
    }
    fit <- expect_silent(lagMotion(frames, brightness = TRUE))
    expect_lt(motionError(fit, shift[1], shift[2]), 0.02, label = name)
  }
  # Rain that grows and decays does not warn.
  rain <- log1p(hurricaneRain$precip[, , 1:6])
  said <- warningsOf(lagMotion(rain))$said
  expect_false(any(grepl("brightness", said)))
})

test_that("brightness = TRUE holds for gains from 0.5 to 2, with offsets", {
  shift <- c(1.3, 0.9)
  cases <- data.frame(gain = c(0.5, 0.6, 2, 2, 1.1), offset = c(0, -5, 0, 30, 10))
  for (k in seq_len(nrow(cases))) {
    frames <- imagePair(shift, 96, seed = k)
    frames[, , 2] <- cases$gain[k] * frames[, , 2] + cases$offset[k]
    for (score in c("sqdiff", "correlation")) {
      m <- expect_silent(lagMotion(frames, brightness = TRUE, score = score))
      expect_lt(motionError(m, shift[1], shift[2]), 0.02,
                label = paste("case", k, score))
    }
  }
})

test_that("motion found exactly does not warn that it reached the edge of the search", {
  # (-20, 14) is 3.05 cells at the coarsest level of 192 x 192, where the
  # whole-cell lag (-3, 2) lies at the edge of the search; on 256 x 256
  # (-2.5, 1.75) at the coarsest level, where (-3, 2) lies at the edge of
  # the first search to 3 cells.
  for (n in c(192, 256)) {
    m <- expect_silent(lagMotion(smoothPair(c(-20, 14), n = n)))
    expect_lt(motionError(m, -20, 14), 0.01, label = paste(n, "x", n))
  }
})

test_that("validation of refined motion rejects what disagrees with the field a patch away", {
  n <- 96
  frames <- smoothPair(c(1, 1), n = n)
  # A block of the later frame from elsewhere in the field: the patches
  # over it match nothing near, and their vectors go astray.
  other <- smoothPair(c(31, -17), n = n)[, , 2]
  block <- 41:60
  frames[block, block, 2] <- other[block, block]
  plain <- lagMotion(frames)
  u <- plain[, , "u", 1]
  v <- plain[, , "v", 1]
  test <- referenceMedianTest(u, v, noise = 0.1, apart = 11)
  rejected <- matrix(test$rejected, n)
  expect_gt(sum(rejected), 0)
  # Only vectors over or next to the block are rejected, and each of them
  # is wrong.
  expect_false(any(rejected[-(30:71), ]) || any(rejected[, -(30:71)]))
  expect_true(all(sqrt((u - 1)^2 + (v - 1)^2)[rejected] > 0.2))
  # The block's vectors and their neighbours are over a tenth of this
  # small grid: the warning on a field that is mostly noise is right.
  noisy <- "disagreed with their neighbours"
  expect_warning(removed <- lagMotion(frames, validate = "remove"), noisy)
  expect_warning(replaced <- lagMotion(frames, validate = "replace"), noisy)
  expect_identical(as.vector(removed[, , "u", 1]), ifelse(test$rejected, NA, as.vector(u)))
  expect_identical(as.vector(replaced[, , "v", 1]), ifelse(test$rejected, test$dy, as.vector(v)))
  # Tile by tile as on the whole grid: the halo covers the neighbours.
  expect_warning(tiled <- lagMotion(frames, validate = "replace", tileSize = c(50, 40)), noisy)
  expect_identical(tiled, replaced)
})

test_that("an offset followed tile by tile is followed as on the whole grid", {
  skip_on_cran()
  # Tiles of 140 cells on 560: the interior tiles' windows (the halo is
  # 182 cells) lie inside the grid.
  frames <- smoothPair(c(1.3, 0.6), n = 560)
  frames[, , 2] <- frames[, , 2] + 0.3
  whole <- expect_silent(lagMotion(frames, radius = 2, levels = 2))
  expect_lt(motionError(whole, 1.3, 0.6), 0.05)
  expect_identical(lagMotion(frames, radius = 2, levels = 2, tileSize = 140), whole)
})

test_that("a real texture turning or spreading is followed without the bias of off-centre averages", {
  skip_if_not_installed("stars")
  file <- system.file("tif/L7_ETMs.tif", package = "stars")
  image <- unclass(stars::read_stars(file, proxy = FALSE)[[1]])[, , 1]
  image <- matrix(as.double(image), nrow(image))
  nx <- nrow(image)
  ny <- ncol(image)
  # Keys' cubic interpolation of the image at (x, y), edge cells repeated.
  cubicAt <- function(x, y) {
    keys <- function(t) {
      t <- abs(t)
      ifelse(t <= 1, (1.5 * t - 2.5) * t^2 + 1, ifelse(t < 2, ((-0.5 * t + 2.5) * t - 4) * t + 2, 0))
    }
    out <- 0
    for (j in -1:2) for (i in -1:2) {
      out <- out + keys(x - floor(x) - i) * keys(y - floor(y) - j) *
        image[cbind(pmin(pmax(floor(x) + i, 1), nx), pmin(pmax(floor(y) + j, 1), ny))]
    }
    out
  }
  # Cells move by d(r) = peak (r / 60) exp((1 - r^2 / 60^2) / 2) about the
  # centre, along the circle (a turn by an angle of r alone, undone by
  # turning back) or away from it (undone by Newton's method).
  x <- rep(seq_len(nx), ny) - (nx + 1) / 2
  y <- rep(seq_len(ny), each = nx) - (ny + 1) / 2
  r <- sqrt(x^2 + y^2)
  d <- function(r, peak) peak * (r / 60) * exp((1 - r^2 / 3600) / 2)
  keep <- abs(x) < nx / 2 - 16 & abs(y) < ny / 2 - 16
  for (kind in c("vortex", "divergence")) {
    if (kind == "vortex") {
      turn <- 2 * asin(d(r, 5) / (2 * pmax(r, 1e-9)))
      moved <- cbind(cos(turn) * x - sin(turn) * y, sin(turn) * x + cos(turn) * y)
      back <- cbind(cos(turn) * x + sin(turn) * y, -sin(turn) * x + cos(turn) * y)
    } else {
      s <- r
      for (i in 1:30) s <- s - (s + d(s, 4) - r) / (1 + 4 / 60 * exp((1 - s^2 / 3600) / 2) * (1 - s^2 / 3600))
      moved <- cbind(x, y) * ifelse(r > 0, (r + d(r, 4)) / pmax(r, 1e-9), 1)
      back <- cbind(x, y) * ifelse(r > 0, s / pmax(r, 1e-9), 1)
    }
    later <- cubicAt(back[, 1] + (nx + 1) / 2, back[, 2] + (ny + 1) / 2)
    m <- lagMotion(array(c(image, later), c(nx, ny, 2)))
    error <- sqrt((as.vector(m[, , "u", 1]) - (moved[, 1] - x))^2 +
                    (as.vector(m[, , "v", 1]) - (moved[, 2] - y))^2)
    # TV-L1 leaves 0.079 and 0.072 cells; averages weighted by the texture
    # and left off centre left 0.124 and 0.110.
    expect_lt(mean(error[keep]), 0.075, label = kind)
  }
})
