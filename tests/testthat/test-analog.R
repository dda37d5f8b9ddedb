# Checks a lagAnalog() result on an array against the reference: analogue
# or none as the reference says, the least distance (or score), and a
# chosen cell among the reference's tied ones.
expectLikeReference <- function(out, ref, nx, method) {
  analog <- out[, , "analog"]
  for (i in seq_along(ref)) {
    r <- ref[[i]]
    if (is.null(r)) {
      expect_true(is.na(analog[i]), info = paste("cell", i))
      next
    }
    if (!is.na(r$found)) expect_identical(analog[i] == 1, r$found, info = paste("cell", i))
    if (isFALSE(r$found) || analog[i] == 0) next
    target <- i + out[, , "dx"][i] + nx * out[, , "dy"][i]
    expect_true(target %in% r$cells, info = paste("cell", i))
    if (method == "nearest") expect_equal(out[, , "distance"][i], r$key, tolerance = 1e-9)
  }
}

test_that("lagAnalog() finds what comparing every cell with every cell finds", {
  set.seed(42)
  cases <- expand.grid(method = c("nearest", "best"), match = c("layer", "euclidean"),
                       K = c(1L, 3L), stringsAsFactors = FALSE)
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
                              tolerance, cs$method, cs$match)
      out <- lagAnalog(P, F, tolerance = tolerance, maxDistance = maxDistance, tdiff = 2,
                       method = cs$method, match = cs$match)
      expectLikeReference(out, ref, nx, cs$method)
      expect_equal(out[, , "velocity"], out[, , "distance"] / 2)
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
    list(quote(lagAnalog(P, tolerance = 1, maxDistance = 2, tdiff = 1)), "`future` must be given"),
    list(quote(lagAnalog(P, periods = list(1, 3), tolerance = 1, maxDistance = 2, tdiff = 1)), "`periods`"),
    list(quote(gradientVelocity(P)), "`times` must be given"),
    list(quote(gradientVelocity(P, times = 1:3)), "`times`"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "veltrim_error_argument",
                 info = deparse(case[[1]]))
  }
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
