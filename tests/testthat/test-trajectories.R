# velocityTrajectories() and trajectoryCounts(): isopleths followed along
# a velocity field, cell border by cell border.

test_that("trajectories and counts agree with the pure-R reference on random fields", {
  set.seed(34)
  for (case in 1:60) {
    nx <- sample(2:9, 1)
    ny <- sample(2:9, 1)
    # Whole and half cells a year, zeros and missing cells make borders,
    # corners and sinks common.
    pick <- function() matrix(sample(c(-1, -0.5, 0, 0.5, 1, runif(3, -2, 2)), nx * ny, TRUE), nx, ny)
    u <- pick()
    v <- pick()
    u[sample(nx * ny, rbinom(1, nx * ny, 0.15))] <- NA
    years <- sample(c(0.7, 3, 10), 1)
    start <- if (case %% 2) {
      cbind(rep(seq_len(nx), ny), rep(seq_len(ny), each = nx))[!is.na(u), , drop = FALSE]
    } else {
      cbind(c(runif(12, 0, nx + 1), sample(nx, 3, TRUE) + 0.5),
            c(runif(12, 0, ny + 1), sample(ny, 3, TRUE) - 0.5))
    }
    field <- arrayField(u, v)
    want <- referenceTrajectories(u, v, years, start)
    got <- velocityTrajectories(field, years, start = if (case %% 2) NULL else start)
    got <- as.data.frame(got)
    info <- paste("case", case)
    expect_identical(as.character(got$end), want$table$end, info = info)
    expect_equal(got$x1, want$table$x1, info = info)
    expect_equal(got$y1, want$table$y1, info = info)
    expect_equal(got$years, want$table$years, info = info)
    expect_equal(got$length, want$table$length, info = info)
    expect_equal(got$cells, as.integer(want$table$cells), info = info)
    counts <- trajectoryCounts(field, years, start = if (case %% 2) NULL else start)
    for (layer in c("start", "end", "through")) {
      expect_equal(counts[, , layer], want$counts[[layer]], info = paste(info, layer))
    }
  }
})

test_that("a uniform field on a projected grid gives straight lines of speed times years", {
  skip_if_not_installed("terra")
  skip_if_not_installed("sf")
  cases <- list(
    list(u = 1, v = 0, crs = "EPSG:32633", size = 1000, per = 1000),
    list(u = 0, v = -1, crs = "EPSG:32633", size = 1000, per = 1000),
    list(u = -0.6, v = 0.8, crs = "EPSG:32633", size = 500, per = 1000),
    list(u = 1, v = 0, crs = "+proj=utm +zone=33 +units=km", size = 1, per = 1)
  )
  for (case in cases) {
    info <- paste(case$u, case$v, case$crs, case$size)
    # 60 km square, started from cells more than 20 km from every edge.
    n <- 60 * case$per / case$size
    r <- terraField(matrix(case$u, n, n), matrix(case$v, n, n), case$size, case$crs)
    centres <- seq(0.5, n - 0.5, by = 3) * case$size
    middle <- expand.grid(x = centres, y = centres)
    side <- 60 * case$per
    middle <- as.matrix(middle[pmin(middle$x, middle$y, side - middle$x, side - middle$y) >
                                 21 * case$per, ])
    tr <- velocityTrajectories(r, years = 20, start = middle, points = TRUE)
    expect_s3_class(tr, "sf")
    expect_true(all(tr$end == "period"), info = info)
    expect_equal(tr$length, rep(20, nrow(middle)), info = info)
    expect_equal(tr$years, rep(20, nrow(middle)), info = info)
    expect_equal(tr$x1 - tr$x0, rep(20 * case$u * case$per, nrow(middle)), info = info)
    expect_equal(tr$y1 - tr$y0, rep(20 * case$v * case$per, nrow(middle)), info = info)
    # The lines are straight: every point on the line from start to end.
    points <- attr(tr, "points")
    along <- (points$x - tr$x0[points$id]) * case$v - (points$y - tr$y0[points$id]) * case$u
    expect_equal(along, rep(0, nrow(points)), tolerance = 1e-9, info = info)
    expect_equal(as.numeric(sf::st_length(tr)) / case$per, rep(20, nrow(middle)), info = info)
    expect_identical(sf::st_crs(tr), sf::st_crs(r))
  }
})

test_that("a trajectory due north on longitude/latitude has the great-circle length of its latitude change", {
  skip_if_not_installed("terra")
  skip_if_not_installed("sf")
  cases <- data.frame(lat0 = c(-30.05, 10.05, 50.55), speed = c(4, 10, 25), years = c(30, 50, 12))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    r <- terraField(matrix(0, 20, 200), matrix(case$speed, 20, 200), 0.1, "EPSG:4326",
                    west = 5, south = case$lat0 - 0.05 - 3)
    tr <- velocityTrajectories(r, years = case$years, start = cbind(5.95, case$lat0))
    degree <- 6371008.8 / 1000 * pi / 180
    expect_identical(as.character(tr$end), "period")
    expect_equal(tr$y1, case$lat0 + case$speed * case$years / degree)
    expect_equal(tr$x1, 5.95)
    expect_equal(tr$length, case$speed * case$years)
    expect_equal(as.numeric(sf::st_distance(sf::st_sfc(sf::st_point(c(5.95, case$lat0)),
                                                        crs = 4326),
                                            sf::st_sfc(sf::st_point(c(tr$x1, tr$y1)), crs = 4326))) / 1000,
                 tr$length, tolerance = 0.01)  # sf measures on the ellipsoid
  }
  # East at 60 degrees: a degree of longitude is half as long, on stars too.
  skip_if_not_installed("stars")
  r <- terraField(matrix(5, 40, 10), matrix(0, 40, 10), 0.25, "EPSG:4326", west = 0, south = 58.625)
  s <- stars::st_as_stars(r)
  for (field in list(r, s)) {
    tr <- velocityTrajectories(field, years = 10, start = cbind(1.125, 60))
    expect_equal(tr$x1 - tr$x0, 50 / (degree * cos(60 * pi / 180)), tolerance = 1e-6)
  }
})

test_that("cells whose velocities point at each other end every trajectory that enters them", {
  u <- matrix(1, 10, 3)
  u[5, ] <- -1
  field <- arrayField(u, matrix(0, 10, 3))
  tr <- as.data.frame(velocityTrajectories(field, years = 30))
  west <- tr$x0 <= 5
  expect_true(all(tr$end[west] == "sink"))
  expect_equal(tr$x1[west], rep(4.5, sum(west)))
  # Those east of the sink reach the edge.
  expect_true(all(tr$end[!west] == "edge"))
  expect_equal(tr$x1[!west], rep(10.5, sum(!west)))
  counts <- trajectoryCounts(field, years = 30)
  expect_equal(counts[, 1, "end"], c(0, 0, 0, 1, 4, 0, 0, 0, 0, 5))
  expect_equal(counts[, 1, "through"], c(0, 1, 2, 3, 0, 0, 1, 2, 3, 0))
  # Four cells circling a corner, and a trajectory that starts on it.
  u <- matrix(c(1, 0, 0, -1), 2, 2)
  v <- matrix(c(0, 1, -1, 0), 2, 2)
  tr <- velocityTrajectories(arrayField(u, v), years = 5, start = cbind(1.5, 1.5))
  expect_identical(as.character(tr$end), "sink")
  expect_identical(tr$years, 0)
})

test_that("a trajectory that meets a coast ends there and says so", {
  skip_if_not_installed("terra")
  # Isotherms moving north on a gradientVelocity() field, with sea from the
  # 9th row northwards: they reach its shore.
  years <- 1991:2020
  x <- array(0, c(10, 12, 30))
  for (k in seq_along(years)) {
    x[, , k] <- outer(1:10, 1:12, function(i, j) 15 - 0.5 * j) + 0.03 * (years[k] - 1991)
  }
  x[, 9:12, ] <- NA
  g <- gradientVelocity(x, times = years)
  tr <- velocityTrajectories(g, years = 200, start = cbind(c(2, 5, 7), c(1, 3, 8)))
  expect_identical(as.character(tr$end), rep("coast", 3))
  expect_equal(tr$y1, rep(8.5, 3))
  expect_equal(tr$length, 8.5 - c(1, 3, 8))
  expect_equal(tr$years, (8.5 - c(1, 3, 8)) / 0.06)
  # The same from a raster: ends in map units, lengths in km.
  r <- terra::rast(aperm(x, c(2, 1, 3))[12:1, , ], crs = "EPSG:32633",
                   extent = terra::ext(0, 10000, 0, 12000))
  g <- gradientVelocity(r, times = years)
  tr <- velocityTrajectories(g, years = 200, start = cbind(1500, 500))
  expect_identical(as.character(tr$end), "coast")
  expect_equal(c(tr$y1, tr$length), c(8000, 7.5))
})

test_that("terra, stars and arrays give the same trajectories and counts of their own kind", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  set.seed(5)
  u <- matrix(runif(96, -1, 1), 12, 8)
  v <- matrix(runif(96, -1, 1), 12, 8)
  u[3:4, 5] <- NA
  r <- terraField(u, v, 1, "+proj=utm +zone=33 +units=km")
  s <- stars::st_as_stars(r)
  fromArray <- as.data.frame(velocityTrajectories(arrayField(u, v), 6))
  fromArray <- fromArray[order(-fromArray$y0, fromArray$x0), ]
  for (field in list(r, s)) {
    got <- as.data.frame(velocityTrajectories(field, 6))
    # Raster cells run from the north: map coordinates are the array's
    # cell numbers less a half.
    expect_equal(got$x1, fromArray$x1 - 0.5)
    expect_equal(got$y1, fromArray$y1 - 0.5)
    expect_equal(got$length, fromArray$length)
    expect_identical(got$end, fromArray$end)
  }
  counts <- trajectoryCounts(r, 6)
  expect_s4_class(counts, "SpatRaster")
  expect_identical(names(counts), c("start", "end", "through"))
  viaArray <- trajectoryCounts(arrayField(u, v), 6)
  expect_equal(matrix(terra::values(counts$through), 12, 8)[, 8:1], viaArray[, , "through"])
  expect_s3_class(trajectoryCounts(s, 6), "stars")
})

test_that("points may be sf points in another CRS, and without sf the table is a data frame", {
  skip_if_not_installed("terra")
  skip_if_not_installed("sf")
  r <- terraField(matrix(2, 50, 50), matrix(0, 50, 50), 1000, "EPSG:32633", west = 4e5, south = 5e6)
  at <- sf::st_transform(sf::st_sfc(sf::st_point(c(410500, 5020500)), crs = 32633), 4326)
  tr <- velocityTrajectories(r, 5, start = sf::st_sf(name = "a", geometry = at))
  expect_equal(c(tr$x0, tr$y0), c(410500, 5020500), tolerance = 1e-6)
  expect_equal(tr$x1 - tr$x0, 10000, tolerance = 1e-6)
  field <- velocityField(r)
  traced <- traceTrajectories(field, 5, startPoints(field, NULL), TRUE, keepTimes = TRUE)
  plain <- trajectoryTable(field, list2env(traced), asSf = FALSE, points = TRUE)
  expect_identical(class(plain), "data.frame")
  expect_identical(names(plain), c("id", "x0", "y0", "x1", "y1", "years", "length", "cells", "end"))
  expect_identical(names(attr(plain, "points")), c("id", "step", "x", "y", "years"))
  expect_equal(plain$length, pmin(10, (50000 - (plain$x0 - 4e5)) / 1000))
})

test_that("points without a velocity or beyond the grid do not move, and lines without a move are empty", {
  skip_if_not_installed("sf")
  u <- matrix(1, 5, 5)
  u[2, 2] <- NA
  tr <- velocityTrajectories(arrayField(u, 0 * u), 2, start = cbind(c(2, 0, 5.5, 3, 3), c(2, 3, 1, 3, 3)))
  expect_identical(as.character(tr$end), c("coast", "outside", "edge", "period", "period"))
  expect_identical(tr$years, c(0, 0, 0, 2, 2))
  expect_identical(as.vector(sf::st_is_empty(tr)), c(TRUE, TRUE, TRUE, FALSE, FALSE))
  expect_equal(tr$x1[4:5], c(5, 5))
  # On the grid's far border a point lies in the last cell, and moving
  # east it leaves the grid at once.
  expect_equal(tr$x1[3], 5.5)
  # A field without any velocity: no trajectories, and no counts.
  none <- arrayField(matrix(NA_real_, 3, 4), matrix(NA_real_, 3, 4))
  empty <- velocityTrajectories(none, 5, points = TRUE)
  expect_identical(nrow(empty), 0L)
  expect_identical(nrow(attr(empty, "points")), 0L)
  expect_identical(dim(trajectoryCounts(none, 5)), c(3L, 4L, 3L))
  expect_identical(sum(trajectoryCounts(none, 5)), 0)
})

test_that("refusals name the argument and what it got", {
  skip_if_not_installed("terra")
  field <- arrayField(matrix(1, 4, 4), matrix(0, 4, 4))
  three <- array(1, c(4, 4, 3), dimnames = list(NULL, NULL, c("a", "b", "c")))
  # Patches no larger than the 10 x 10 frames.
  motion <- suppressWarnings(lagMotion(array(rnorm(400), c(10, 10, 4)), patch = 5,
                                       refine = FALSE))
  r <- terra::rast(nrows = 4, ncols = 4, nlyrs = 2, names = c("u", "v"), crs = "EPSG:4326",
                   vals = 1)
  terra::units(r) <- c("m/s", "m/s")
  terraMotion <- suppressWarnings(lagMotion(terra::rast(array(rnorm(300), c(10, 10, 3))),
                                            patch = 5, refine = FALSE))
  cases <- list(
    refusal(quote(velocityTrajectories(field, years = 0)), "veltrim_error_argument",
            exact = "`years` must be a positive number (the period to follow, in years), not 0"),
    refusal(quote(trajectoryCounts(field, years = c(1, 2))), "veltrim_error_argument",
            contains = "`years` must be a positive number"),
    refusal(quote(velocityTrajectories(three, 10)), "veltrim_error_argument",
            exact = paste0("`x` must have the layers u and v (a result of gradientVelocity()) or ",
                           "two layers, the east and north components of the velocity; it has 3 ",
                           "layers (a, b, c)")),
    refusal(quote(velocityTrajectories(motion, 10)), "veltrim_error_argument",
            exact = paste0("`x` must be an array [x, y, layer] with the layers u and v, not a ",
                           "double array with dim 10 x 10 x 5 x 3")),
    refusal(quote(trajectoryCounts(terraMotion, 10)), "veltrim_error_argument",
            exact = paste0("`x` holds layers for several pairs of frames (a result of ",
                           "lagMotion()), not one velocity field")),
    refusal(quote(velocityTrajectories(r, 10)), "veltrim_error_argument",
            exact = paste0("the velocity of `x` must be in km/year, not m/s (a result of ",
                           "gradientVelocity() is)")),
    refusal(quote(velocityTrajectories(field, 10, start = cbind(1, 2, 3))), "veltrim_error_argument",
            contains = "`start` must have two numeric columns"),
    refusal(quote(velocityTrajectories(field, 10, start = list(1, 2))), "veltrim_error_argument",
            contains = "`start` must be NULL"),
    refusal(quote(velocityTrajectories(field, 10, start = cbind(1, NA))), "veltrim_error_argument",
            exact = "`start` must hold finite coordinates only"),
    refusal(quote(velocityTrajectories(1:10, 10)), "veltrim_error_argument",
            contains = "`x` must be a terra SpatRaster"),
    refusal(quote(velocityTrajectories(field, 10, points = NA)), "veltrim_error_argument",
            contains = "`points` must be TRUE or FALSE")
  )
  expectRefusals(cases)
  # Other spellings of km per year are taken.
  terra::units(r) <- c("km yr-1", "km/yr")
  expect_identical(nrow(trajectoryCounts(r, 1)), 4)
})

test_that("the lines hold the points of every step, over more than one block of lines", {
  skip_if_not_installed("sf")
  # A vortex with a few still cells: over a million points, in two blocks
  # of lines.
  set.seed(8)
  centre <- 120.5
  u <- outer(1:240, 1:240, function(x, y) -0.02 * (y - centre))
  v <- outer(1:240, 1:240, function(x, y) 0.02 * (x - centre)) + runif(240^2, -0.05, 0.05)
  v[sample(length(v), 500)] <- 0
  tr <- velocityTrajectories(arrayField(u, v), years = 10, points = TRUE)
  points <- attr(tr, "points")
  expect_gt(nrow(points), 2^20)
  # Steps count from 0 at each start, in time order.
  expect_identical(points$step, sequence(tabulate(points$id, nrow(tr))) - 1L)
  later <- points$step > 0
  expect_true(all(diff(points$years)[later[-1L]] > 0))
  xy <- sf::st_coordinates(tr)
  lined <- points[points$id %in% which(tabulate(points$id, nrow(tr)) >= 2L), ]
  expect_identical(unname(xy[, "X"]), lined$x)
  expect_identical(unname(xy[, "Y"]), lined$y)
  expect_identical(as.integer(xy[, "L1"]), lined$id)
  expect_identical(as.vector(sf::st_is_empty(tr)), !(seq_len(nrow(tr)) %in% lined$id))
  # Well-known binary gives the same.
  count <- tabulate(points$id, nrow(tr))
  expect_identical(trajectoryLines(points$x, points$y, count, sf::st_crs(tr), useWk = FALSE),
                   sf::st_geometry(tr))
})

test_that("the lines are those of veltrim 0.4.0, and the table of points is there only when asked", {
  skip_if_not_installed("terra")
  skip_if_not_installed("sf")
  # Regional grids and grids round the globe, across the seam and the poles.
  want <- readRDS(test_path("fixtures", "trajectory-lines.rds"))
  fields <- lineFields()
  expect_identical(names(fields), names(want))
  for (name in names(fields)) {
    f <- fields[[name]]
    tr <- velocityTrajectories(f$x, f$years)
    expect_null(attr(tr, "points"))
    expect_identical(sf::st_drop_geometry(tr), want[[name]]$table, info = name)
    geometry <- sf::st_geometry(tr)
    expect_identical(unclass(sf::st_as_binary(geometry)), want[[name]]$wkb, info = name)
    shape <- attributes(geometry)
    expect_identical(shape[names(shape) != "crs"], want[[name]]$attributes, info = name)
    # Asked for, the points are those of 0.4.0 and the rest is unchanged.
    withPoints <- velocityTrajectories(f$x, f$years, points = TRUE)
    expect_identical(attr(withPoints, "points"), want[[name]]$points, info = name)
    attr(withPoints, "points") <- NULL
    expect_identical(withPoints, tr, info = name)
  }
})

test_that("lines built with wk and from well-known binary are the same, empty ones too", {
  skip_if_not_installed("sf")
  skip_if_not_installed("wk")
  # Points per trajectory: one point gives an empty line.
  cases <- list(c(3L, 1L, 2L, 1L), c(1L, 1L), 5L, c(2L, 4L, 3L), c(1L, 4L), integer())
  for (count in cases) {
    id <- rep.int(seq_along(count), count)
    x <- seq_along(id) / 3
    y <- rev(seq_along(id)) * 1e5
    for (crs in list(sf::NA_crs_, sf::st_crs(32633))) {
      info <- paste(paste(count, collapse = " "), crs$input)
      viaWk <- trajectoryLines(x, y, count, crs, useWk = TRUE)
      viaWkb <- trajectoryLines(x, y, count, crs, useWk = FALSE)
      expect_identical(viaWk, viaWkb, info = info)
      expect_identical(as.vector(sf::st_is_empty(viaWk)), count < 2L, info = info)
    }
  }
})

test_that("a trajectory that comes back to a cell counts once in its through count", {
  # Four cells circling their shared corner: from the south-west cell the
  # trajectory spirals in, round and round the four of them.
  u <- matrix(c(1, 0.5, -0.5, -1), 2, 2)
  v <- matrix(c(-0.5, 1, -1, 0.5), 2, 2)
  field <- arrayField(u, v)
  tr <- velocityTrajectories(field, years = 50, start = cbind(1, 1))
  expect_gt(tr$cells, 20L)
  expect_identical(as.character(tr$end), "sink")
  counts <- trajectoryCounts(field, years = 50, start = cbind(1, 1))
  expect_equal(counts[, , "through"], matrix(1, 2, 2))
  want <- referenceTrajectories(u, v, 50, cbind(1, 1))
  expect_equal(counts[, , "through"], want$counts$through)
  expect_equal(counts[, , "end"], want$counts$end)
})

test_that("a plain array of two or more layers without names is read by its layers", {
  set.seed(3)
  u <- matrix(runif(30, -1, 1), 6, 5)
  v <- matrix(runif(30, -1, 1), 6, 5)
  named <- as.data.frame(velocityTrajectories(arrayField(u, v), 4))
  plain <- array(c(u, v), c(6, 5, 2))
  expect_identical(as.data.frame(velocityTrajectories(plain, 4)), named)
  expect_identical(unname(trajectoryCounts(plain, 4)), unname(trajectoryCounts(arrayField(u, v), 4)))
  # Three layers without names are three layers, not none.
  expectRefusals(list(
    refusal(quote(velocityTrajectories(array(1, c(4, 4, 3)), 10)), "veltrim_error_argument",
            exact = paste0("`x` must have the layers u and v (a result of gradientVelocity()) or ",
                           "two layers, the east and north components of the velocity; it has 3 ",
                           "layers")),
    refusal(quote(trajectoryCounts(array(1, c(4, 4, 1)), 10)), "veltrim_error_argument",
            contains = "it has 1 layers")
  ))
})

test_that("a trajectory circling a corner by steps that rounding keeps from shrinking ends", {
  # Four cells round the corner (3.5, 3.5), the start a rounding step from
  # it: each turn moves a few units in the last place, the time too, and
  # the trajectory must still end there as a sink, not run on for ever.
  u <- matrix(0.3, 4, 4)
  v <- matrix(0.3, 4, 4)
  u[4, 4] <- 0.5
  v[4, 4] <- -1.2195109361782668
  u[4, 3] <- -1.6839051945134997
  v[4, 3] <- -1.2195109361782668
  u[3, 3] <- -1.6839051945134997
  v[3, 3] <- 1
  u[3, 4] <- 1.0022964030504227
  v[3, 4] <- 1
  start <- cbind(3.5 + 4e-16, 3.5)
  tr <- velocityTrajectories(arrayField(u, v), 10, start = start)
  expect_identical(as.character(tr$end), "sink")
  expect_lt(tr$years, 1e-12)
  want <- referenceTrajectories(u, v, 10, start)
  expect_identical(tr$cells, as.integer(want$table$cells))
})
