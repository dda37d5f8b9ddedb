# The gradient velocity of one tile: the trend and mean of each cell's
# series, and the spatial gradient of the mean over the 3 x 3 neighbourhood,
# from a window with a halo of one cell (missing beyond the grid, or taken
# from across the seam of a grid round the globe).

gradientNames <- c("u", "v", "velocity", "bearing", "trend", "gradient")

# The layers of the tile's own cells from its window [x, y, layer].
gradientTile <- function(tile, window, context) {
  d <- dim(window)
  sums <- seriesSums(window, context$times)
  window <- NULL
  mean <- matrix(sums$sz / sums$n, d[1], d[2])
  mean[is.nan(mean)] <- NA_real_
  geometry <- context$geometry
  halo <- context$halo
  rows <- (tile$r0 - halo):(tile$r1 + halo)
  y <- geometry$y[replace(rows, rows < 1L | rows > geometry$extents[2], NA)]
  step <- cellSides(geometry, y)
  gx <- weightedDifference(mean, step$x)
  gy <- t(weightedDifference(t(mean), rep(step$y, d[1])))
  nc <- tile$c1 - tile$c0 + 1L
  nr <- tile$r1 - tile$r0 + 1L
  own <- rep(halo + seq_len(nc), nr) + d[1] * rep(halo + seq_len(nr) - 1L, each = nc)
  gx <- gx[own]
  gy <- gy[own]
  east <- if (geometry$eastward) gx else -gx
  north <- if (geometry$northDown) -gy else gy
  gradientLayers(seriesSlope(lapply(sums, `[`, own)), east, north)
}

# The sums over each cell's layers that are numbers (a vector per cell of
# the window [x, y, layer]) that its mean and least-squares slope over
# `times` come from, taken a layer at a time: the window is the only array
# of its size. The times are centred, which keeps the sums accurate.
seriesSums <- function(window, times) {
  t <- times - mean(times)
  cells <- prod(dim(window)[1:2])
  n <- st <- stt <- sz <- stz <- numeric(cells)
  for (k in seq_along(t)) {
    z <- window[, , k]
    have <- !is.na(z)
    z[!have] <- 0
    n <- n + have
    st <- st + have * t[k]
    stt <- stt + have * t[k]^2
    sz <- sz + z
    stz <- stz + z * t[k]
  }
  list(n = n, st = st, stt = stt, sz = sz, stz = stz)
}

# The least-squares slope of each cell's series from its sums; NA with
# fewer than two numbers.
seriesSlope <- function(sums) {
  slope <- with(sums, (n * stz - st * sz) / (n * stt - st^2))
  slope[sums$n < 2 | !is.finite(slope)] <- NA_real_
  slope
}

# The layers of the velocity from each cell's trend and its gradient east
# and north.
gradientLayers <- function(trend, east, north) {
  gradient <- sqrt(east^2 + north^2)
  velocity <- abs(trend) / gradient
  # Down the gradient when warming, up it when cooling.
  u <- -trend * east / gradient^2
  w <- -trend * north / gradient^2
  bearing <- bearingOf(u, w)
  bearing[!is.finite(velocity) | trend == 0] <- NA_real_
  list(u = u, v = w, velocity = velocity, bearing = bearing, trend = trend, gradient = gradient)
}

# Cell sides along x (one per row, at latitudes `y`) and y, in the units of
# distances. A row centred on a pole has no side along x (NA): its cells are
# one point, and a difference over a width of rounding would be huge.
cellSides <- function(geometry, y) {
  unit <- distanceScale(geometry)
  if (geometry$crs == "lonlat") {
    degree <- (earthRadius / 1000) * pi / 180
    x <- geometry$res[1] * degree * cos(y * pi / 180)
    x[abs(y) >= 90 - 1e-6 * geometry$res[2]] <- NA_real_
    return(list(x = x, y = geometry$res[2] * degree))
  }
  list(x = rep(geometry$res[1] * unit, length(y)), y = geometry$res[2] * unit)
}

# The difference along the first axis of m, per unit of distance (`side`:
# the cell side of each column of m), weighted 1, 2, 1 over the columns
# j - 1, j, j + 1; see gradientVelocity(). Cells beyond m count as missing.
weightedDifference <- function(m, side) {
  n <- nrow(m)
  k <- ncol(m)
  shiftRows <- function(a, by) {
    out <- matrix(NA_real_, n, k)
    if (by > 0 && n > by) out[seq_len(n - by), ] <- a[(by + 1):n, ]
    if (by < 0 && n > -by) out[(1 - by):n, ] <- a[seq_len(n + by), ]
    out
  }
  after <- shiftRows(m, 1L)
  before <- shiftRows(m, -1L)
  sides <- matrix(side, n, k, byrow = TRUE)
  diff <- (after - before) / (2 * sides)
  one <- is.na(diff)
  diff[one] <- ((after - m) / sides)[one]
  one <- is.na(diff)
  diff[one] <- ((m - before) / sides)[one]
  shiftCols <- function(a, by) {
    out <- matrix(NA_real_, n, k)
    if (by > 0 && k > by) out[, seq_len(k - by)] <- a[, (by + 1):k]
    if (by < 0 && k > -by) out[, (1 - by):k] <- a[, seq_len(k + by)]
    out
  }
  parts <- list(shiftCols(diff, -1L), diff, shiftCols(diff, 1L))
  weights <- c(1, 2, 1)
  total <- 0
  weight <- 0
  for (j in 1:3) {
    have <- !is.na(parts[[j]])
    total <- total + ifelse(have, parts[[j]], 0) * weights[j]
    weight <- weight + have * weights[j]
  }
  out <- total / weight
  out[is.na(m) | weight == 0] <- NA_real_
  out
}
