# Trajectories and counts on longitude/latitude grids that go round the
# globe: across the seam of their first and last columns, and over the poles.

degree <- 6371008.8 / 1000 * pi / 180

# A global field of `res`-degree cells from `west`, from u and v in km per
# year (functions of the cells' longitude and latitude).
globalField <- function(res, west, u, v) {
  lon <- west + (seq_len(360 / res) - 0.5) * res
  lat <- -90 + (seq_len(180 / res) - 0.5) * res
  terraField(outer(lon, lat, u), outer(lon, lat, v), res, "EPSG:4326", west = west, south = -90)
}

# Longitudes `a` and `b` as the same meridian.
sameMeridian <- function(a, b) {
  d <- (a - b) %% 360
  pmin(d, 360 - d)
}

test_that("a trajectory crosses the seam and keeps to the grid's own longitudes", {
  skip_if_not_installed("terra")
  skip_if_not_installed("sf")
  east <- function(speed) function(lon, lat) speed + 0 * lon
  still <- function(lon, lat) 0 * lon
  # 1000 km along the equator, through 0/360 or through 180.
  cases <- data.frame(west = c(0, -180, 0, -180), x0 = c(357, 177, 3, -177),
                      speed = c(100, 100, -100, -100))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    info <- paste("west", case$west, "from", case$x0)
    r <- globalField(2, case$west, east(case$speed), still)
    # On the row centred at 1 degree north, whose cells' width the speed takes.
    tr <- velocityTrajectories(r, years = 10, start = cbind(case$x0, 1), points = TRUE)
    want <- case$x0 + sign(case$speed) * 1000 / (degree * cos(pi / 180))
    want <- (want - case$west) %% 360 + case$west
    expect_identical(as.character(tr$end), "period", info = info)
    expect_equal(tr$x1, want, info = info)
    expect_equal(tr$length, 1000, tolerance = 1e-6, info = info)
    expect_equal(tr$years, 10, info = info)
    points <- attr(tr, "points")
    expect_true(all(points$x >= case$west & points$x <= case$west + 360), info = info)
    # The line in two parts, one on each side of the seam, whose lengths add up.
    parts <- sf::st_cast(sf::st_geometry(tr), "LINESTRING")
    expect_length(parts, 2L)
    expect_equal(sum(as.numeric(sf::st_length(parts))) / 1000, 1000, tolerance = 0.01,
                 info = info)
    xy <- sf::st_coordinates(parts)
    expect_true(all(xy[, "X"] >= case$west & xy[, "X"] <= case$west + 360), info = info)
    # A stars grid goes round the globe too.
    if (requireNamespace("stars", quietly = TRUE)) {
      viaStars <- velocityTrajectories(stars::st_as_stars(r), years = 10, start = cbind(case$x0, 1))
      expect_equal(c(viaStars$x1, viaStars$length), c(tr$x1, tr$length), info = info)
    }
  }
})

test_that("a trajectory goes over a pole onto the opposite meridian, or ends there as a sink", {
  skip_if_not_installed("terra")
  # Across the pole: north on meridians 0 to 180 degrees east, south on the
  # others; or north (south) everywhere, converging on the pole.
  across <- function(lon, lat) ifelse(lon %% 360 < 180, 100, -100)
  north <- function(lon, lat) 100 + 0 * lon
  south <- function(lon, lat) -100 + 0 * lon
  still <- function(lon, lat) 0 * lon
  cases <- list(
    list(v = across, west = 0, x0 = 91, y0 = 85, x1 = 271, y1 = 90 - (1000 - 5 * degree) / degree,
         years = 10, end = "period"),
    list(v = across, west = -180, x0 = 91, y0 = 85, x1 = -89, y1 = 90 - (1000 - 5 * degree) / degree,
         years = 10, end = "period"),
    list(v = function(lon, lat) -across(lon, lat), west = 0, x0 = 91, y0 = -85, x1 = 271,
         y1 = -90 + (1000 - 5 * degree) / degree, years = 10, end = "period"),
    list(v = north, west = 0, x0 = 31, y0 = 85, y1 = 90, years = 5 * degree / 100, end = "sink"),
    list(v = south, west = -180, x0 = 31, y0 = -85, y1 = -90, years = 5 * degree / 100,
         end = "sink")
  )
  for (case in cases) {
    info <- paste(case$west, case$x0, case$y0, case$end)
    r <- globalField(2, case$west, still, case$v)
    tr <- velocityTrajectories(r, years = 10, start = cbind(case$x0, case$y0))
    expect_identical(as.character(tr$end), case$end, info = info)
    expect_equal(tr$y1, case$y1, info = info)
    expect_equal(tr$years, case$years, info = info)
    expect_equal(tr$length, case$years * 100, info = info)
    if (!is.null(case$x1)) {
      expect_equal(tr$x1, case$x1, info = info)
      # The line in two parts, one on each side of the pole, none of them
      # drawn along the pole's row of the map.
      skip_if_not_installed("sf")
      xy <- sf::st_coordinates(sf::st_cast(sf::st_geometry(tr), "LINESTRING"))
      expect_identical(unique(xy[, "L1"]), c(1, 2), info = info)
      expect_identical(as.vector(tapply(xy[, "X"], xy[, "L1"], function(x) diff(range(x)))), c(0, 0),
                       info = info)
    }
    counts <- trajectoryCounts(r, years = 10, start = cbind(case$x0, case$y0))
    expect_identical(sum(terra::values(counts$end)), 1, info = info)
  }
})

test_that("only where the grid really ends does a trajectory end at the edge", {
  skip_if_not_installed("terra")
  # Round the globe but not to the pole; to the pole but not round the globe.
  north <- matrix(100, 180, 40)
  cases <- list(
    list(r = terraField(0 * north, north, 1, "EPSG:4326", west = 0, south = 40), y1 = 80),
    list(r = terraField(matrix(0, 90, 50), matrix(100, 90, 50), 1, "EPSG:4326", west = 0,
                        south = 40), y1 = 90)
  )
  for (case in cases) {
    tr <- velocityTrajectories(case$r, years = 100, start = cbind(10.5, 70.5))
    expect_identical(as.character(tr$end), "edge")
    expect_equal(tr$y1, case$y1)
  }
  # East across the last column of a grid that does not go round the globe.
  r <- terraField(matrix(100, 90, 20), matrix(0, 90, 20), 1, "EPSG:4326", west = 0, south = 0)
  tr <- velocityTrajectories(r, years = 100, start = cbind(85.5, 10.5))
  expect_identical(c(as.character(tr$end), tr$x1), c("edge", "90"))
})

# A global field of cells res[1] wide and res[2] high from `west`, from u
# and v as terraField() takes them.
lonlatField <- function(u, v, res, west) {
  r <- terra::rast(nrows = ncol(u), ncols = nrow(u), nlyrs = 2, crs = "EPSG:4326",
                   names = c("u", "v"), extent = terra::ext(west, west + 360, -90, 90))
  terra::values(r) <- cbind(as.vector(u[, ncol(u):1]), as.vector(v[, ncol(u):1]))
  r
}

# The cells per year along the stored axes of a terra field, as [column
# from the west, row from the south].
cellVelocity <- function(r) {
  field <- velocityField(r)
  shape <- function(a) matrix(a, field$nx, field$ny)[, field$ny:1, drop = FALSE]
  list(u = shape(field$cu), v = -shape(field$cv))
}

# Counts of a terra result as [column from the west, row from the south].
countMatrix <- function(counts, layer) {
  m <- terra::values(counts[[layer]], mat = FALSE)
  matrix(m, terra::ncol(counts), terra::nrow(counts))[, terra::nrow(counts):1, drop = FALSE]
}

test_that("global trajectories agree with the reference and do not depend on the grid's first column", {
  skip_if_not_installed("terra")
  set.seed(40)
  for (case in 1:40) {
    # Odd numbers of columns too, whose poles lie within a column.
    res <- c(sample(c(20, 30, 40, 45), 1), sample(c(20, 30, 45), 1))
    nx <- 360 / res[1]
    ny <- 180 / res[2]
    west <- sample(c(0, -180, -res[1] * sample(nx, 1)), 1)
    lat <- -90 + (seq_len(ny) - 0.5) * res[2]
    # Cells per year from whole and half cells, zeros and missing cells,
    # in km per year at each row's latitude.
    pick <- function() matrix(sample(c(-1, -0.5, 0, 0.5, 1, runif(3, -2, 2)), nx * ny, TRUE), nx, ny)
    cu <- pick()
    cv <- pick()
    cu[sample(nx * ny, rbinom(1, nx * ny, 0.1))] <- NA
    u <- cu * res[1] * degree * rep(cos(lat * pi / 180), each = nx)
    v <- cv * res[2] * degree
    years <- sample(c(0.7, 3, 10), 1)
    start <- cbind(c(west + runif(12, -400, 760), west + (sample(nx, 4, TRUE) - 0.5) * res[1]),
                   c(runif(12, -90, 90), -90 + (sample(ny, 4, TRUE) - 0.5) * res[2]))
    r <- lonlatField(u, v, res, west)
    info <- paste("case", case, "res", res, "west", west)
    tr <- as.data.frame(velocityTrajectories(r, years, start = start))
    counts <- trajectoryCounts(r, years, start = start)
    expect_false(any(tr$end == "edge"), info = info)
    expect_true(all(tr$x1 >= west & tr$x1 <= west + 360), info = info)
    # The reference, on the cells per year the grid gives.
    cells <- cellVelocity(r)
    want <- referenceTrajectories(cells$u, cells$v, years,
                                  cbind((start[, 1] - west) / res[1] + 0.5,
                                        (start[, 2] + 90) / res[2] + 0.5),
                                  wrap = TRUE, poles = c(TRUE, TRUE))
    expect_identical(as.character(tr$end), want$table$end, info = info)
    expect_equal(sameMeridian(tr$x1, west + (want$table$x1 - 0.5) * res[1]), rep(0, nrow(tr)),
                 tolerance = 1e-9, info = info)
    expect_equal(tr$y1, -90 + (want$table$y1 - 0.5) * res[2], info = info)
    expect_equal(tr$years, want$table$years, info = info)
    expect_equal(tr$cells, as.integer(want$table$cells), info = info)
    for (layer in c("start", "end", "through")) {
      expect_equal(countMatrix(counts, layer), want$counts[[layer]], info = paste(info, layer))
    }
    # The same field, its columns rolled to start k columns further east.
    k <- sample(nx - 1L, 1)
    roll <- c((k + 1):nx, seq_len(k))
    rolled <- lonlatField(u[roll, , drop = FALSE], v[roll, , drop = FALSE], res, west + k * res[1])
    again <- as.data.frame(velocityTrajectories(rolled, years, start = start))
    expect_identical(again$end, tr$end, info = info)
    expect_equal(sameMeridian(again$x1, tr$x1), rep(0, nrow(tr)), tolerance = 1e-9, info = info)
    expect_equal(again$y1, tr$y1, info = info)
    expect_equal(again$length, tr$length, info = info)
    expect_equal(again$years, tr$years, info = info)
    expect_equal(again$cells, tr$cells, info = info)
    countsRolled <- trajectoryCounts(rolled, years, start = start)
    for (layer in c("start", "end", "through")) {
      expect_equal(countMatrix(countsRolled, layer), countMatrix(counts, layer)[roll, , drop = FALSE],
                   info = paste(info, "rolled", layer))
    }
  }
})
