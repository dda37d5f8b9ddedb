# gradientVelocity() on grids round the globe, in tiles, and its refusals.
# The reference below is written from the rule in ?gradientVelocity, cell by
# cell, and shares no code with the package.

# v: values [x, y, layer] in stored order; g: list(lonlat, res, y (row
# centres), northDown, wrap). The layers of gradientVelocity(), stored order.
gradientReference <- function(v, times, g) {
  nx <- dim(v)[1]
  ny <- dim(v)[2]
  km <- 6371.0088 * pi / 180
  mean <- apply(v, 1:2, function(z) if (all(is.na(z))) NA_real_ else mean(z, na.rm = TRUE))
  trend <- apply(v, 1:2, function(z) {
    ok <- !is.na(z)
    if (sum(ok) < 2L) return(NA_real_)
    t <- times[ok]
    z <- z[ok]
    # Exact for whole times and values of a few bits, as the cases are:
    # no trend is then exactly 0.
    s <- (sum(ok) * sum(t * z) - sum(t) * sum(z)) / (sum(ok) * sum(t^2) - sum(t)^2)
    if (is.finite(s)) s else NA_real_
  })
  sideX <- if (g$lonlat) g$res[1] * km * cos(g$y * pi / 180) else rep(g$res[1], ny)
  sideY <- if (g$lonlat) g$res[2] * km else g$res[2]
  at <- function(i, j) {
    if (j < 1 || j > ny) return(NA_real_)
    if (g$wrap) i <- (i - 1) %% nx + 1
    if (i < 1 || i > nx) return(NA_real_)
    mean[i, j]
  }
  # The difference at (i, j) along (di, dj), per unit of `side`.
  difference <- function(i, j, di, dj, side) {
    before <- at(i - di, j - dj)
    after <- at(i + di, j + dj)
    middle <- at(i, j)
    if (!is.na(before) && !is.na(after)) return((after - before) / (2 * side))
    if (!is.na(after) && !is.na(middle)) return((after - middle) / side)
    if (!is.na(before) && !is.na(middle)) return((middle - before) / side)
    NA_real_
  }
  weighted <- function(parts) {
    w <- c(1, 2, 1)[!is.na(parts)]
    if (!length(w)) NA_real_ else sum(w * parts[!is.na(parts)]) / sum(w)
  }
  gx <- gy <- matrix(NA_real_, nx, ny)
  for (i in seq_len(nx)) for (j in seq_len(ny)) {
    if (is.na(mean[i, j])) next
    gx[i, j] <- weighted(vapply(-1:1, function(r) {
      if (j + r < 1 || j + r > ny) NA_real_ else difference(i, j + r, 1, 0, sideX[j + r])
    }, 1))
    gy[i, j] <- weighted(vapply(-1:1, function(r) {
      col <- i + r
      if (g$wrap) col <- (col - 1) %% nx + 1
      if (col < 1 || col > nx) NA_real_ else difference(col, j, 0, 1, sideY)
    }, 1))
  }
  east <- as.vector(gx)
  north <- as.vector(if (g$northDown) -gy else gy)
  trend <- as.vector(trend)
  gradient <- sqrt(east^2 + north^2)
  velocity <- abs(trend) / gradient
  u <- -trend * east / gradient^2
  w <- -trend * north / gradient^2
  bearing <- (atan2(u, w) * 180 / pi) %% 360
  # A hair west of north rounds to 360 above.
  bearing[bearing == 360] <- 0
  bearing[!is.finite(velocity) | trend == 0] <- NA_real_
  cbind(u = u, v = w, velocity = velocity, bearing = bearing, trend = trend, gradient = gradient)
}

# A longitude/latitude raster from values [x, y, layer] in stored order
# (rows from the north), its first column's west edge at `west`.
lonlatRaster <- function(v, west, width, south, north) {
  d <- dim(v)
  r <- terra::rast(nrows = d[2], ncols = d[1], nlyrs = d[3], crs = "EPSG:4326",
                   extent = terra::ext(west, west + width, south, north))
  terra::values(r) <- matrix(v, ncol = d[3])
  r
}

# Values [x, y, layer] with the columns rolled so that column k comes first.
rollColumns <- function(v, k) v[c(k:dim(v)[1], seq_len(k - 1L)), , , drop = FALSE]

test_that("a global grid gives the same gradients, rolled, whichever column it starts at", {
  skip_if_not_installed("terra")
  set.seed(40)
  for (case in 1:60) {
    nx <- sample(c(1:9, 12), 1)
    ny <- sample(1:6, 1)
    nt <- sample(2:4, 1)
    # Few distinct values: ties, flat neighbourhoods and no trend all occur.
    v <- array(sample(0:4, nx * ny * nt, replace = TRUE) + rep(0.5 * sample(0:1, nt, TRUE), each = nx * ny),
               c(nx, ny, nt))
    v[sample(length(v), floor(length(v) * runif(1, 0, 0.3)))] <- NA
    # Times whose mean is whole, so that a series without a trend has one
    # of exactly 0 here too.
    repeat {
      times <- sort(sample(1:20, nt))
      if (sum(times) %% nt == 0) break
    }
    south <- sample(c(-90, -60, 0, 30), 1)
    north <- min(90, south + ny * sample(c(10, 15, 20), 1))
    west <- sample(c(-180, 0, 17.5), 1)
    k <- sample(nx, 1)
    label <- paste0("case ", case, ": ", nx, " x ", ny, " x ", nt, ", west ", west, ", from column ", k)
    whole <- terra::values(gradientVelocity(lonlatRaster(v, west, 360, south, north), times = times))
    rolled <- lonlatRaster(rollColumns(v, k), west + (k - 1) * 360 / nx, 360, south, north)
    got <- terra::values(gradientVelocity(rolled, times = times))
    cells <- matrix(seq_len(nx * ny), nx)[c(k:nx, seq_len(k - 1L)), ]
    expect_equal(got, whole[as.vector(cells), , drop = FALSE], label = label)
    # Tiles of any size, across the seam or not, give the whole grid's.
    size <- c(sample(nx, 1), sample(ny, 1))
    tiled <- terra::values(gradientVelocity(rolled, times = times, tileSize = size))
    expect_identical(tiled, got, label = paste(label, "in tiles of", size[1], "x", size[2]))
    geometry <- list(lonlat = TRUE, res = c(360 / nx, (north - south) / ny),
                     y = north - (seq_len(ny) - 0.5) * (north - south) / ny, northDown = TRUE,
                     wrap = TRUE)
    expect_equal(whole, gradientReference(v, times, geometry), ignore_attr = TRUE, label = label)
    # A cell short of the whole globe, the first and last columns are edges.
    regional <- terra::values(gradientVelocity(lonlatRaster(v, west, 360 * nx / (nx + 1), south, north),
                                               times = times))
    geometry$res[1] <- 360 / (nx + 1)
    geometry$wrap <- FALSE
    expect_equal(regional, gradientReference(v, times, geometry), ignore_attr = TRUE, label = label)
  }
})

test_that("gradients cross the seam of a global grid and take one-sided differences at the poles", {
  skip_if_not_installed("terra")
  nx <- 36
  km <- 6371.0088 * pi / 180
  lon <- (seq_len(nx) - 0.5) * 10
  # Quadratic in the longitude east of 0 degrees, through the seam at 0/360
  # (one-sided differences of it are off by a in each column next to the
  # seam, central ones exact), and quadratic in the latitude; warming by
  # 0.1 a year.
  d <- (lon + 180) %% 360 - 180
  a <- 0.002
  q <- 0.0005
  # Rows of cells up to the poles, or centred on them (as on grids whose
  # points include the poles), where a cell has no width east-west.
  layouts <- list(edges = 90 - (seq_len(18) - 0.5) * 10, centres = 90 - (0:18) * 10)
  cases <- expand.grid(layout = names(layouts), west = c(0, -180), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    lat <- layouts[[cases$layout[k]]]
    west <- cases$west[k]
    label <- paste(cases$layout[k], "from", west)
    ny <- length(lat)
    field <- outer(a * d^2, q * lat^2, `+`)
    v <- array(c(field, field + 0.1, field + 0.2), c(nx, ny, 3))
    shifted <- if (west == 0) v else rollColumns(v, nx / 2 + 1)
    x <- lonlatRaster(shifted, west, 360, min(lat) - 5, max(lat) + 5)
    g <- terra::values(gradientVelocity(x, times = 0:2))
    east <- matrix(-g[, "u"] * g[, "gradient"]^2 / 0.1, nx)
    north <- matrix(-g[, "v"] * g[, "gradient"]^2 / 0.1, nx)
    if (west != 0) {
      east <- east[c((nx / 2 + 1):nx, seq_len(nx / 2)), ]
      north <- north[c((nx / 2 + 1):nx, seq_len(nx / 2)), ]
    }
    # East: 2 a d per degree of each row, weighted 1, 2, 1 over the row
    # and those north and south of it (one of them at the first and last),
    # but for rows centred on a pole.
    perKm <- 2 * a * d / km
    rowWeights <- vapply(seq_len(ny), function(j) {
      rows <- (j - 1):(j + 1)
      w <- c(1, 2, 1)
      keep <- rows >= 1 & rows <= ny
      keep[keep] <- abs(lat[rows[keep]]) < 90
      sum(w[keep] / cos(lat[rows[keep]] * pi / 180)) / sum(w[keep])
    }, 1)
    want <- outer(perKm, rowWeights)
    # Away from the jump of d at 180 degrees, seam columns included.
    near180 <- which(abs(lon - 180) < 10)
    expect_equal(east[-near180, ], want[-near180, ], tolerance = 1e-9, label = paste("east,", label))
    expect_equal(east[c(1, nx), ], want[c(1, nx), ], tolerance = 1e-9, label = paste("seam,", label))
    # North: central differences, 2 q lat per degree, but for the first and
    # last rows, which differ from the row next to them.
    want <- 2 * q * lat / km
    want[1] <- q * (lat[1]^2 - lat[2]^2) / (10 * km)
    want[ny] <- q * (lat[ny - 1]^2 - lat[ny]^2) / (10 * km)
    expect_equal(north, matrix(want, nx, ny, byrow = TRUE), tolerance = 1e-9,
                 label = paste("north,", label))
  }
})

test_that("gradientVelocity() refuses input without layers by name", {
  skip_if_not_installed("terra")
  inputs <- list(array = array(0, c(4, 3, 0)),
                 terra = terra::rast(nrows = 3, ncols = 4, nlyrs = 0))
  for (name in names(inputs)) {
    for (times in list(NULL, numeric())) {
      expect_error(gradientVelocity(inputs[[name]], times = times),
                   "^`x` has no layers", class = "veltrim_error_argument", info = name)
    }
  }
})

# The layers of a result of any kind as a matrix [cell, layer], stored order.
layerValues <- function(out) {
  if (inherits(out, "SpatRaster")) return(terra::values(out))
  if (is.array(out)) return(matrix(out, ncol = dim(out)[3], dimnames = list(NULL, dimnames(out)[[3]])))
  # Units that are not UDUNITS ("/km") are warned of by stars, read back.
  out <- withCallingHandlers(veltrim:::layersAsAttributes(stars::st_as_stars(out)), warning = function(w) {
    if (grepl("ignoring unrecognized unit", conditionMessage(w))) invokeRestart("muffleWarning")
  })
  sapply(names(out), function(n) as.vector(unclass(out[[n]])))
}

test_that("tiled gradientVelocity() equals the whole grid, the seam included, in memory and in files", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  skip_if_not_installed("ncdf4")
  set.seed(42)
  nx <- 12
  ny <- 7
  nt <- 5
  v <- array(as.vector(outer(1:nx, 1:ny, function(i, j) sin(i / 2) + j / 3)) + rnorm(nx * ny * nt, sd = 0.3),
             c(nx, ny, nt))
  v[3, 4, ] <- NA
  v[nx, 2, 2:3] <- NA
  v[1, 6, ] <- NA
  times <- c(2001, 2003, 2004, 2008, 2010)
  global <- lonlatRaster(v, 0, 360, -70, 70)
  terra::time(global) <- as.Date(paste0(times, "-07-01"))
  folder <- tempfile("gradient")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  file <- file.path(folder, "input.tif")
  terra::writeRaster(global, file, datatype = "FLT8S")
  inputs <- list(terra = global, file = terra::rast(file), stars = stars::st_as_stars(global),
                 proxy = stars::read_stars(file, proxy = TRUE), array = v)
  # Tiles of one cell, squares and bands cutting the seam, bands of whole
  # rows (written in pieces to a GeoTIFF) and a tile one column short of
  # the whole width.
  sizes <- list(1, 3, c(5, 2), c(nx, 2), c(nx - 1, ny))
  cases <- expand.grid(input = names(inputs), size = seq_along(sizes), target = c("memory", "tif", "nc"),
                       stringsAsFactors = FALSE)
  cases <- cases[!(cases$input == "array" & cases$target != "memory"), ]
  cases <- cases[!(sizes[cases$size] %in% list(1, c(5, 2)) & cases$target != "memory"), ]
  whole <- lapply(inputs, function(x) gradientVelocity(x, times = times))
  for (name in setdiff(names(inputs), "array")) {
    expect_equal(layerValues(whole[[name]]), layerValues(whole$terra), label = name)
  }
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    size <- sizes[[case$size]]
    label <- paste(case$input, "into", case$target, "in tiles of", paste(size, collapse = " x "))
    run <- function(...) do.call(gradientVelocity, c(list(inputs[[case$input]], times = times), list(...)))
    into <- if (case$target != "memory") {
      list(filename = file.path(folder, paste0("out.", case$target)), overwrite = TRUE,
           datatype = "FLT8S")
    }
    want <- if (is.null(into)) whole[[case$input]] else do.call(run, into)
    set.seed(7)
    got <- do.call(run, c(list(tileSize = size), into))
    # Nothing is drawn from R's stream, in tiles either.
    drawn <- runif(1)
    set.seed(7)
    expect_identical(drawn, runif(1), label = label)
    if (inherits(got, "SpatRaster")) expect_identical(terra::time(got), terra::time(want), label = label)
    expect_identical(class(got), class(want), label = label)
    expect_identical(veltrim:::layerNamesOf(got), veltrim:::layerNamesOf(want), label = label)
    expect_identical(veltrim:::layerUnits(got), veltrim:::layerUnits(want), label = label)
    expect_equal(layerValues(got), layerValues(whole[[case$input]]), label = label)
  }
  # The same on 2 workers, the file read by the workers themselves.
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  for (size in list(3, c(nx, 2))) {
    out <- file.path(folder, "workers.tif")
    got <- gradientVelocity(inputs$file, times = times, tileSize = size, filename = out, overwrite = TRUE,
                            datatype = "FLT8S")
    expect_equal(layerValues(got), layerValues(whole$terra), label = paste("2 workers, tiles of", size[1]))
  }
})
