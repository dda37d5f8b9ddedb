# lagMotion(): block matching between frames, in map units and time.

# Gaussian particles: a field whose matching scores have sharp minima. The
# kernel is separable, so the field is a product of two matrices.
particleField <- function(seed, n = 2400, sigma = 1.2, size = c(180, 160)) {
  set.seed(seed)
  cx <- runif(n, -10, size[1] + 10)
  cy <- runif(n, -10, size[2] + 10)
  w <- runif(n, 0.5, 1)
  function(x, y) {
    gx <- exp(-outer(unique(x), cx, `-`)^2 / (2 * sigma^2))
    gy <- exp(-outer(unique(y), cy, `-`)^2 / (2 * sigma^2))
    (gx %*% (w * t(gy)))[match(x, unique(x)) + length(unique(x)) * (match(y, unique(y)) - 1)]
  }
}

# Frames [x, y, frame] of `field` moving by `shift` cells per frame.
movingFrames <- function(field, shift, frames = 3, size = c(180, 160)) {
  out <- array(0, c(size, frames))
  for (t in seq_len(frames)) {
    x <- rep(seq_len(size[1]) - shift[1] * t, size[2])
    y <- rep(seq_len(size[2]) - shift[2] * t, each = size[1])
    out[, , t] <- field(x, y)
  }
  out
}

# A north-up raster of [x, y-from-south, frame] (terra stores rows from the north).
rasterOfFrames <- function(a, res = 250, stamps = NULL) {
  r <- terra::rast(nrows = dim(a)[2], ncols = dim(a)[1], nlyrs = dim(a)[3], crs = "EPSG:32633",
                   extent = terra::ext(0, dim(a)[1] * res, 0, dim(a)[2] * res))
  terra::values(r) <- matrix(a[, dim(a)[2]:1, ], ncol = dim(a)[3])
  if (!is.null(stamps)) terra::time(r) <- stamps
  r
}

test_that("block matching agrees with a reference, ties and draws included", {
  set.seed(14)
  for (case in 1:25) {
    size <- sample(3:7, 2, TRUE)
    frames <- array(sample(0:2, prod(size) * 2, TRUE), c(size, 2))
    if (case %% 5 == 0) frames[, , 1][sample(prod(size), 3)] <- NA
    radius <- sample(c(1, 1.5, 2), 1)
    # A patch of one cell has no variation, and a patch fits in the grid.
    patch <- sample(c(3, 5), 1)
    if (patch > max(size)) patch <- 3
    # Noise for frames: the warning that motion may reach further is expected.
    got <- withSeed(case, suppressWarnings(lagMotion(frames, radius = radius, patch = patch,
                                                     refine = FALSE)))
    want <- withSeed(case, referenceMotion(frames[, , 1], frames[, , 2],
                                           lagTable("disc", radius = radius, zero = TRUE), patch %/% 2))
    lags <- lagTable("disc", radius = radius, zero = TRUE)
    if (anyNA(frames)) {
      # Cells whose search meets a gap are matched over the cells present
      # (ties to the shortest lag, no draw); the others as without gaps.
      masked <- referenceMaskedSearch(frames[, , 1], frames[, , 2], lags, patch %/% 2, "sqdiff")
      met <- searchMeetsGap(frames[, , 1], frames[, , 2], lags, patch %/% 2)
      want$value$index[met] <- masked$index[met]
      want$value$score[met] <- masked$score[met]
    }
    label <- paste("case", case)
    expect_identical(got$seed, want$seed, info = label)
    expect_identical(as.vector(got$value[, , "u", 1]), lags[want$value$index, 1], info = label)
    expect_identical(as.vector(got$value[, , "v", 1]), lags[want$value$index, 2], info = label)
    expect_identical(as.vector(got$value[, , "score", 1]), want$value$score, info = label)
  }
})

test_that("a whole-cell translation is recovered exactly, in map units per second", {
  skip_if_not_installed("terra")
  frames <- movingFrames(particleField(1), c(2, -1))
  stamps <- as.POSIXct("2024-05-01 12:00", tz = "UTC") + c(0, 600, 1500)  # gaps of 10 and 15 min
  r <- rasterOfFrames(frames, res = 250, stamps = stamps)
  motion <- lagMotion(r, radius = 3, patch = 9, refine = FALSE)
  expect_s4_class(motion, "SpatRaster")
  expect_identical(names(motion)[1:2], c("u_1", "u_2"))
  expect_equal(terra::time(motion)[1:2], stamps[1:2])
  v <- terra::values(motion)
  for (k in 1:2) {
    gap <- c(600, 900)[k]
    exact <- v[, paste0("u_", k)] == 2 * 250 / gap & v[, paste0("v_", k)] == -1 * 250 / gap
    expect_gt(mean(exact, na.rm = TRUE), 0.9)
    expect_equal(v[which(exact), paste0("speed_", k)], rep(sqrt(5) * 250 / gap, sum(exact, na.rm = TRUE)))
    expect_equal(v[which(exact), paste0("bearing_", k)],
                 rep((atan2(2, -1) * 180 / pi) %% 360, sum(exact, na.rm = TRUE)))
  }
})

test_that("refinement leaves whole-cell matches whole, also where rounding spoils the zero", {
  # An exact shift of (2, -1) and frames equal but for a factor 1 + 1e-12:
  # the best lag's score is a rounding error above 0, and the curvature of
  # the scores around it must not move the cell.
  frames <- movingFrames(particleField(5), c(2, -1), frames = 2)
  cases <- list(shifted = list(frames = frames, want = c(2, -1)),
                scaled = list(frames = array(c(frames[, , 1], frames[, , 1] * (1 + 1e-12)),
                                             dim(frames)), want = c(0, 0)),
                rounded = list(frames = array(c(frames[, , 1], frames[, , 2] * (1 + 1e-12)),
                                              dim(frames)), want = c(2, -1)))
  for (name in names(cases)) {
    case <- cases[[name]]
    for (score in c("sqdiff", "correlation")) {
      motion <- lagMotion(case$frames, radius = 3, patch = 5, score = score)
      error <- sqrt((motion[, , "u", 1] - case$want[1])^2 + (motion[, , "v", 1] - case$want[2])^2)
      # Cells whose matching patch lies inside the later frame.
      inside <- error[6:175, 6:155]
      expect_lte(mean(inside), 0.01, label = paste(name, score))
    }
  }
})

test_that("a sub-cell translation is recovered within 0.15 cells with refinement", {
  frames <- movingFrames(particleField(2), c(1.3, 0.6))
  for (score in c("sqdiff", "correlation")) {
    motion <- lagMotion(frames, radius = 3, patch = 9, score = score)
    close <- abs(motion[, , "u", ] - 1.3) < 0.15 & abs(motion[, , "v", ] - 0.6) < 0.15
    expect_gt(mean(close, na.rm = TRUE), 0.9, label = score)
    expect_true(all(abs(motion[, , "u", ] - round(motion[, , "u", ])) <= 0.5, na.rm = TRUE))
  }
})

test_that("a real scene shifted with terra gives the shift as u and v", {
  skip_if_not_installed("terra")
  scene <- terra::rast(system.file("tif/L7_ETMs.tif", package = "stars"))[[1]]
  res <- terra::res(scene)
  moved <- terra::resample(terra::shift(scene, dx = 2 * res[1], dy = -1 * res[2]), scene,
                           method = "near")
  frames <- c(scene, moved)
  for (refine in c(FALSE, TRUE)) {
    v <- terra::values(lagMotion(frames, radius = 3, patch = 7, refine = refine))
    near <- abs(v[, "u_1"] - 2 * res[1]) < 0.15 * res[1] & abs(v[, "v_1"] + res[2]) < 0.15 * res[2]
    expect_gt(mean(near, na.rm = TRUE), 0.95)
    if (!refine) expect_true(all(v[which(near), "u_1"] == 2 * res[1]))
  }
})

test_that("terra and stars frames give the same motion", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  set.seed(15)
  frames <- movingFrames(particleField(3, n = 40, size = c(20, 16)), c(1, 1), size = c(20, 16))
  r <- rasterOfFrames(frames)
  set.seed(2)
  viaTerra <- terra::values(lagMotion(r, summary = "mean"))
  set.seed(2)
  viaStars <- lagMotion(stars::st_as_stars(r), summary = "mean")
  expect_equal(unname(sapply(names(viaStars), function(n) as.vector(viaStars[[n]]))),
               unname(viaTerra))
})

test_that("patches without variation have no motion and draw nothing", {
  frames <- array(0, c(12, 12, 2))
  frames[5:7, 5:7, 1] <- c(1, 2, 3, 4, 5, 6, 7, 8, 9)
  frames[6:8, 5:7, 2] <- c(1, 2, 3, 4, 5, 6, 7, 8, 9)
  set.seed(3)
  before <- .Random.seed
  motion <- lagMotion(frames, radius = 2, patch = 3, refine = FALSE)
  expect_identical(.Random.seed, before)
  u <- motion[, , "u", 1]
  expect_true(all(is.na(u[c(1:2, 10:12), ])))
  expect_identical(u[6, 6], 1)
})

test_that("the mean over pairs is the mean velocity with its speed and bearing", {
  frames <- movingFrames(particleField(4, n = 60, size = c(24, 20)), c(1, 0.5), frames = 4,
                         size = c(24, 20))
  each <- lagMotion(frames)
  average <- lagMotion(frames, summary = "mean")
  expect_identical(dim(average), c(24L, 20L, 5L))
  expect_equal(average[, , "u"], apply(each[, , "u", ], 1:2, mean, na.rm = TRUE))
  expect_equal(average[, , "speed"], sqrt(average[, , "u"]^2 + average[, , "v"]^2))
  bearing <- (atan2(average[, , "u"], average[, , "v"]) * 180 / pi) %% 360
  bearing[average[, , "u"] == 0 & average[, , "v"] == 0] <- NA
  expect_equal(average[, , "bearing"], bearing)
})

test_that("lagMotion refuses bad input, naming the argument", {
  frames <- array(runif(6 * 6 * 3), c(6, 6, 3))
  cases <- list(
    list(quote(lagMotion(frames[, , 1, drop = FALSE])), "`frames` must hold at least two frames"),
    list(quote(lagMotion(frames, patch = 4)), "`patch` must be an odd whole number of at least 3"),
    # A patch of one cell has no variation: every cell would be NA.
    list(quote(lagMotion(frames, patch = 1)),
         paste0("`patch` must be an odd whole number of at least 3 (a patch of one cell has no ",
                "variation, so no motion), not 1")),
    list(quote(lagMotion(frames, patch = 1, refine = FALSE)), "of at least 3 (a patch of one cell"),
    # A patch larger than the grid holds all of it at every cell.
    list(quote(lagMotion(array(runif(40 * 30 * 2), c(40, 30, 2)), patch = 101)),
         paste0("`patch` must be at most the grid's longer side (40 cells; `frames` is 40 x 30 cells), ",
                "not 101: a larger patch holds the whole grid, and copies of its edges, at every cell")),
    list(quote(lagMotion(frames, patch = 7, refine = FALSE)), "at most the grid's longer side (6 cells;"),
    list(quote(lagMotion(frames)), "(6 cells; `frames` is 6 x 6 cells), not 11"),
    list(quote(lagMotion(frames, patch = 0)), "`patch` must be an odd whole number"),
    list(quote(lagMotion(frames, radius = -1)), "`radius` must be a number of at least 1"),
    # The zero lag alone: every "motion" would be the refinement's artefact.
    list(quote(lagMotion(frames, radius = 0)), "`radius` must be a number of at least 1 (cells;"),
    list(quote(lagMotion(frames, radius = 0.9)), "not 0.9"),
    list(quote(lagMotion(frames, score = "cosine")),
         "`score` must be \"sqdiff\" or \"correlation\", not \"cosine\""),
    list(quote(lagMotion(frames, summary = "median")),
         "`summary` must be \"none\" or \"mean\", not \"median\""),
    list(quote(lagMotion(frames, step = 3)), "`step` must be a whole number from 1 to 2"),
    list(quote(lagMotion(frames, refine = NA)), "`refine` must be TRUE or FALSE"),
    list(quote(lagMotion(array(0, c(3, 3, 3, 2)))), "`frames` must have two grid axes")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  skip_if_not_installed("terra")
  r <- rasterOfFrames(frames, stamps = as.POSIXct("2024-01-01", tz = "UTC") + c(0, 60, 30))
  expect_error(lagMotion(r), paste0("the time stamps of `frames` must be increasing, but layer 3 ",
                                    "does not come after the one before; order the frames by time, ",
                                    "for example x[[order(terra::time(x))]]"), fixed = TRUE)
  four <- rasterOfFrames(array(runif(6 * 6 * 4), c(6, 6, 4)),
                         stamps = as.POSIXct("2024-01-01", tz = "UTC") + c(0, 60, 30, 20))
  expect_error(lagMotion(four), "but layers 3 and 4 do not come after", fixed = TRUE)
  expect_silent(lagMotion(r[[order(terra::time(r))]], patch = 5))
})

test_that("terra time steps of years and months give velocities per year and month", {
  skip_if_not_installed("terra")
  frames <- array(0, c(12, 10, 3))
  field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
  for (t in 1:3) frames[, , t] <- outer(1:12 - 2 * t, 1:10, field)  # 2 cells east per frame
  r <- rasterOfFrames(frames)
  cases <- list(list(step = "years", stamps = c(2001, 2003, 2004), unit = "m/year"),
                list(step = "months", stamps = c(1, 3, 4), unit = "m/month"),
                list(step = "yearmonths", stamps = as.Date(c("2001-11-01", "2002-01-01", "2002-02-01")),
                     unit = "m/month"))
  for (case in cases) {
    terra::time(r, tstep = case$step) <- case$stamps
    motion <- lagMotion(r, refine = FALSE)
    u <- terra::values(motion[[c("u_1", "u_2")]])
    # 2 cells of 250 m per frame: per 2 and 1 units of time.
    expect_identical(median(u[, 1], na.rm = TRUE), 250, info = case$step)
    expect_identical(median(u[, 2], na.rm = TRUE), 500, info = case$step)
    expect_identical(terra::units(motion)[1], case$unit, info = case$step)
    expect_identical(terra::timeInfo(motion)$step[1], case$step, info = case$step)
  }
})

test_that("the pyramid recovers sub-cell motion and motion beyond the radius", {
  interior <- 17:112
  cases <- list(list(shift = c(1.3, 0.6), levels = NULL, within = 0.02),
                list(shift = c(7.4, -5.2), levels = 3, within = 0.02),
                list(shift = c(2, -1), levels = 1, within = 0.01),
                list(shift = c(0.4, 0.2), levels = 1, within = 0.05))
  for (case in cases) {
    frames <- smoothPair(case$shift)
    m <- lagMotion(frames, radius = 3, levels = case$levels)
    error <- sqrt((m[, , "u", 1] - case$shift[1])^2 + (m[, , "v", 1] - case$shift[2])^2)
    expect_lt(mean(error[interior, interior]), case$within, label = deparse(case$shift))
    expect_false(anyNA(error[interior, interior]))
  }
  # At one level the search alone cannot reach 7.4 cells, and says so;
  # also on small blobs, where the steps after the search scatter the cells
  # it left at its edge far from that edge.
  expect_warning(lagMotion(smoothPair(c(7.4, -5.2)), radius = 3, levels = 1),
                 "reached the edge of the search (3 cells: a radius of 3 at the coarsest of 1 level)",
                 fixed = TRUE)
  set.seed(3)
  blobs <- cbind(runif(300, -5, 65), runif(300, -5, 55))
  field <- function(x, y) {
    v <- 0
    for (k in seq_len(nrow(blobs))) v <- v + exp(-((x - blobs[k, 1])^2 + (y - blobs[k, 2])^2) / 3)
    v
  }
  far <- array(c(outer(1:60, 1:50, field), outer(1:60 - 7, 1:50, field)), c(60, 50, 2))
  expect_warning(lagMotion(far, radius = 3, levels = 1), "reached the edge of the search")
})

test_that("the defaults reach an eighth of the grid, and warn only where motion is cut short", {
  # Shifts from one cell to the grid's eighth, diagonal ones included: the
  # defaults find them all, without a warning; at levels = 3 the search
  # reaches 12 cells, and the longer shifts fail and warn.
  interior <- 41:200
  cases <- data.frame(sx = c(1.3, 12.5, 25, 17.7, 0), sy = c(0.6, 0, 0, -17.7, 29))
  for (k in seq_len(nrow(cases))) {
    shift <- c(cases$sx[k], cases$sy[k])
    frames <- smoothPair(shift, n = 240, sigma = 2)
    m <- expect_silent(lagMotion(frames))
    error <- sqrt((m[, , "u", 1] - shift[1])^2 + (m[, , "v", 1] - shift[2])^2)
    expect_lt(mean(error[interior, interior]), 0.02, label = deparse(shift))
  }
  expect_warning(short <- lagMotion(smoothPair(c(25, 0), n = 240, sigma = 2), levels = 3),
                 "reached the edge of the search (12 cells: a radius of 3 at the coarsest",
                 fixed = TRUE)
  expect_gt(mean(abs(short[interior, interior, "u", 1] - 25)), 1)
  # A 40 x 40 grid gets a second level: one level's steps do not converge.
  small <- smoothPair(c(1.3, 0.6), n = 40)
  m <- lagMotion(small)
  expect_lt(mean(sqrt((m[9:32, 9:32, "u", 1] - 1.3)^2 + (m[9:32, 9:32, "v", 1] - 0.6)^2)), 0.01)
})

test_that("the median test warns where it rejects much of the field, and only there", {
  set.seed(4)
  noise <- array(rnorm(60 * 50 * 2), c(60, 50, 2))
  for (validate in c("remove", "replace")) {
    said <- character()
    withCallingHandlers(lagMotion(noise, refine = FALSE, validate = validate),
                        warning = function(w) {
                          said <<- c(said, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        })
    expect_match(said, paste("disagreed with their neighbours and were",
                             if (validate == "remove") "removed" else "replaced"), all = FALSE)
  }
  expect_silent(lagMotion(smoothPair(c(1.3, 0.6), n = 60), validate = "remove"))
})

test_that("vectors keep to their side of a motion edge, and brightness changes move nothing", {
  # The later frame of smoothPair()'s field: its left half (x <= 64) moved
  # by `left`, its right half by `right`, then times `gain` plus `offset`
  # (in the field's standard deviations).
  split <- function(left, right, gain = 1, offset = 0) {
    a <- smoothPair(left)
    b <- smoothPair(right)
    later <- a[, , 2]
    later[65:128, ] <- b[65:128, , 2]
    list(frames = array(c(a[, , 1], later * gain + offset * sd(a[, , 1])), c(128, 128, 2)),
         left = left, right = right)
  }
  cases <- list(
    "motion edge" = c(split(c(2, 0), c(-2, 0)), rows = list(55:74), within = 0.5),
    "shear edge" = c(split(c(0, 2), c(0, -2)), rows = list(55:74), within = 0.5),
    "gain and offset" = c(split(c(1.3, 0.6), c(1.3, 0.6), 1.1, 0.05), rows = list(17:112),
                          within = 0.02, brightness = TRUE))
  for (name in names(cases)) {
    case <- cases[[name]]
    m <- lagMotion(case$frames, brightness = isTRUE(case$brightness))
    truth <- function(k) ifelse(row(m[, , 1, 1]) <= 64, case$left[k], case$right[k])
    error <- sqrt((m[, , "u", 1] - truth(1))^2 + (m[, , "v", 1] - truth(2))^2)
    expect_lt(mean(error[case$rows, 17:112]), case$within, label = name)
  }
  # Without the fit, the change of gain moves the cells.
  gain <- cases[["gain and offset"]]
  m <- lagMotion(gain$frames)
  expect_gt(mean(sqrt((m[17:112, 17:112, "u", 1] - 1.3)^2 + (m[17:112, 17:112, "v", 1] - 0.6)^2)),
            0.05)
  expect_error(lagMotion(gain$frames, brightness = NA), "`brightness`")
})

test_that("noise in the frames is averaged out where the field is smooth", {
  # Noise of a fifth of the field's sd in both frames: the box of the
  # steps alone leaves 0.07 cells of error, the wider average where the
  # field agrees half that.
  frames <- smoothPair(c(1.3, 0.6), n = 160)
  set.seed(2)
  frames <- frames + rnorm(length(frames), sd = 0.2 * sd(frames[, , 1]))
  m <- lagMotion(frames)
  inside <- 17:144
  error <- sqrt((m[inside, inside, "u", 1] - 1.3)^2 + (m[inside, inside, "v", 1] - 0.6)^2)
  expect_lt(mean(error), 0.05)
})

test_that("frame operations taken in bands of columns equal the whole-frame ones", {
  set.seed(11)
  nx <- 640
  ny <- 520
  first <- matrix(rnorm(nx * ny), nx, ny)
  first[sample(length(first), 50)] <- NA
  later <- first[c(3:nx, nx, nx), ]
  dx <- matrix(runif(nx * ny, -3, 3), nx, ny)
  dy <- matrix(runif(nx * ny, -3, 3), nx, ny)
  ns <- asNamespace("veltrim")
  # The same functions with one band as wide as the frame.
  whole <- function(f) {
    e <- new.env(parent = ns)
    e$columnBands <- function(nx, ny, cells = 2^17, by = 1L) list(seq_len(ny))
    e$inHaloBands <- ns$inHaloBands
    environment(e$inHaloBands) <- e
    environment(f) <- e
    f
  }
  expect_gt(length(ns$columnBands(nx, ny, 2^17)), 2L)
  expect_identical(ns$patchSums(first, 5L), whole(ns$patchSums)(first, 5L))
  expect_identical(ns$patchSums(first, 3L, edge = FALSE),
                   whole(ns$patchSums)(first, 3L, edge = FALSE))
  fine <- ns$upsampleFrame(later)
  expect_identical(fine, whole(ns$upsampleFrame)(later))
  expect_identical(ns$warpFrame(fine, dx, dy, outside = TRUE),
                   whole(ns$warpFrame)(fine, dx, dy, outside = TRUE))
  # Warps read from a window of the upsampled frame, at the grid's edges
  # and inside, as from the whole of it.
  for (cols in list(1:40, 200:260, 481:ny)) {
    window <- ns$fineWindow(later, cols, dy[, cols])
    expect_identical(window$fine,
                     fine[, seq.int(2L * window$from - 1L, length.out = ncol(window$fine))])
    for (outside in c(FALSE, TRUE)) {
      expect_identical(ns$warpCells(window$fine, cols, dx[, cols], dy[, cols], outside, TRUE, ny,
                                    window$from),
                       ns$warpCells(fine, cols, dx[, cols], dy[, cols], outside, TRUE))
    }
  }
  a <- first
  a[is.na(a)] <- 0
  coarse <- list(dx = dx[1:320, 1:260] / 3, dy = dy[1:320, 1:260] / 3)
  expect_identical(ns$stepInBands(a, later, coarse$dx, coarse$dy, 5L),
                   ns$thinStep(a, later, coarse$dx, coarse$dy, 5L, seq_len(ny), TRUE,
                               finest = FALSE))
  # The finest level's step, whose averages are centred (see smoothField()).
  banded <- ns$stepInBands(a, later, coarse$dx, coarse$dy, 5L, finest = TRUE)
  expect_identical(banded, ns$thinStep(a, later, coarse$dx, coarse$dy, 5L, seq_len(ny), TRUE))
  # The last step goes on to the final warp and score band by band, as the
  # final warp and score over the whole frame after it.
  for (score in c("sqdiff", "correlation")) {
    final <- ns$stepInBands(a, later, coarse$dx, coarse$dy, 5L,
                            final = list(first = first, later = later, score = score))
    expect_identical(final, whole(ns$finalMotion)(first, later, banded$dx, banded$dy, 5L, score))
    expect_identical(final, ns$finalMotion(first, later, banded$dx, banded$dy, 5L, score))
  }
})

test_that("the field doubled to a finer level and frames shifted by whole cells agree with references", {
  # Odd cells take a coarse cell's value, even ones the mean of two.
  reference <- function(m, nx, ny) {
    at <- function(size, n) {
      i <- seq_len(size)
      list(lo = pmin((i + 1L) %/% 2L, n), hi = pmin((i + 1L) %/% 2L + (i %% 2L == 0L), n))
    }
    x <- at(nx, nrow(m))
    y <- at(ny, ncol(m))
    (m[x$lo, y$lo, drop = FALSE] + m[x$hi, y$lo, drop = FALSE] + m[x$lo, y$hi, drop = FALSE] +
      m[x$hi, y$hi, drop = FALSE]) / 4
  }
  set.seed(5)
  for (size in list(c(9, 7, 5, 4), c(4, 6, 2, 3), c(10, 9, 5, 6), c(1, 8, 1, 4), c(7, 1, 4, 1),
                    c(6, 9, 2, 2))) {
    m <- matrix(rnorm(size[3] * size[4]), size[3], size[4])
    up <- asNamespace("veltrim")$pyramidUp(m, size[1], size[2])
    expect_equal(up, reference(m, size[1], size[2]), tolerance = 1e-14, label = toString(size))
    # To the bit as the means along x, then along y.
    x <- asNamespace("veltrim")$doubling(size[3], size[1])
    y <- asNamespace("veltrim")$doubling(size[4], size[2])
    along <- (m[x$lo, , drop = FALSE] + m[x$hi, , drop = FALSE]) / 2
    expect_identical(up, (along[, y$lo, drop = FALSE] + along[, y$hi, drop = FALSE]) / 2,
                     label = toString(size))
  }
  ns <- asNamespace("veltrim")
  later <- matrix(rnorm(30 * 20), 30, 20)
  dx <- matrix(sample(-4:4, 600, TRUE), 30)
  dy <- matrix(sample(-4:4, 600, TRUE), 30)
  i <- pmin(pmax(row(later) + dx, 1), 30)
  j <- pmin(pmax(col(later) + dy, 1), 20)
  expect_identical(ns$shiftFrame(later, dx, dy), matrix(later[cbind(c(i), c(j))], 30))
  cols <- 6:11
  expect_identical(ns$shiftFrame(later, dx[, cols], dy[, cols], cols),
                   matrix(later[cbind(c(i[, cols]), c(j[, cols]))], 30))
})

test_that("patch sums agree with a cell-by-cell reference, at every cell and every second", {
  reference <- function(m, half, edge) {
    nx <- nrow(m)
    ny <- ncol(m)
    out <- matrix(0, nx, ny)
    for (i in seq_len(nx)) for (j in seq_len(ny)) {
      x <- i + -half:half
      y <- j + -half:half
      if (edge) {
        x <- pmin(pmax(x, 1L), nx)
        y <- pmin(pmax(y, 1L), ny)
      } else {
        x <- x[x >= 1L & x <= nx]
        y <- y[y >= 1L & y <= ny]
      }
      out[i, j] <- sum(m[x, y])
    }
    out
  }
  # Sums of the offset along `axis` times the value, edge cells repeated.
  moments <- function(m, half, axis) {
    out <- matrix(0, nrow(m), ncol(m))
    for (i in seq_len(nrow(m))) for (j in seq_len(ncol(m))) {
      o <- -half:half
      x <- pmin(pmax(i + o, 1L), nrow(m))
      y <- pmin(pmax(j + o, 1L), ncol(m))
      weight <- if (axis == 1L) outer(o, rep(1, length(o))) else outer(rep(1, length(o)), o)
      out[i, j] <- sum(weight * m[x, y])
    }
    out
  }
  ns <- asNamespace("veltrim")
  set.seed(8)
  for (case in 1:40) {
    size <- sample(1:13, 2, TRUE)
    m <- matrix(sample(c(-2:3, 0.5), prod(size), TRUE), size[1], size[2])
    if (case %% 4 == 0) m[sample(length(m), 2)] <- NA
    half <- sample(0:6, 1)
    label <- paste("case", case)
    for (edge in c(TRUE, FALSE)) {
      expect_equal(ns$patchSums(m, half, edge), reference(m, half, edge), label = label)
    }
    odd <- list(seq(1L, size[1], 2L), seq(1L, size[2], 2L))
    expect_equal(ns$oddPatchSums(m, half), reference(m, half, FALSE)[odd[[1]], odd[[2]], drop = FALSE],
                 label = label)
    # The first moments, offsets from the cell times the values.
    got <- ns$patchMoments(m, half)
    expect_equal(got$sum, reference(m, half, TRUE), label = label)
    expect_equal(got$x, moments(m, half, 1L), label = label)
    expect_equal(got$y, moments(m, half, 2L), label = label)
  }
})

test_that("the pyramid keeps missing values and flat patches out, and draws the same", {
  frames <- smoothPair(c(1.5, 0.5), n = 96)
  frames[30:40, 50:60, 1] <- NA
  frames[70:90, 10:30, ] <- 0
  set.seed(4)
  m <- lagMotion(frames, patch = 5)
  u <- m[, , "u", 1]
  # Cells missing, or with less than half of their own patch (5 x 5)
  # present, and those whose patch is flat.
  near <- 28:42
  kept <- outer(near, near + 20, function(x, y) {
    inside <- function(a) pmax(0, pmin(a + 2, 40) - pmax(a - 2, 30) + 1)
    2 * (25 - inside(x) * inside(y)) >= 25 & !(x %in% 30:40 & y %in% 50:60)
  })
  expect_identical(is.na(u[near, near + 20]), !kept)
  expect_lt(mean(abs(u[near, near + 20] - 1.5), na.rm = TRUE), 0.2)
  expect_true(all(is.na(u[72:88, 12:28])))
  expect_lt(mean(abs(u[10:25, 70:90] - 1.5)), 0.02)
  set.seed(4)
  expect_identical(lagMotion(frames, patch = 5), m)
})

test_that("the pyramid matches tile by tile as on the whole grid", {
  frames <- smoothPair(c(2.6, -1.2), n = 260)[, 1:230, ]
  whole <- lagMotion(frames, radius = 2, patch = 5, levels = 2, validate = "replace")
  for (size in list(c(90, 70), 130)) {
    expect_identical(lagMotion(frames, radius = 2, patch = 5, levels = 2, validate = "replace",
                               tileSize = size), whole, label = deparse(size))
  }
})

test_that("the median test agrees with a cell-by-cell reference, ties and gaps included", {
  set.seed(21)
  for (case in 1:30) {
    size <- sample(2:7, 2, TRUE)
    dx <- matrix(sample(c(0, 0.5, 1, 3, 8), prod(size), TRUE), size[1], size[2])
    dy <- matrix(round(rnorm(prod(size)), 1), size[1], size[2])
    gaps <- sample(prod(size), sample(0:3, 1))
    dx[gaps] <- NA
    dy[gaps] <- NA
    apart <- sample(1:3, 1)
    expect_equal(veltrim:::medianTest(dx, dy, apart = apart), referenceMedianTest(dx, dy, apart = apart),
                 info = paste("case", case, "apart", apart))
  }
})

test_that("validation removes or replaces the vectors its neighbours contradict", {
  frames <- smoothPair(c(1, 1), n = 48)
  # Noise in the later frame: the patches that would match there pick
  # lags of their own.
  set.seed(8)
  frames[24:26, 24:26, 2] <- rnorm(9, sd = 3)
  plain <- lagMotion(frames, patch = 5, refine = FALSE)
  removed <- lagMotion(frames, patch = 5, refine = FALSE, validate = "remove")
  replaced <- lagMotion(frames, patch = 5, refine = FALSE, validate = "replace")
  u <- plain[, , "u", 1]
  v <- plain[, , "v", 1]
  test <- referenceMedianTest(u, v, noise = 0.5)
  expect_gt(sum(test$rejected), 0)
  # Every rejected vector was wrong, and no other vector changed.
  inside <- as.vector(row(u) %in% 4:45 & col(u) %in% 4:45)
  expect_true(all(u[test$rejected & inside] != 1 | v[test$rejected & inside] != 1))
  expect_identical(as.vector(removed[, , "u", 1]), ifelse(test$rejected, NA, as.vector(u)))
  expect_identical(as.vector(replaced[, , "v", 1]), ifelse(test$rejected, test$dy, as.vector(v)))
  expect_identical(as.vector(is.na(removed[, , "score", 1])), test$rejected | is.na(as.vector(u)))
})

test_that("lagMotion refuses bad pyramid and validation settings, naming them", {
  frames <- smoothPair(c(1, 0), n = 32)
  cases <- list(
    list(quote(lagMotion(frames, levels = 0)), "`levels` must be a whole number from 1 to 6"),
    list(quote(lagMotion(frames, levels = 2.5)), "`levels` must be a whole number from 1 to 6"),
    list(quote(lagMotion(frames, levels = 2, refine = FALSE)),
         "`levels` above 1 needs `refine = TRUE`"),
    list(quote(lagMotion(frames, validate = "median")),
         "`validate` must be \"none\", \"replace\" or \"remove\", not \"median\""),
    list(quote(lagMotion(frames, spacing = 0)), "`spacing` must be a whole number from 1 to 32"),
    list(quote(lagMotion(frames, spacing = 2.5)), "`spacing` must be a whole number from 1 to 32"),
    list(quote(lagMotion(frames, spacing = 1e10)), "`spacing` must be a whole number from 1 to 32")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("two frames as stars give one pair along a pair dimension", {
  skip_if_not_installed("stars")
  frames <- smoothPair(c(1, 0), n = 24)
  s <- stars::st_as_stars(frames)
  motion <- lagMotion(s, refine = FALSE)
  expect_identical(dim(motion)[["pair"]], 1L)
  expect_identical(as.vector(motion[["u"]]), as.vector(lagMotion(frames, refine = FALSE)[, , "u", 1]))
})

test_that("spacing gives every k-th cell's motion on a grid of cells k times as large", {
  frames <- smoothPair(c(1.4, -0.6), n = 40)[, 1:30, ]
  frames <- array(c(frames, frames[, , 2] + 0.01), c(40, 30, 3))
  full <- lagMotion(frames, patch = 5)
  sample <- function(k) list(seq((k + 1) %/% 2, 40, k), seq((k + 1) %/% 2, 30, k))
  for (k in c(3, 4)) {
    at <- sample(k)
    thinned <- lagMotion(frames, patch = 5, spacing = k)
    expect_identical(as.vector(thinned), as.vector(full[at[[1]], at[[2]], , , drop = FALSE]),
                     label = paste("spacing", k))
    expect_identical(dim(thinned), c(lengths(at), 5L, 2L))
  }
  mean <- lagMotion(frames, patch = 5, summary = "mean", spacing = 3)
  expect_identical(as.vector(mean),
                   as.vector(lagMotion(frames, patch = 5, summary = "mean")[sample(3)[[1]],
                                                                            sample(3)[[2]], ]))
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  r <- terra::rast(aperm(frames[, 30:1, ], c(2, 1, 3)), extent = terra::ext(100, 140, 0, 30),
                   crs = "EPSG:32633")
  terra::time(r) <- as.POSIXct("2020-01-01", tz = "UTC") + 3600 * (0:2)
  whole <- lagMotion(r, patch = 5)
  thinned <- lagMotion(r, patch = 5, spacing = 3)
  # Cells of 3 x 3, centred on the second cell of each block of three from
  # the west and from the north: 13 of them along x (39 of the 40 cells).
  expect_identical(as.vector(terra::ext(thinned)), c(xmin = 100, xmax = 139, ymin = 0, ymax = 30))
  expect_equal(terra::res(thinned), c(3, 3))
  expect_identical(terra::time(thinned), terra::time(whole)[c(1:2, 1:2, 1:2, 1:2, 1:2)])
  centres <- terra::xyFromCell(thinned, seq_len(terra::ncell(thinned)))
  expect_identical(terra::values(thinned), terra::values(whole)[terra::cellFromXY(whole, centres), ])
  expect_identical(terra::values(lagMotion(r, patch = 5, spacing = 3, tileSize = c(13, 11))),
                   terra::values(thinned))
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  written <- lagMotion(r, patch = 5, spacing = 3, tileSize = c(13, 11), filename = file)
  expect_equal(terra::values(written), terra::values(thinned), tolerance = 1e-6)
  expect_identical(as.vector(terra::ext(written)), as.vector(terra::ext(thinned)))
  s <- lagMotion(stars::st_as_stars(r), patch = 5, spacing = 3)
  expect_equal(as.vector(sf::st_bbox(s)), c(100, 0, 139, 30))
  expect_equal(as.vector(s[["u"]][, , 1]), terra::values(thinned)[, "u_1"])
})

test_that("infinite values count as missing, on the whole grid and tile by tile", {
  frames <- smoothPair(c(1.4, -0.6), n = 40)
  at <- cbind(c(12, 30, 1, 40), c(20, 8, 15, 40), c(1, 1, 2, 2))
  infinite <- frames
  infinite[at] <- c(Inf, -Inf, -Inf, Inf)
  missing <- frames
  missing[at] <- NA
  for (refine in c(FALSE, TRUE)) {
    for (score in c("sqdiff", "correlation")) {
      label <- paste(refine, score)
      set.seed(1)
      want <- lagMotion(missing, radius = 2, patch = 5, refine = refine, score = score)
      # The missing cell alone: its neighbours' patches are mostly present.
      expect_identical(which(is.na(want[12 + -2:2, 20 + -2:2, "u", 1])), 13L, info = label)
      for (size in list(NULL, c(17, 13))) {
        set.seed(1)
        got <- lagMotion(infinite, radius = 2, patch = 5, refine = refine, score = score,
                         tileSize = size)
        expect_identical(got, want, info = paste(label, deparse(size)))
      }
    }
  }
})

test_that("scores through gaps are over the cells present in both patches, as a reference", {
  ns <- asNamespace("veltrim")
  set.seed(31)
  for (case in 1:30) {
    size <- sample(4:9, 2, TRUE)
    half <- sample(1:2, 1)
    score <- c("sqdiff", "correlation")[case %% 2 + 1]
    first <- matrix(runif(prod(size)), size[1], size[2])
    later <- matrix(runif(prod(size)), size[1], size[2])
    first[sample(length(first), sample(0:6, 1))] <- NA
    later[sample(length(later), sample(0:6, 1))] <- NA
    label <- paste("case", case, score)
    want <- matrix(NA_real_, size[1], size[2])
    for (x in seq_len(size[1])) for (y in seq_len(size[2])) {
      want[x, y] <- maskedScore(patchOf(first, x, y, half), patchOf(later, x, y, half), score)
    }
    expect_equal(ns$warpScore(first, later, half, score), want, label = label)
    # The whole-cell search through the same gaps: no ties among random values.
    radius <- sample(c(1, 1.5, 2), 1)
    lags <- lagTable("disc", radius = radius, zero = TRUE)
    ref <- referenceMaskedSearch(first, later, lags, half, score)
    got <- suppressWarnings(lagMotion(array(c(first, later), c(size, 2)), radius = radius,
                                      patch = 2 * half + 1, score = score, refine = FALSE))
    expect_identical(as.vector(got[, , "u", 1]), lags[ref$index, 1], label = label)
    expect_identical(as.vector(got[, , "v", 1]), lags[ref$index, 2], label = label)
    expect_equal(as.vector(got[, , "score", 1]), ref$score, label = label)
  }
})

# Frames with `share` of their cells missing in 8 x 8 blocks placed at
# random, in each frame.
withGaps <- function(frames, share = 0.1, seed = 1) {
  set.seed(seed)
  n <- dim(frames)[1:2]
  for (t in seq_len(dim(frames)[3])) {
    gap <- matrix(FALSE, n[1], n[2])
    while (mean(gap) < share) {
      at <- c(sample(n[1] - 7, 1), sample(n[2] - 7, 1))
      gap[at[1] + 0:7, at[2] + 0:7] <- TRUE
    }
    f <- frames[, , t]
    f[gap] <- NA
    frames[, , t] <- f
  }
  frames
}

test_that("cells whose own patch is mostly present get motion through gaps", {
  shift <- c(3.3, -1.7)
  frames <- withGaps(smoothPair(shift, n = 128), seed = 3)
  first <- frames[, , 1]
  ns <- asNamespace("veltrim")
  present <- ns$patchSums(!is.na(first) + 0, 5L)
  # Errors within about twice those on whole frames (the search at one
  # level leaves more to its two steps; correlation standardises each frame
  # over its own gaps, which differ between the frames).
  cases <- list(list(score = "sqdiff", levels = NULL, within = 0.02),
                list(score = "correlation", levels = NULL, within = 0.25),
                list(score = "sqdiff", levels = 1, within = 0.3),
                list(score = "sqdiff", levels = 1, refine = FALSE, shift = c(2, -2), within = 0))
  for (case in cases) {
    label <- paste(case$score, format(case$levels), !isFALSE(case$refine))
    s <- if (is.null(case$shift)) shift else case$shift
    f <- if (is.null(case$shift)) frames else withGaps(smoothPair(s, n = 128), seed = 3)
    m <- suppressWarnings(lagMotion(f, radius = 3, score = case$score, levels = case$levels,
                                    refine = !isFALSE(case$refine)))
    u <- m[, , "u", 1]
    # At least half of the patch of 11 x 11 present, and the cell itself.
    kept <- !is.na(f[, , 1]) & 2 * ns$patchSums(!is.na(f[, , 1]) + 0, 5L) >= 121
    expect_true(all(is.na(u[!kept])), label = label)
    # Kept cells lack motion only where no cell of the warped match is present.
    expect_lt(mean(is.na(u[kept])), 0.01, label = label)
    expect_identical(is.na(m[, , "score", 1]), is.na(u), label = label)
    error <- sqrt((u - s[1])^2 + (m[, , "v", 1] - s[2])^2)[17:112, 17:112]
    expect_lte(mean(error, na.rm = TRUE), case$within, label = label)
  }
  expect_gt(mean(present < 121 & present >= 61), 0.2)
})

test_that("motion through gaps is the same tile by tile as on the whole grid", {
  frames <- withGaps(smoothPair(c(2.6, -1.2), n = 120)[, 1:100, ], seed = 5)
  cases <- list(list(refine = TRUE, score = "sqdiff"), list(refine = TRUE, score = "correlation"),
                list(refine = FALSE, score = "sqdiff"))
  for (case in cases) {
    run <- function(size) suppressWarnings(lagMotion(frames, radius = 2, patch = 5, score = case$score,
                                                     refine = case$refine, tileSize = size))
    set.seed(6)
    whole <- run(NULL)
    # Vectors at cells whose own patch touches a gap, which tiles must agree on.
    near <- asNamespace("veltrim")$patchSums(is.na(frames[, , 1]) + 0, 2L) > 0
    expect_gt(sum(!is.na(whole[, , "u", 1]) & near), 100)
    set.seed(6)
    expect_identical(run(c(45, 35)), whole, label = paste(case$refine, case$score))
  }
})
