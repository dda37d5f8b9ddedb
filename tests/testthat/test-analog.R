# Checks a lagAnalog() result on an array against the reference: analogue
# or none as the reference says, the least distance (or score), and a
# chosen cell among the reference's tied ones.
# Backward, dx and dy point from the chosen cell to the cell.
expectLikeReference <- function(out, ref, nx, method, direction = "forward") {
  way <- if (direction == "backward") -1 else 1
  analog <- out[, , "analog"]
  for (i in seq_along(ref)) {
    r <- ref[[i]]
    if (is.null(r)) {
      expect_true(is.na(analog[i]), info = paste("cell", i))
      next
    }
    if (!is.na(r$found)) expect_identical(analog[i] == 1, r$found, info = paste("cell", i))
    if (isFALSE(r$found) || analog[i] == 0) next
    target <- i + way * (out[, , "dx"][i] + nx * out[, , "dy"][i])
    expect_true(target %in% r$cells, info = paste("cell", i))
    if (method == "nearest") expect_equal(out[, , "distance"][i], r$key, tolerance = 1e-9)
  }
}

test_that("lagAnalog() finds what comparing every cell with every cell finds, forward and backward", {
  set.seed(42)
  cases <- expand.grid(method = c("nearest", "best"), match = c("layer", "euclidean"),
                       K = c(1L, 3L), direction = c("forward", "backward"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    for (rep in 1:4) {
      nx <- sample(6:11, 1)
      ny <- sample(5:9, 1)
      # Whole numbers make ties in climate and distance common.
      P <- array(sample(0:4, nx * ny * cs$K, replace = TRUE), c(nx, ny, cs$K))
      F <- array(sample(0:4, nx * ny * cs$K, replace = TRUE), c(nx, ny, cs$K))
      P[sample(length(P), 3)] <- NA
      F[sample(length(F), 3)] <- NA
      maxDistance <- sample(c(1.5, 2, 3.2), 1)
      tolerance <- if (cs$match == "layer") sample(c(0, 1, 1, 2), cs$K, replace = TRUE) else 0.9
      if (cs$method == "best" && rep %% 2 == 0) tolerance <- NULL
      xy <- as.matrix(expand.grid(x = seq_len(nx), y = seq_len(ny)))
      ref <- referenceAnalogs(matrix(P, ncol = cs$K), matrix(F, ncol = cs$K), xy,
                              function(i, j) sqrt(sum((xy[i, ] - xy[j, ])^2)), maxDistance,
                              tolerance, cs$method, cs$match, direction = cs$direction)
      out <- lagAnalog(P, F, tolerance = tolerance, maxDistance = maxDistance, tdiff = 2,
                       method = cs$method, match = cs$match, direction = cs$direction)
      expectLikeReference(out, ref, nx, cs$method, direction = cs$direction)
      expect_equal(out[, , "velocity"], out[, , "distance"] / 2)
      if (cs$direction == "backward") {
        # Bearings from the source to the cell.
        moved <- which(out[, , "distance"] > 0)
        expect_equal(out[, , "bearing"][moved],
                     (atan2(out[, , "dx"][moved], out[, , "dy"][moved]) * 180 / pi) %% 360)
      }
    }
  }
})

test_that("lagAnalog() on longitude/latitude finds the nearest cell in great-circle km", {
  skip_if_not_installed("terra")
  set.seed(7)
  nx <- 9
  ny <- 8
  for (rep in 1:3) {
    P <- array(sample(0:3, nx * ny * 2, replace = TRUE), c(nx, ny, 2))
    F <- array(sample(0:3, nx * ny * 2, replace = TRUE), c(nx, ny, 2))
    # Rows from the north, as terra stores them; cells of 1 x 1 degree at
    # 60 to 68 degrees north, where a degree east is about half one north.
    asRaster <- function(a) terra::rast(aperm(a, c(2, 1, 3)), extent = terra::ext(10, 10 + nx, 60, 60 + ny),
                                        crs = "EPSG:4326")
    p <- asRaster(P)
    f <- asRaster(F)
    xy <- terra::xyFromCell(p, seq_len(nx * ny))
    gc <- function(i, j) {
      rad <- pi / 180
      h <- sin((xy[j, 2] - xy[i, 2]) * rad / 2)^2 +
        cos(xy[i, 2] * rad) * cos(xy[j, 2] * rad) * sin((xy[j, 1] - xy[i, 1]) * rad / 2)^2
      2 * 6371.0088 * asin(min(1, sqrt(h)))
    }
    ref <- referenceAnalogs(terra::values(p), terra::values(f), xy, gc, 250, c(1, 1))
    out <- lagAnalog(p, f, tolerance = 1, maxDistance = 250, tdiff = 1)
    v <- as.data.frame(terra::values(out))
    for (i in seq_along(ref)) {
      if (is.null(ref[[i]])) next
      expect_identical(v$analog[i] == 1, ref[[i]]$found, info = paste("cell", i))
      if (!ref[[i]]$found) next
      expect_equal(v$distance[i], ref[[i]]$key, tolerance = 1e-9)
      target <- terra::cellFromXY(p, cbind(xy[i, 1] + v$dx[i], xy[i, 2] + v$dy[i]))
      expect_true(target %in% ref[[i]]$cells, info = paste("cell", i))
    }
  }
})

test_that("backward on longitude/latitude: great-circle km, the bearing taken at the source", {
  skip_if_not_installed("terra")
  set.seed(8)
  nx <- 9
  ny <- 8
  for (rep in 1:3) {
    P <- array(sample(0:3, nx * ny * 2, replace = TRUE), c(nx, ny, 2))
    F <- array(sample(0:3, nx * ny * 2, replace = TRUE), c(nx, ny, 2))
    asRaster <- function(a) terra::rast(aperm(a, c(2, 1, 3)), extent = terra::ext(10, 10 + nx, 60, 60 + ny),
                                        crs = "EPSG:4326")
    p <- asRaster(P)
    f <- asRaster(F)
    xy <- terra::xyFromCell(p, seq_len(nx * ny))
    rad <- pi / 180
    gc <- function(i, j) {
      h <- sin((xy[j, 2] - xy[i, 2]) * rad / 2)^2 +
        cos(xy[i, 2] * rad) * cos(xy[j, 2] * rad) * sin((xy[j, 1] - xy[i, 1]) * rad / 2)^2
      2 * 6371.0088 * asin(min(1, sqrt(h)))
    }
    ref <- referenceAnalogs(terra::values(p), terra::values(f), xy, gc, 250, c(1, 1),
                            direction = "backward")
    out <- lagAnalog(p, f, tolerance = 1, maxDistance = 250, tdiff = 1, direction = "backward")
    v <- as.data.frame(terra::values(out))
    for (i in seq_along(ref)) {
      if (is.null(ref[[i]])) {
        expect_true(is.na(v$analog[i]), info = paste("cell", i))
        next
      }
      expect_identical(v$analog[i] == 1, ref[[i]]$found, info = paste("cell", i))
      if (!ref[[i]]$found) next
      expect_equal(v$distance[i], ref[[i]]$key, tolerance = 1e-9)
      source <- terra::cellFromXY(p, cbind(xy[i, 1] - v$dx[i], xy[i, 2] - v$dy[i]))
      expect_true(source %in% ref[[i]]$cells, info = paste("cell", i))
      if (source == i) {
        expect_true(is.na(v$bearing[i]))
        next
      }
      # The initial bearing of the great circle from the source to the cell.
      p0 <- xy[source, 2] * rad
      p1 <- xy[i, 2] * rad
      dl <- (xy[i, 1] - xy[source, 1]) * rad
      b <- atan2(sin(dl) * cos(p1), cos(p0) * sin(p1) - sin(p0) * cos(p1) * cos(dl)) / rad
      expect_equal(v$bearing[i], unname(b) %% 360, tolerance = 1e-9, info = paste("cell", i))
    }
  }
})

test_that("on a grid round the globe, lagAnalog() searches across the antimeridian and the poles", {
  skip_if_not_installed("terra")
  # Great-circle km between cell centres, every pair at once.
  gcMatrix <- function(xy) {
    rad <- pi / 180
    lon <- xy[, 1] * rad
    lat <- xy[, 2] * rad
    h <- sin(outer(lat, lat, `-`) / 2)^2 + outer(cos(lat), cos(lat)) * sin(outer(lon, lon, `-`) / 2)^2
    h[h > 1] <- 1
    2 * 6371.0088 * asin(sqrt(h))
  }
  # Coarse global grids (odd and even numbers of columns, the antimeridian
  # at the edge or inside), reaches that take polar cells over the pole to
  # the far side and round whole parallels, and whole-number climates that
  # make ties in climate and in distance common.
  # The fifth, a polar cap of 1-degree cells, searches its most similar
  # cells pair by pair, on climates without ties; the last spans 200
  # degrees, whose polar cells reach each other over the pole, by a great
  # circle much shorter than the way along their parallel, and has few
  # analogues.
  cases <- data.frame(
    west = c(-180, 0, -180, -180, -180, 0), span = c(360, 360, 360, 360, 360, 200),
    resx = c(10, 20, 24, 15, 1, 10), resy = c(10, 15, 10, 20, 1, 10),
    south = c(-90, -90, -90, -90, 88, 40), maxDistance = c(1500, 2500, 1200, 3000, 150, 1200),
    K = c(2L, 1L, 2L, 3L, 1L, 2L), method = c("nearest", "nearest", "best", "nearest", "best", "nearest"),
    tileSize = c(NA, NA, NA, 7, NA, NA), tolerance = c(1, 1, 1, 1, 1, 0.3))
  set.seed(11)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    nx <- cs$span / cs$resx
    ny <- (90 - cs$south) / cs$resy
    draw <- function(n) if (cs$tolerance == 1 && cs$resx > 1) sample(0:3, n, replace = TRUE) else runif(n, 0, 3)
    P <- array(draw(nx * ny * cs$K), c(ny, nx, cs$K))
    F <- array(draw(nx * ny * cs$K), c(ny, nx, cs$K))
    P[sample(length(P), 4)] <- NA
    asRaster <- function(a) terra::rast(a, extent = terra::ext(cs$west, cs$west + cs$span, cs$south, 90),
                                        crs = "EPSG:4326")
    p <- asRaster(P)
    f <- asRaster(F)
    xy <- terra::xyFromCell(p, seq_len(nx * ny))
    D <- gcMatrix(xy)
    ref <- referenceAnalogs(terra::values(p), terra::values(f), xy, function(i, j) D[i, j],
                            cs$maxDistance, rep(cs$tolerance, cs$K), cs$method)
    out <- lagAnalog(p, f, tolerance = cs$tolerance, maxDistance = cs$maxDistance, tdiff = 1, method = cs$method,
                     tileSize = if (!is.na(cs$tileSize)) cs$tileSize)
    v <- as.data.frame(terra::values(out))
    info <- paste("case", k)
    expect_identical(is.na(v$analog), vapply(ref, is.null, NA), info = info)
    checked <- which(!vapply(ref, is.null, NA))
    found <- vapply(ref[checked], function(r) r$found, NA)
    decided <- !is.na(found)
    expect_identical(v$analog[checked][decided] == 1, found[decided], info = info)
    # The analogue's centre, taken round the globe, is one of the equally
    # near (or similar) cells, at the great-circle distance to it.
    hit <- checked[v$analog[checked] == 1]
    to <- cbind((xy[hit, 1] + v$dx[hit] - cs$west) %% 360 + cs$west, xy[hit, 2] + v$dy[hit])
    target <- terra::cellFromXY(p, to)
    among <- mapply(function(t, r) t %in% r$cells, target, ref[hit])
    expect_true(all(among), info = paste(info, "cells", paste(hit[!among], collapse = " ")))
    expect_equal(v$distance[hit], D[cbind(hit, target)], tolerance = 1e-9, info = info)
    if (cs$method == "nearest") {
      expect_equal(v$distance[hit], vapply(ref[hit], function(r) r$key, 1), tolerance = 1e-9,
                   info = info)
    }
    # Polar cells and cells by the antimeridian were among those checked.
    edge <- abs(xy[, 2]) > 90 - cs$resy | xy[, 1] < cs$west + cs$resx |
      xy[, 1] > cs$west + cs$span - cs$resx
    expect_gt(sum(v$analog[edge] == 1, na.rm = TRUE), 5)
  }
})

test_that("an analogue across the antimeridian or over a pole lies the short way round", {
  skip_if_not_installed("terra")
  # 10-degree cells round the globe, all warming by 5 but two cells: each
  # is the only analogue of the cells near it.
  present <- terra::rast(nrows = 18, ncols = 36, extent = terra::ext(-180, 180, -90, 90),
                         crs = "EPSG:4326", vals = 0)
  future <- present + 5
  targets <- terra::cellFromXY(present, rbind(c(-175, 85), c(-175, 5)))
  future[targets] <- 0
  out <- lagAnalog(present, future, tolerance = 0.5, maxDistance = 1200, tdiff = 1)
  arc <- 10 * pi / 180 * 6371.0088
  cases <- data.frame(
    lon = c(5, 175, 175), lat = c(85, 5, 85),
    dx = c(180, 10, 10), dy = c(0, 0, 0),
    # Over the pole due north; across the antimeridian north of east, as
    # a great circle leaves a parallel, the more so near a pole.
    bearingLow = c(0, 89, 80), bearingHigh = c(0, 90, 89))
  v <- terra::extract(out, as.matrix(cases[, c("lon", "lat")]))
  expect_equal(v$dx, cases$dx)
  expect_equal(v$dy, cases$dy)
  expect_equal(v$distance[1], arc, tolerance = 1e-9)
  # A bearing of 0 may come out a hair above 0 or below 360.
  bearing <- ifelse(v$bearing > 180, v$bearing - 360, v$bearing)
  expect_true(all(bearing >= cases$bearingLow - 1e-9 & bearing <= cases$bearingHigh + 1e-9))
  # Each distance is the great circle's to the target.
  rad <- pi / 180
  gc <- function(lon0, lat0, lon1, lat1) {
    h <- sin((lat1 - lat0) * rad / 2)^2 + cos(lat0 * rad) * cos(lat1 * rad) * sin((lon1 - lon0) * rad / 2)^2
    2 * 6371.0088 * asin(sqrt(h))
  }
  expect_equal(v$distance, gc(cases$lon, cases$lat, cases$lon + cases$dx, cases$lat), tolerance = 1e-9)

  # On a grid of 300 degrees, which does not wrap, a cell 190 degrees east
  # lies over the pole, nearer than the parallel's 190 degrees suggest,
  # and nearer than one 170 degrees east would be.
  part <- terra::rast(nrows = 5, ncols = 30, extent = terra::ext(0, 300, 40, 90), crs = "EPSG:4326",
                      vals = 0)
  later <- part + 5
  later[terra::cellFromXY(part, cbind(195, 85))] <- 0
  near <- gc(5, 85, 195, 85)
  v <- terra::extract(lagAnalog(part, later, tolerance = 0.5, maxDistance = near + 2, tdiff = 1),
                      cbind(5, 85))
  expect_equal(c(v$dx, v$dy), c(190, 0))
  expect_equal(v$distance, near, tolerance = 1e-9)
  expect_true(is.na(terra::extract(lagAnalog(part, later, tolerance = 0.5, maxDistance = near - 2,
                                             tdiff = 1), cbind(5, 85))$dx))
})

test_that("a uniform warming on a north-south gradient moves every analogue dT / g north", {
  skip_if_not_installed("terra")
  # Projected, 10 km cells, 0.2 degrees cooler per 10 km northwards, 0.6
  # degrees warmer 30 years on: isotherms move 30 km north, 1 km a year.
  nx <- 12
  ny <- 20
  north <- outer(rep(1, nx), seq_len(ny), function(i, j) 20 - 0.2 * j)   # j counts northwards
  present <- terra::rast(t(north)[ny:1, ], extent = terra::ext(0, nx * 1e4, 0, ny * 1e4),
                         crs = "EPSG:32633")
  future <- present + 0.6
  out <- lagAnalog(present, future, tolerance = 0.01, maxDistance = 60, tdiff = 30)
  v <- terra::values(out)
  rowNorth <- rep(ny:1, each = nx)
  movable <- rowNorth <= ny - 3
  expect_true(all(v[movable, "analog"] == 1))
  expect_equal(unique(v[movable, "distance"]), 30)
  expect_equal(unique(v[movable, "bearing"]), 0)
  expect_equal(unique(v[movable, "velocity"]), 1)
  # The northernmost rows have no warmer place to go within reach.
  expect_true(all(v[!movable, "analog"] == 0))
  expect_true(all(is.na(v[!movable, "distance"])))

  # The same warming as a series of years: the gradient velocity agrees.
  years <- 1991:2020
  series <- terra::rast(lapply(years, function(y) present + 0.02 * (y - 1991)))
  g <- terra::values(gradientVelocity(series, times = years))
  expect_equal(range(g[, "velocity"]), c(1, 1), tolerance = 1e-9)
  expect_equal(range(g[, "bearing"]), c(0, 0), tolerance = 1e-9)
  expect_equal(range(g[, "trend"]), c(0.02, 0.02), tolerance = 1e-9)

  # On longitude/latitude the distances are great-circle: 0.25 degrees of
  # latitude north, whatever the latitude.
  ll <- terra::rast(t(north)[ny:1, ], extent = terra::ext(0, nx * 0.125, 40, 40 + ny * 0.125),
                    crs = "EPSG:4326")
  out <- terra::values(lagAnalog(ll, ll + 0.4, tolerance = 0.01, maxDistance = 60, tdiff = 1))
  expect_equal(range(out[rowNorth <= ny - 2, "distance"]), rep(0.25 * pi / 180 * 6371.0088, 2),
               tolerance = 1e-9)
  g <- terra::values(gradientVelocity(terra::rast(list(ll, ll + 0.4)), times = c(0, 1)))
  expect_equal(range(g[, "velocity"]), rep(0.25 * pi / 180 * 6371.0088, 2), tolerance = 1e-9)
})

test_that("backward, the same warming finds every source dT / g south, the mirror of forward", {
  skip_if_not_installed("terra")
  nx <- 12
  ny <- 20
  north <- outer(rep(1, nx), seq_len(ny), function(i, j) 20 - 0.2 * j)
  rowNorth <- rep(ny:1, each = nx)
  grids <- list(
    projected = list(ext = terra::ext(0, nx * 1e4, 0, ny * 1e4), crs = "EPSG:32633", warm = 0.6,
                     rows = 3, distance = 30),
    lonlat = list(ext = terra::ext(0, nx * 0.125, 40, 40 + ny * 0.125), crs = "EPSG:4326", warm = 0.4,
                  rows = 2, distance = 0.25 * pi / 180 * 6371.0088))
  for (name in names(grids)) {
    g <- grids[[name]]
    present <- terra::rast(t(north)[ny:1, ], extent = g$ext, crs = g$crs)
    forward <- terra::values(lagAnalog(present, present + g$warm, tolerance = 0.01, maxDistance = 60,
                                       tdiff = 30))
    backward <- terra::values(lagAnalog(present, present + g$warm, tolerance = 0.01, maxDistance = 60,
                                        tdiff = 30, direction = "backward"))
    # The southernmost rows have no warmer place today to come from.
    sourced <- rowNorth > g$rows
    expect_true(all(backward[sourced, "analog"] == 1), info = name)
    expect_true(all(backward[!sourced, "analog"] == 0), info = name)
    expect_true(all(is.na(backward[!sourced, c("dx", "dy", "distance", "bearing")])), info = name)
    expect_equal(range(backward[sourced, "distance"]), rep(g$distance, 2), tolerance = 1e-9, info = name)
    # The source lies south: dy, from it to the cell, points north.
    expect_equal(range(backward[sourced, "dy"]), rep(g$rows * terra::res(present)[2], 2), info = name)
    expect_equal(range(backward[sourced, "dx"]), c(0, 0), info = name)
    expect_equal(range(backward[sourced, "bearing"]), c(0, 0), info = name)
    expect_equal(range(backward[sourced, "velocity"]), rep(g$distance / 30, 2), tolerance = 1e-9,
                 info = name)
    # The mirror of forward: the rows without an analogue swap ends, and
    # each source is a cell whose forward analogue is the cell.
    moved <- rowNorth <= ny - g$rows
    expect_equal(sort(unique(rowNorth[sourced])), sort(unique(rowNorth[moved])) + g$rows)
    expect_equal(backward[sourced, c("dx", "dy", "distance")], forward[moved, c("dx", "dy", "distance")],
                 ignore_attr = TRUE)
  }
})

test_that("gradient bearings lie in [0, 360), also a hair west of north", {
  # Cooling up a northward gradient, with one column larger by its last
  # bit: the cell east of it points due north but for rounding, a bearing
  # so close below 360 that %% 360 gave 360.
  north <- outer(rep(1, 5), 1:5)
  north[4, ] <- north[4, ] * (1 + 2^-52)
  g <- gradientVelocity(array(c(north, north - 1), c(5, 5, 2)), times = c(0, 1))
  b <- g[, , "bearing"]
  expect_true(all(b >= 0 & b < 360))
  expect_identical(b[5, 1], 0)
})

test_that("tiled lagAnalog() equals the whole-grid search, sequential and on 2 workers", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  set.seed(3)
  nx <- 40
  ny <- 30
  field <- outer(1:nx, 1:ny, function(x, y) sin(x / 5) + cos(y / 4))
  P <- array(c(field, field^2), c(nx, ny, 2)) + rnorm(nx * ny * 2, sd = 0.05)
  F <- P + 0.3
  P[5:8, 10:12, ] <- NA
  # Cells of 1 km, with a CRS that survives the trip through a file.
  r <- function(a) terra::rast(aperm(a, c(2, 1, 3)), extent = terra::ext(0, nx * 1e3, 0, ny * 1e3),
                               crs = "EPSG:32633")
  whole <- lagAnalog(r(P), r(F), tolerance = c(0.1, 0.2), maxDistance = 6, tdiff = 1)
  oplan <- future::plan("sequential")
  on.exit(future::plan(oplan))
  tiled <- lagAnalog(r(P), r(F), tolerance = c(0.1, 0.2), maxDistance = 6, tdiff = 1, tileSize = c(13, 9))
  # Distances do not depend on the tiling; tied cells may take another of
  # their equally near analogues.
  expect_equal(terra::values(tiled)[, c("distance", "analog")], terra::values(whole)[, c("distance", "analog")])
  # File-backed periods are read by window from their files, in the worker.
  files <- c(tempfile(fileext = ".tif"), tempfile(fileext = ".tif"))
  on.exit(unlink(files), add = TRUE)
  terra::writeRaster(r(P), files[1], datatype = "FLT8S")
  terra::writeRaster(r(F), files[2], datatype = "FLT8S")
  fromFiles <- lagAnalog(terra::rast(files[1]), terra::rast(files[2]), tolerance = c(0.1, 0.2),
                         maxDistance = 6, tdiff = 1, tileSize = c(13, 9))
  expect_equal(terra::values(fromFiles)[, c("distance", "analog")],
               terra::values(whole)[, c("distance", "analog")])
  future::plan("multisession", workers = 2)
  set.seed(9)
  a <- lagAnalog(r(P), r(F), tolerance = c(0.1, 0.2), maxDistance = 6, tdiff = 1, tileSize = 12)
  future::plan("sequential")
  set.seed(9)
  b <- lagAnalog(r(P), r(F), tolerance = c(0.1, 0.2), maxDistance = 6, tdiff = 1, tileSize = 12)
  expect_identical(terra::values(a), terra::values(b))
})

test_that("tiled backward lagAnalog() equals the whole-grid search, in memory and in a file", {
  skip_if_not_installed("terra")
  set.seed(13)
  nx <- 30
  ny <- 24
  field <- outer(1:nx, 1:ny, function(x, y) sin(x / 5) + cos(y / 4))
  P <- array(c(field, field^2), c(nx, ny, 2)) + rnorm(nx * ny * 2, sd = 0.05)
  F <- P + 0.3
  F[5:8, 10:12, ] <- NA
  r <- function(a) terra::rast(aperm(a, c(2, 1, 3)), extent = terra::ext(0, nx * 1e3, 0, ny * 1e3),
                               crs = "EPSG:32633")
  # Squares, and bands of whole rows (written in pieces into a file).
  cases <- expand.grid(method = c("nearest", "best"), tileSize = c("7", "11", "30,7"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    cs$tileSize <- list(as.numeric(strsplit(cs$tileSize, ",")[[1]]))
    run <- function(...) {
      set.seed(21)
      lagAnalog(r(P), r(F), tolerance = c(0.1, 0.2), maxDistance = 5, tdiff = 1, method = cs$method,
                direction = "backward", ...)
    }
    whole <- terra::values(run())
    # A future climate that is missing has no result; the rest all have one.
    expect_true(all(is.na(matrix(whole[, "analog"], nx)[5:8, 10:12])))
    expect_true(sum(whole[, "analog"] == 1, na.rm = TRUE) > 0)
    tiled <- terra::values(run(tileSize = cs$tileSize[[1]]))
    expect_equal(tiled[, c("distance", "analog")], whole[, c("distance", "analog")], info = k)
    expect_identical(terra::values(run(tileSize = cs$tileSize[[1]])), tiled)
    file <- tempfile(fileext = ".tif")
    written <- terra::values(run(tileSize = cs$tileSize[[1]], filename = file, datatype = "FLT8S"))
    unlink(file)
    expect_equal(written, tiled, info = k)
  }
})

test_that("lagAnalog() repeats under set.seed() and reads both periods from one raster", {
  skip_if_not_installed("terra")
  set.seed(5)
  x <- terra::rast(array(sample(0:2, 15 * 12 * 4, replace = TRUE), c(12, 15, 4)),
                   extent = terra::ext(0, 15, 0, 12))
  terra::time(x) <- as.Date(c("2000-01-01", "2000-07-01", "2010-01-01", "2010-07-01"))
  set.seed(1)
  a <- lagAnalog(x[[1:2]], x[[3:4]], tolerance = 0, maxDistance = 4)
  set.seed(1)
  b <- lagAnalog(x, periods = list(1:2, 3:4), tolerance = 0, maxDistance = 4)
  expect_identical(terra::values(a), terra::values(b))
  # Ten years between the mean stamps.
  v <- terra::values(a)
  expect_equal(v[, "velocity"], v[, "distance"] / 10, tolerance = 1e-6)
  set.seed(2)
  c2 <- lagAnalog(x[[1:2]], x[[3:4]], tolerance = 0, maxDistance = 4)
  expect_false(identical(terra::values(a), terra::values(c2)))
})

test_that("lagAnalog() and gradientVelocity() name the argument that is wrong", {
  P <- array(1, c(6, 5, 2))
  cases <- list(
    list(quote(lagAnalog(P, array(1, c(6, 4, 2)), tolerance = 1, maxDistance = 2, tdiff = 1)), "`future`.*grid"),
    list(quote(lagAnalog(P, array(1, c(6, 5, 3)), tolerance = 1, maxDistance = 2, tdiff = 1)), "`future`.*layers"),
    list(quote(lagAnalog(P, P, tolerance = c(1, 1, 1), maxDistance = 2, tdiff = 1)), "`tolerance`"),
    list(quote(lagAnalog(P, P, tolerance = -1, maxDistance = 2, tdiff = 1)), "`tolerance`"),
    list(quote(lagAnalog(P, P, maxDistance = 2, tdiff = 1)), "`tolerance` must be given"),
    list(quote(lagAnalog(P, P, tolerance = c(1, 2), maxDistance = 2, tdiff = 1, match = "euclidean")), "`tolerance`"),
    list(quote(lagAnalog(P, P, tolerance = 1, maxDistance = 0, tdiff = 1)), "`maxDistance`"),
    list(quote(lagAnalog(P, P, tolerance = 1, tdiff = 1)), "`maxDistance` must be given"),
    list(quote(lagAnalog(P, P, tolerance = 1, maxDistance = 2)), "`tdiff` must be given"),
    list(quote(lagAnalog(P, P, tolerance = 1, maxDistance = 2, tdiff = -3)), "`tdiff`"),
    list(quote(lagAnalog(P, P, tolerance = 1, maxDistance = 2, tdiff = 1, method = "far")), "`method`"),
    list(quote(lagAnalog(P, P, tolerance = 1, maxDistance = 2, tdiff = 1, direction = "up")), "`direction`"),
    list(quote(lagAnalog(P, tolerance = 1, maxDistance = 2, tdiff = 1)), "`future` must be given"),
    list(quote(lagAnalog(P, periods = list(1, 3), tolerance = 1, maxDistance = 2, tdiff = 1)), "`periods`"),
    list(quote(gradientVelocity(P)), "`times` must be given"),
    list(quote(gradientVelocity(P, times = 1:3)), "`times`"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "veltrim_error_argument",
                 info = deparse(case[[1]]))
  }
})

test_that("`periods` naming a layer that is not there says which", {
  skip_if_not_installed("terra")
  r <- terra::rast(nrows = 5, ncols = 6, nlyrs = 3, extent = terra::ext(0, 6, 0, 5), vals = 1)
  names(r) <- c("Jan", "Feb", "Mar")
  P <- array(1, c(6, 5, 2))
  analog <- function(x, periods) lagAnalog(x, periods = periods, tolerance = 1, maxDistance = 2, tdiff = 1)
  expectRefusals(list(
    refusal(quote(analog(r, list("Jan", "Dec"))), "veltrim_error_argument",
            exact = "`periods` names a layer that `x` does not have: \"Dec\" (its layers are \"Jan\", \"Feb\", \"Mar\")"),
    refusal(quote(analog(r, list(c("Jan", "Jun"), c("Feb", "Dec")))),
            contains = "`periods` names layers that `x` does not have: \"Jun\" and \"Dec\""),
    refusal(quote(analog(r, list(1, 4))), "veltrim_error_argument",
            exact = "`periods` holds a layer number that `x` does not have: 4 (its layers are 1 to 3)"),
    refusal(quote(analog(P, list(0, 1:2))),
            contains = "`periods` holds a layer number that `x` does not have: 0 (its layers are 1 to 2)"),
    # Layers that are there but unequal in number are still that.
    refusal(quote(analog(r, list("Jan", c("Feb", "Mar")))), contains = "two vectors of the same length")))
})

test_that("gradientVelocity() follows the 3 x 3 rule where neighbours are missing", {
  # A plane rising 2 per cell east and 1 per cell north, warming by 0.5 a
  # year: every cell with any neighbour along each axis sees the same
  # gradient, one-sided differences and missing cells included.
  m <- outer(1:7, 1:6, function(x, y) 2 * x + y)
  x <- array(c(m, m + 0.5, m + 1), c(7, 6, 3))
  x[4, 3, ] <- NA
  x[1, 6, ] <- NA
  g <- gradientVelocity(x, times = 0:2)
  have <- !is.na(x[, , 1])
  expect_equal(unique(g[, , "gradient"][have]), sqrt(5))
  expect_equal(unique(g[, , "velocity"][have]), 0.5 / sqrt(5))
  # Down the gradient: west-south-west.
  expect_equal(unique(g[, , "bearing"][have]), (atan2(-2, -1) * 180 / pi) %% 360)
  expect_true(all(is.na(g[, , "velocity"][!have])))
  expect_equal(unique(g[, , "u"][have]), -0.5 * 2 / 5)
  # One layer missing at a cell: the trend comes from the others.
  x[2, 2, 2] <- NA
  expect_equal(gradientVelocity(x, times = 0:2)[2, 2, "trend"][[1]], 0.5)
})

test_that("analogue and gradient velocities come as stars and files, and plot as arrows", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  set.seed(4)
  a <- array(outer(1:12, 1:10, function(x, y) 10 - 0.3 * y) + rnorm(120, sd = 0.01), c(12, 10, 2))
  p <- terra::rast(aperm(a, c(2, 1, 3))[10:1, , ], extent = terra::ext(0, 12e3, 0, 10e3), crs = "EPSG:32633")
  f <- p + 0.6
  set.seed(1)
  viaTerra <- lagAnalog(p, f, tolerance = 0.1, maxDistance = 5, tdiff = 2)
  set.seed(1)
  viaStars <- lagAnalog(stars::st_as_stars(p), stars::st_as_stars(f), tolerance = 0.1,
                        maxDistance = 5, tdiff = 2)
  expect_s3_class(viaStars, "stars")
  expect_equal(as.vector(viaStars$distance), as.vector(t(terra::as.matrix(viaTerra$distance, wide = TRUE))))
  expect_identical(terra::units(viaTerra)[names(viaTerra) %in% c("distance", "velocity")],
                   c("km", "km/year"))
  # One layer: a stars object of x and y alone, as a one-layer SpatRaster,
  # in memory and as a proxy of a one-band file.
  set.seed(1)
  oneTerra <- lagAnalog(p[[1]], f[[1]], tolerance = 0.1, maxDistance = 5, tdiff = 2)
  single <- stars::st_as_stars(p[[1]])
  bandFile <- tempfile(fileext = ".tif")
  on.exit(unlink(bandFile), add = TRUE)
  terra::writeRaster(f[[1]], bandFile, datatype = "FLT8S")
  for (future in list(stars::st_as_stars(f[[1]]),
                      stars::read_stars(bandFile, proxy = TRUE))) {
    expect_identical(names(stars::st_dimensions(future)), c("x", "y"))
    set.seed(1)
    oneStars <- lagAnalog(single, future, tolerance = 0.1, maxDistance = 5, tdiff = 2)
    expect_equal(as.vector(oneStars$distance),
                 as.vector(t(terra::as.matrix(oneTerra$distance, wide = TRUE))))
  }

  file <- tempfile(fileext = ".tif")
  set.seed(1)
  written <- lagAnalog(p, f, tolerance = 0.1, maxDistance = 5, tdiff = 2, filename = file,
                       datatype = "FLT8S")
  expect_equal(terra::values(written), terra::values(viaTerra))
  expect_true(file.exists(file))
  expect_error(lagAnalog(p, f, tolerance = 0.1, maxDistance = 5, tdiff = 2, filename = file),
               "`filename` exists")
  unlink(file)

  g <- gradientVelocity(c(p[[1]], f[[1]]), times = c(0, 2))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  drawn <- plotLagField(viaTerra)
  expect_gt(nrow(drawn), 0)
  expect_true(all(abs(drawn$dy) > 0))
  drawn <- plotLagField(g)
  expect_gt(nrow(drawn), 0)
  # Warming on a gradient cooler to the north: every arrow points north.
  expect_true(all(drawn$dy > 0 & abs(drawn$dx) < 0.2 * drawn$dy))
})

test_that("the best cell is drawn among the equally similar ones within the tolerance", {
  # The centre cell (4, 4) finds two cells equally similar, 25 away in sums
  # of squares: (5, 4), off by 5 on the second layer, and (4, 5), off by 3
  # and 4; with a tolerance of 3 and 4 only the second is an analogue.
  # Every other future cell is far from every present one.
  P <- array(0, c(7, 7, 2))
  F <- array(100, c(7, 7, 2))
  F[5, 4, ] <- c(0, 5)
  F[4, 5, ] <- c(3, 4)
  draws <- t(vapply(1:12, function(seed) {
    set.seed(seed)
    out <- lagAnalog(P, F, tolerance = c(3, 4), maxDistance = 2, tdiff = 1, method = "best")
    out[4, 4, c("analog", "dx", "dy", "climate")]
  }, numeric(4)))
  expect_identical(unique(draws), cbind(analog = 1, dx = 0, dy = 1, climate = 5))
  # Where no candidate is excluded, the draw is the one without a tolerance.
  for (seed in 1:6) {
    set.seed(seed)
    loose <- lagAnalog(P, F, tolerance = 5, maxDistance = 2, tdiff = 1, method = "best")
    set.seed(seed)
    free <- lagAnalog(P, F, maxDistance = 2, tdiff = 1, method = "best")
    found <- loose[, , "analog"] == 1
    expect_identical(loose[, , c("dx", "dy")][rep(found, 2)], free[, , c("dx", "dy")][rep(found, 2)],
                     info = paste("seed", seed))
  }
})

test_that("lagAnalog() says how the grid of `future` differs from that of `present`", {
  skip_if_not_installed("terra")
  P <- array(1, c(8, 5, 2))
  r <- function(crs = "EPSG:32633", e = c(0, 8000, 0, 5000), nx = 8, ny = 5) {
    terra::rast(nrows = ny, ncols = nx, nlyrs = 2, crs = crs, extent = terra::ext(e), vals = 1)
  }
  lead <- "`future` must have the grid of `present`"
  expectRefusals(list(
    refusal(quote(lagAnalog(P, r(), tolerance = 1, maxDistance = 2, tdiff = 1)), "veltrim_error_argument",
            exact = paste0(lead, ": `future` is a terra SpatRaster and `present` an array; give both ",
                           "as rasters, or both as arrays [x, y, layer]")),
    refusal(quote(lagAnalog(r(), r(crs = "EPSG:32634"), tolerance = 1, maxDistance = 2, tdiff = 1)),
            "veltrim_error_argument",
            exact = paste0(lead, ": `future` is in the coordinate reference system WGS 84 / UTM zone ",
                           "34N and `present` in WGS 84 / UTM zone 33N; project one onto the grid of ",
                           "the other first (terra::project(), stars::st_warp())")),
    refusal(quote(lagAnalog(r(), r(crs = ""), tolerance = 1, maxDistance = 2, tdiff = 1)),
            "veltrim_error_argument",
            exact = paste0(lead, ": `future` is in no coordinate reference system and `present` in ",
                           "WGS 84 / UTM zone 33N; set the one of `future` (terra::crs(x) <- , ",
                           "sf::st_crs(x) <- ) if both are on one")),
    refusal(quote(lagAnalog(r(), r(e = c(1000, 9000, 0, 5000)), tolerance = 1, maxDistance = 2,
                            tdiff = 1)), "veltrim_error_argument",
            exact = paste0(lead, ": `future` covers 1000, 9000, 0, 5000 and `present` 0, 8000, 0, ",
                           "5000 (xmin, xmax, ymin, ymax); resample one onto the grid of the other ",
                           "first (terra::resample(), stars::st_warp())")),
    refusal(quote(lagAnalog(r(), r(e = c(0, 8000, 0, 5000), nx = 16, ny = 10), tolerance = 1,
                            maxDistance = 2, tdiff = 1)), "veltrim_error_argument",
            exact = paste0(lead, " (8 x 5 cells), not 16 x 10")),
    refusal(quote(lagAnalog(P, array(1, c(8, 4, 2)), tolerance = 1, maxDistance = 2, tdiff = 1)),
            "veltrim_error_argument", exact = paste0(lead, " (8 x 5 cells), not 8 x 4"))))
})

test_that("time stamps: dates and times are years apart, months of the year are refused", {
  skip_if_not_installed("terra")
  years <- 2001:2004
  x <- terra::rast(nrows = 5, ncols = 6, nlyrs = 4, extent = terra::ext(0, 6, 0, 5))
  north <- rep(5:1, each = 6)
  terra::values(x) <- outer(north, years - 2001, function(y, t) 10 - y + 0.5 * t)
  byYears <- gradientVelocity(x, times = years)
  dates <- as.Date(paste0(years, "-07-02"))
  for (times in list(dates, as.POSIXct(paste(dates, "12:00"), tz = "UTC"))) {
    # Years of 365.25 days, as for the layers' own stamps.
    stamped <- x
    terra::time(stamped) <- times
    viaTimes <- gradientVelocity(x, times = times)
    expect_equal(terra::values(viaTimes), terra::values(gradientVelocity(stamped)))
    expect_equal(terra::values(viaTimes$trend, mat = FALSE), rep(0.5 * 365.25 / 365, 30),
                 tolerance = 2e-3)
  }
  expect_equal(terra::values(gradientVelocity(x, times = dates))[, "bearing"],
               terra::values(byYears)[, "bearing"])

  # Months of the year carry no year: 24 monthly layers over two years
  # would have a trend over months 1 to 12 twice.
  monthly <- terra::rast(nrows = 5, ncols = 6, nlyrs = 24, extent = terra::ext(0, 6, 0, 5), vals = 1)
  terra::time(monthly, tstep = "months") <- rep(1:12, 2)
  four <- terra::rast(nrows = 5, ncols = 6, nlyrs = 4, extent = terra::ext(0, 6, 0, 5), vals = 1)
  terra::time(four, tstep = "months") <- c(1, 2, 7, 8)
  months <- paste0("are months of the year (terra's time step \"months\"), which carry no year")
  setDates <- "terra::time(x, tstep = \"yearmonths\") <- "
  expectRefusals(list(
    refusal(quote(gradientVelocity(monthly)), "veltrim_error_argument",
            contains = paste("`times` must be given: the time stamps of the layers of `x`", months)),
    refusal(quote(gradientVelocity(monthly)), contains = setDates),
    refusal(quote(lagAnalog(four[[1:2]], four[[3:4]], tolerance = 1, maxDistance = 2)),
            "veltrim_error_argument",
            contains = paste("`tdiff` must be given: the time stamps of the layers of `present`", months)),
    refusal(quote(lagAnalog(four, periods = list(1:2, 3:4), tolerance = 1, maxDistance = 2)),
            contains = setDates),
    refusal(quote(gradientVelocity(x, times = c(dates[1:3], NA))), "veltrim_error_argument",
            contains = "`times` must be 4 numbers (years, one per layer), dates or times")))
  # Given times and time differences are used as they are.
  expect_equal(terra::values(gradientVelocity(monthly, times = 2000 + (0:23) / 12))[, "trend"],
               rep(0, 30))
  expect_no_error(lagAnalog(four[[1:2]], four[[3:4]], tolerance = 1, maxDistance = 2, tdiff = 0.5))
})

test_that("a model's NetCDF (0-360, north to south, 360_day or noleap) gives the velocities of a standard grid", {
  skip_if_not_installed("terra")
  skip_if_not_installed("ncdf4")
  set.seed(11)
  nx <- 10
  ny <- 8
  years <- 24
  # Monthly fields warming by 0.4 a year on a gradient of 0.4 a cell,
  # with noise; lat[j] runs north to south, as the files store them.
  lon <- 200.25 + 0.5 * (seq_len(nx) - 1)
  lat <- 50.25 - 0.5 * (seq_len(ny) - 1)
  base <- outer(seq_len(nx), seq_len(ny), function(i, j) 10 + 0.4 * j + 0.05 * i)
  months <- (seq_len(years) - 1) / 12
  values <- array(0, c(nx, ny, years))
  for (k in seq_len(years)) values[, , k] <- base + 0.4 * months[k] + rnorm(nx * ny, sd = 0.01)
  ncFile <- function(lon, lat, v, units, times, calendar) {
    file <- tempfile(fileext = ".nc")
    dims <- list(ncdf4::ncdim_def("lon", "degrees_east", lon), ncdf4::ncdim_def("lat", "degrees_north", lat),
                 ncdf4::ncdim_def("time", units, times, calendar = calendar, unlim = TRUE))
    var <- ncdf4::ncvar_def("tas", "degC", dims, missval = 1e20, longname = "air temperature",
                            prec = "double")
    nc <- ncdf4::nc_create(file, var)
    ncdf4::ncvar_put(nc, var, v)
    ncdf4::nc_close(nc)
    file
  }
  files <- list(
    # Months of 30 days, from the middle of each.
    `360_day` = ncFile(lon, lat, values, "days since 2000-01-01", 15 + 30 * (seq_len(years) - 1), "360_day"),
    # Months of 365 / 12 days, in hours.
    noleap = ncFile(lon, lat, values, "hours since 2000-01-01 00:00:00",
                    24 * 365 / 12 * (seq_len(years) - 1) + 12, "noleap"),
    # The same on -180..180, south to north, in a standard calendar whose
    # years of 365.25 days the stamps are taken in.
    standard = ncFile(lon - 360, rev(lat), values[, ny:1, ], "hours since 2000-01-01 00:00:00",
                      24 * 365.25 / 12 * (seq_len(years) - 1), "standard"))
  on.exit(unlink(unlist(files)))
  rasters <- lapply(files, terra::rast)
  expected <- terra::rast(aperm(values, c(2, 1, 3)), extent = terra::ext(-160, -155, 46.5, 50.5),
                          crs = "EPSG:4326")
  want <- terra::values(gradientVelocity(expected, times = months))
  for (name in names(rasters)) {
    r <- rasters[[name]]
    expect_equal(terra::values(gradientVelocity(r)), want, tolerance = 1e-9, info = name)
    # The first and last year, in years of the model's calendar.
    set.seed(1)
    got <- terra::values(lagAnalog(r, periods = list(1:12, 13:24), tolerance = 0.1, maxDistance = 120))
    set.seed(1)
    ref <- terra::values(lagAnalog(expected, periods = list(1:12, 13:24), tolerance = 0.1,
                                   maxDistance = 120, tdiff = 1))
    expect_equal(got, ref, tolerance = 1e-9, info = name)
    expect_true(any(got[, "velocity"] > 50, na.rm = TRUE), info = name)
  }
})

test_that("infinite values count as missing in both periods, on the whole grid and tile by tile", {
  set.seed(27)
  nx <- 12
  ny <- 10
  field <- outer(1:nx, 1:ny, function(x, y) sin(x / 4) + cos(y / 3))
  P <- array(c(field, field^2), c(nx, ny, 2)) + rnorm(nx * ny * 2, sd = 0.05)
  F <- P + 0.2
  presentAt <- cbind(c(3, 9), c(4, 7), c(1, 2))
  futureAt <- cbind(c(5, 10), c(5, 2), c(2, 1))
  infP <- missP <- P
  infF <- missF <- F
  infP[presentAt] <- c(Inf, -Inf)
  infF[futureAt] <- c(-Inf, Inf)
  missP[presentAt] <- NA
  missF[futureAt] <- NA
  cases <- list(list(method = "nearest", match = "layer", tolerance = c(0.1, 0.2)),
                list(method = "nearest", match = "euclidean", tolerance = 0.3),
                list(method = "best", match = "layer", tolerance = NULL))
  for (case in cases) {
    label <- paste(case$method, case$match)
    run <- function(p, f, size = NULL) {
      set.seed(3)
      lagAnalog(p, f, tolerance = case$tolerance, maxDistance = 3, tdiff = 1, method = case$method,
                match = case$match, tileSize = size)
    }
    want <- run(missP, missF)
    expect_true(all(is.na(want[, , "analog"][presentAt[, 1:2]])), info = label)
    for (size in list(NULL, c(5, 4))) {
      got <- run(infP, infF, size)
      if (is.null(size)) expect_identical(got, want, info = label)
      # Tied cells may take another of their equally near analogues.
      expect_equal(got[, , c("distance", "analog")], want[, , c("distance", "analog")],
                   info = paste(label, deparse(size)))
    }
  }
})

test_that("blocks near a pole build the same arrays and least sums however their work is shared", {
  # An interleaved array built in the array of the block before is the one
  # built afresh; the pairs searched in R keep every pair whose sum is a
  # cell's least, ties included, with the sums of comparePairs().
  set.seed(21)
  for (case in 1:30) {
    K <- sample(1:3, 1)
    nx <- sample(4:9, 1)
    ny <- sample(3:6, 1)
    present <- array(sample(0:2, nx * ny * K, TRUE), c(nx, ny, K))
    future <- array(sample(0:2, nx * ny * K, TRUE), c(nx, ny, K))
    present[sample(length(present), 3)] <- NA
    halo <- c(1L, 1L)
    H <- 5L
    blockAt <- function(x0, y0) {
      cells <- as.vector(outer(x0 + 0:1, (y0 - 1L) * (nx - 2L), `+`))
      list(cells = cells, x0 = x0, y0 = y0, nx = 2L, ny = 1L, nc = nx - 2L)
    }
    first <- blockAt(1L, 1L)
    second <- blockAt(sample(1:(nx - 3L), 1), sample(1:(ny - 2L), 1))
    buffer <- new.env()
    veltrim:::interleaveBlock(first, present, future, halo, H, buffer)
    reused <- veltrim:::interleaveBlock(second, present, future, halo, H, buffer)
    fresh <- new.env()
    veltrim:::interleaveBlock(second, present, future, halo, H, fresh)
    expect_identical(buffer$z, fresh$z, label = paste("case", case))
    # Pairs of a block's cells with every lag of a small table.
    lags <- as.matrix(expand.grid(-1:1, -1:1))
    context <- list(maxDistance = Inf, offsets = lags[, 1] + nx * lags[, 2], tolerance = NULL,
                    match = "layer")
    inner <- which(outer(seq_len(nx) %in% seq(2L, length.out = nx - 2L),
                         seq_len(ny) %in% seq(2L, length.out = ny - 2L), `&`))
    block <- list(atWindow = inner, row = rep(1L, length(inner)), dist = matrix(0, 1, nrow(lags)))
    values <- list(present = present, future = future)
    cells <- seq_along(inner)
    got <- veltrim:::pairSums(block, cells, seq_len(nrow(lags)), values, context)
    cell <- rep(cells, times = nrow(lags))
    lag <- rep(seq_len(nrow(lags)), each = length(cells))
    all <- veltrim:::comparePairs(block, cell, lag, values, context)$acc
    least <- tapply(all, cell, function(a) if (all(is.na(a))) NA else min(a, na.rm = TRUE))
    expected <- which(!is.na(all) & all == least[as.character(cell)])
    kept <- paste(got$cell, got$lag)
    expect_true(all(paste(cell[expected], lag[expected]) %in% kept), label = paste("case", case))
    expect_identical(got$acc, all[match(kept, paste(cell, lag))], label = paste("case", case))
    expect_true(all(got$acc >= least[as.character(got$cell)]), label = paste("case", case))
  }
})

test_that("a block searched along one axis finds what its interleaved array finds, draws included", {
  # The layout near a pole against the interleaved array of every other
  # block: the same lag and score for every cell and the same draws from
  # R's stream, on small climates with many ties and missing values.
  set.seed(23)
  drew <- 0L
  for (case in 1:200) {
    K <- sample(1:3, 1)
    halo <- c(sample(1:3, 1), sample(1:2, 1))
    nc <- sample(3:8, 1)
    nr <- sample(2:5, 1)
    d <- c(nc + 2L * halo[1], nr + 2L * halo[2], K)
    present <- array(sample(0:2, prod(d), TRUE), d)
    future <- array(sample(0:2, prod(d), TRUE), d)
    present[sample(length(present), 2)] <- NA
    future[sample(length(future), 2)] <- NA
    bnx <- sample(seq_len(min(3L, nc)), 1)
    bny <- sample(seq_len(min(3L, nr)), 1)
    x0 <- sample(seq_len(nc - bnx + 1L), 1)
    y0 <- sample(seq_len(nr - bny + 1L), 1)
    cells <- as.vector(outer(x0 - 1L + seq_len(bnx), nc * (y0 - 2L + seq_len(bny)), `+`))
    cells <- cells[sort(sample(length(cells), sample(length(cells), 1)))]
    block <- list(cells = cells, x0 = x0, y0 = y0, nx = bnx, ny = bny, nc = nc)
    grid <- as.matrix(expand.grid(-halo[1]:halo[1], -halo[2]:halo[2]))
    stored <- grid[sort(sample(nrow(grid), sample(seq_len(nrow(grid)), 1))), , drop = FALSE]
    H <- veltrim:::interleavedMargin(stored)
    lags <- rbind(cbind(2 * stored[, 1] + 1, stored[, 2]), c(H, 0))
    reach <- max(abs(lags[, 2]))
    buffer <- new.env()
    inter <- veltrim:::interleaveBlock(block, present, future, halo, H, buffer)
    set.seed(case)
    start <- .Random.seed
    wide <- veltrim:::searchBlock(buffer$z, inter, lags, H)
    afterWide <- .Random.seed
    set.seed(case)
    long <- veltrim:::rowsAlongOneAxis(block, list(present = present, future = future), halo, H, reach, lags)
    label <- paste("case", case)
    expect_identical(long, wide, label = label)
    expect_identical(.Random.seed, afterWide, label = label)
    drew <- drew + !identical(afterWide, start)
  }
  # Ties were drawn in many cases, so the stream was compared.
  expect_gt(drew, 50)
})

test_that("global grids with ties: the most similar cells and draws are those of interleaved arrays alone", {
  skip_if_not_installed("terra")
  # Every block searched in an interleaved array with its full margin, as
  # before polar blocks went along one axis, against the search as it is:
  # the same layers and the same state of R's stream after.
  ns <- asNamespace("veltrim")
  counted <- 0L
  # Runs `run` with the package's function `name` replaced by `fun`.
  withBinding <- function(name, fun, run) {
    kept <- get(name, ns)
    unlockBinding(name, ns)
    assign(name, fun(kept), ns)
    on.exit({
      assign(name, kept, ns)
      lockBinding(name, ns)
    })
    run()
  }
  cases <- data.frame(resx = c(10, 15, 5, 12), resy = c(10, 10, 5, 6), maxDistance = c(1500, 2500, 800, 1200),
                      K = c(2L, 1L, 2L, 3L), tolerance = c(1, 1, 0.5, 1))
  set.seed(24)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    nx <- 360 / cs$resx
    ny <- 180 / cs$resy
    P <- array(sample(0:3, nx * ny * cs$K, TRUE), c(ny, nx, cs$K))
    F <- array(sample(0:3, nx * ny * cs$K, TRUE), c(ny, nx, cs$K))
    P[sample(length(P), 4)] <- NA
    asRaster <- function(a) terra::rast(a, extent = terra::ext(-180, 180, -90, 90), crs = "EPSG:4326")
    run <- function() {
      set.seed(k)
      out <- lagAnalog(asRaster(P), asRaster(F), tolerance = cs$tolerance, maxDistance = cs$maxDistance,
                       tdiff = 1, method = "best")
      list(values = terra::values(out), seed = .Random.seed)
    }
    wide <- withBinding("alongOneAxis", function(kept) function(...) FALSE, run)
    now <- withBinding("stripBlock", function(kept) function(...) {
      counted <<- counted + 1L
      kept(...)
    }, run)
    expect_identical(now, wide, info = paste("case", k))
    expect_gt(sum(now$values[, "analog"] == 1, na.rm = TRUE), 10)
  }
  # Blocks near the poles went along one axis.
  expect_gt(counted, 0L)
})
