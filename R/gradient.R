#' Climate velocity from the temporal trend and the spatial gradient
#'
#' The gradient-based velocity of climate change (Loarie et al. 2009;
#' Burrows et al. 2011): for each cell, the temporal trend of its series
#' (least-squares slope over the layers' times, per year) divided by the
#' magnitude of the spatial gradient of its mean climate (per km): how
#' fast an isoline of the climate moves, and which way.
#'
#' The gradient is taken over the 3 x 3 neighbourhood of each cell, from the
#' mean over the layers. Along each of the three rows the east-west
#' difference is the central one, `(east - west) / (2 * dx)`, or where one
#' of those two neighbours is missing the one-sided difference from the
#' row's middle cell; the three are averaged with weights 1, 2, 1 over those
#' that exist. The north-south gradient is the same over the three columns.
#' Cell sizes are in km at each row's latitude on longitude/latitude grids
#' (a great-circle degree of latitude is 111.195 km), in km on projected
#' grids with a known unit, and in map units or cells otherwise. A cell
#' whose own value is missing has no gradient; neighbours beyond the grid
#' count as missing. Cells with fewer than two layers that are numbers have
#' no trend.
#'
#' The velocity points down the gradient (towards cooler places) where the
#' trend is positive (warming), up the gradient where it is negative. A
#' cell with a trend on a flat neighbourhood has an infinite velocity, and
#' one without either an undefined one (`NaN`).
#'
#' @param x A terra `SpatRaster`, a stars object or an array `[x, y, layer]`
#'   whose layers are a series in time.
#' @param times The times of the layers, one per layer: years (numbers), or
#'   dates or times (`Date`, `POSIXct`; years of 365.25 days, as for the
#'   layers' own stamps), or `PCICt` values of a model calendar (years of
#'   that calendar). By default the layers' time stamps. Stamps that are
#'   months of the year (terra's time step `"months"`, 1 to 12 every year)
#'   carry no year, so the order of the layers in time is not known, even
#'   for months that increase: they are refused, and `times` must be given
#'   (or the layers stamped with their years, for example
#'   `terra::time(x, tstep = "yearmonths") <- dates`).
#'   Layers read by terra from a climate model's NetCDF file in a calendar
#'   of `360_day`, `365_day` (`noleap`) or `366_day` (`all_leap`) take their
#'   times from the file, in years of that calendar (a year of 360 days is a
#'   year), as do stars objects whose times are `PCICt` values (which
#'   [stars::read_stars()] gives for such files).
#' @inheritParams lagSearch
#' @return An object of the kind of `x` with the layers `u` and `v` (the
#'   velocity's east and north components), `velocity` (its magnitude,
#'   `abs(trend) / gradient`, km per year), `bearing` (degrees clockwise from
#'   north), `trend` (units of `x` per year) and `gradient` (units of `x`
#'   per km).
#' @references
#' Loarie, S. R., Duffy, P. B., Hamilton, H., Asner, G. P., Field, C. B. and
#' Ackerly, D. D. (2009). The velocity of climate change. Nature 462,
#' 1052-1055.
#'
#' Burrows, M. T. et al. (2011). The pace of shifting climate in marine and
#' terrestrial ecosystems. Science 334, 652-655.
#' @seealso [lagAnalog()] for the analogue velocity.
#' @examples
#' # 30 years warming by 0.03 degrees a year on a gradient of 0.5 degrees
#' # per cell northwards: isotherms move 0.06 cells a year north.
#' years <- 1991:2020
#' x <- array(0, c(10, 12, 30))
#' for (k in seq_along(years)) {
#'   x[, , k] <- outer(1:10, 1:12, function(i, j) 15 - 0.5 * j) + 0.03 * (years[k] - 1991)
#' }
#' g <- gradientVelocity(x, times = years)
#' range(g[, , "velocity"])
#' unique(round(g[, , "bearing"]))
#' @export
gradientVelocity <- function(x, times = NULL, filename = NULL, overwrite = FALSE,
                             datatype = "FLT4S") {
  grid <- gridOf(x)
  if (length(grid$extents) != 2L) {
    argError("`x` must have two grid axes (x and y) and the layers, not ", describe(x))
  }
  times <- layerYears(times, grid)
  units <- gradientUnits(grid)
  output <- describeOutput(outputTarget(filename, overwrite, grid, datatype), units,
                           layerLongNames$gradient)
  v <- grid$read()
  d <- dim(v)
  m <- matrix(v, ncol = d[3])
  trend <- seriesSlope(m, times)
  mean <- array(rowMeans(m, na.rm = TRUE), d[1:2])
  mean[is.nan(mean)] <- NA_real_
  geometry <- grid[c("kind", "res", "crs", "metresPerUnit", "y")]
  step <- cellSides(geometry, d[2])
  gx <- as.vector(weightedDifference(mean, step$x))
  gy <- as.vector(t(weightedDifference(t(mean), rep(step$y, d[1]))))
  east <- if (grid$eastward) gx else -gx
  north <- if (grid$northDown) -gy else gy
  gradient <- sqrt(east^2 + north^2)
  velocity <- abs(trend) / gradient
  # Down the gradient when warming, up it when cooling.
  u <- -trend * east / gradient^2
  w <- -trend * north / gradient^2
  bearing <- bearingOf(u, w)
  bearing[!is.finite(velocity) | trend == 0] <- NA_real_
  layers <- list(u = u, v = w, velocity = velocity, bearing = bearing, trend = trend,
                 gradient = gradient)
  setLayerUnits(storeLayers(output, grid, layers), units)
}

# The layers' times in decimal years, each kind of stamp in its own
# calendar (see timeScale()): given (years, dates, times or PCICt values),
# or from the stamps.
layerYears <- function(times, grid) {
  if (!is.null(times)) {
    years <- givenYears(times)
    if (is.null(years) || length(times) != grid$nt || any(!is.finite(years))) {
      argError("`times` must be ", grid$nt, " numbers (years, one per layer), dates or times, ",
               "not ", describe(times))
    }
    if (length(unique(years)) < 2L) argError("`times` must hold at least two different times")
    return(years)
  }
  scale <- timeScale(grid)
  if (is.null(scale)) {
    argError("`times` must be given: the layers of `x` have no time stamps")
  }
  refuseMonthsOfYear(scale, "`times`", "x", "the order of the layers in time")
  scale$years
}

# The least-squares slope of each row of m over `times`, with the missing
# values of each row left out.
seriesSlope <- function(m, times) {
  t <- times - mean(times)
  have <- !is.na(m)
  z <- m
  z[!have] <- 0
  n <- rowSums(have)
  st <- have %*% t
  stt <- have %*% t^2
  sz <- rowSums(z)
  stz <- z %*% t
  slope <- as.vector((n * stz - st * sz) / (n * stt - st^2))
  slope[n < 2L | !is.finite(slope)] <- NA_real_
  slope
}

# Cell sides along x (one per row) and y, in the units of distances.
cellSides <- function(geometry, ny) {
  unit <- distanceScale(geometry)
  if (geometry$crs == "lonlat") {
    degree <- (earthRadius / 1000) * pi / 180
    return(list(x = geometry$res[1] * degree * cos(geometry$y * pi / 180),
                y = geometry$res[2] * degree))
  }
  list(x = rep(geometry$res[1] * unit, ny), y = geometry$res[2] * unit)
}

# The difference along the first axis of m, per unit of distance (`side`:
# the cell side of each column of m), weighted 1, 2, 1 over the columns
# j - 1, j, j + 1; see gradientVelocity().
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
