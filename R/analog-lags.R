# The lags of an analogue search within a distance, and its layers' units.

analogUnits <- function(grid) {
  unit <- distanceUnit(grid)
  c(dx = mapUnit(grid), dy = mapUnit(grid), distance = unit, bearing = "degrees",
    velocity = paste0(unit, "/year"), climate = "", analog = "")
}

# Every lag, in whole cells east and north, that lies within maxDistance of
# some row's cells. On longitude/latitude grids each row takes the columns
# its own cells' width needs (lagBounds()), and on a grid round the globe
# a lag east or west stands for the column it reaches round the globe, so
# no two lags of a row reach the same cell.
analogLags <- function(geometry, maxDistance) {
  if (geometry$crs == "lonlat") {
    bounds <- lagBounds(geometry, maxDistance)
    dy <- attr(bounds, "dy")
    widest <- apply(bounds, 2L, max)
    span <- eastWestSpan(geometry)
    lags <- do.call(rbind, lapply(which(widest >= 0), function(j) {
      dx <- span[1]:span[2]
      cbind(dx = dx[abs(dx) <= widest[j]], dy = dy[j])
    }))
    # The distances of a few rows at a time, so that a fine grid's table of
    # rows by lags is never whole.
    near <- rep(Inf, nrow(lags))
    ny <- geometry$extents[2]
    for (r0 in seq(1L, ny, by = 16L)) {
      d <- lagDistances(geometry, r0:min(ny, r0 + 15L), lags)
      near <- pmin(near, columnMinima(d))
    }
  } else {
    ext <- geometry$extents
    reach <- pmin(ceiling(maxDistance / (geometry$res * distanceScale(geometry))) + 1, ext - 1)
    lags <- as.matrix(expand.grid(dx = -reach[1]:reach[1], dy = -reach[2]:reach[2]))
    near <- lagDistances(geometry, 1L, lags)[1, ]
  }
  lags <- lags[near <= maxDistance, , drop = FALSE]
  rownames(lags) <- NULL
  lags
}

# Whether a longitude/latitude grid goes round the globe east-west, its
# first and last columns neighbours across the antimeridian.
roundTheGlobe <- function(geometry) {
  geometry$crs == "lonlat" &&
    abs(geometry$extents[1] * geometry$res[1] - 360) <= geometry$res[1] / 2
}

# The lags east that reach distinct columns: all of them round the globe
# (the column half-way round once), else as far as the grid is wide.
eastWestSpan <- function(geometry) {
  nx <- geometry$extents[1]
  if (roundTheGlobe(geometry)) c(-((nx - 1L) %/% 2L), nx %/% 2L) else c(1L - nx, nx - 1L)
}

# For each row of a longitude/latitude grid (matrix rows) and each lag
# north dy (columns, attr "dy"): the most cells east or west a cell within
# maxDistance of the row's cells may lie on the row dy north, at least one
# more than the great circle allows, so that rounding cannot lose one; -1
# where that row has no such cell or is beyond the grid. A cell near a
# pole takes a whole parallel: over the pole, cells on the far side are
# near.
lagBounds <- function(geometry, maxDistance) {
  rad <- pi / 180
  res <- geometry$res
  ny <- geometry$extents[2]
  north <- res[2] * rad * earthRadius / 1000
  reachY <- min(ceiling(maxDistance / north) + 1, ny - 1)
  dy <- -reachY:reachY
  lat0 <- geometry$y
  lat1 <- outer(lat0, dy * res[2], `+`)
  onGrid <- lat1 >= min(lat0) - res[2] / 4 & lat1 <= max(lat0) + res[2] / 4
  # Haversine: a cell dl east on that row is within maxDistance where
  # sin(dl / 2)^2 <= (sin(maxDistance / 2R)^2 - sin(dlat / 2)^2) / (cos lat0 cos lat1).
  limit <- sin(min(maxDistance / (2 * earthRadius / 1000), pi / 2))^2
  across <- cos(lat0 * rad) * cos(pmax(-90, pmin(90, lat1)) * rad)
  ratio <- (limit - sin((lat1 - lat0) * rad / 2)^2) / across
  span <- eastWestSpan(geometry)
  widest <- max(abs(span))
  arc <- 2 * asin(sqrt(pmin(1, pmax(0, ratio)))) / rad
  cells <- floor(arc / res[1]) + 1
  # Beyond 180 degrees (on a grid wider than that which does not wrap) the
  # great circle shortens again: cells 360 - arc degrees away are near too.
  m <- ifelse(across <= 0 | ratio >= 1 | (360 - arc) / res[1] <= widest + 1, widest,
              pmin(widest, cells))
  m[ratio < 0 & across > 0] <- -1
  m[!onGrid] <- -1
  m <- matrix(as.integer(m), length(lat0))
  attr(m, "dy") <- dy
  m
}

# The least value of each column of a matrix.
columnMinima <- function(d) {
  if (nrow(d) == 1L) return(d[1, ])
  do.call(pmin, lapply(seq_len(nrow(d)), function(i) d[i, ]))
}

# The tile rows of a longitude/latitude grid in bands that reach about
# as many columns each (within a half, or a column), at most `longest`
# rows: for each band its first and last tile row.
rowBands <- function(reach, longest) {
  starts <- 1L
  low <- high <- reach[1]
  for (i in seq_along(reach)[-1L]) {
    low <- min(low, reach[i])
    high <- max(high, reach[i])
    if (high > 1.5 * low + 1 || i - starts[length(starts)] >= longest) {
      starts <- c(starts, i)
      low <- high <- reach[i]
    }
  }
  cbind(first = starts, last = c(starts[-1L] - 1L, length(reach)))
}

# The lags (rows of the table `lags`, east and north) within maxDistance
# of some cell of grid rows `rows`, with their distances from each of those
# rows (a matrix [row, lag]).
bandLags <- function(geometry, rows, lags, bounds, maxDistance) {
  if (geometry$crs != "lonlat") {
    dist <- lagDistances(geometry, 1L, lags)
    use <- which(dist[1, ] <= maxDistance)
    return(list(use = use, dist = dist[, use, drop = FALSE]))
  }
  widest <- apply(bounds[rows, , drop = FALSE], 2L, max)[match(lags[, 2], attr(bounds, "dy"))]
  use <- which(abs(lags[, 1]) <= widest)
  dist <- lagDistances(geometry, rows, lags[use, , drop = FALSE])
  keep <- which(columnMinima(dist) <= maxDistance)
  list(use = use[keep], dist = dist[, keep, drop = FALSE])
}

# The halo of each tile (hx and hy, added to `tiles`): as many columns as
# its rows' cells reach, all of them on a grid round the globe where that
# is the whole width.
tileHalos <- function(tiles, geometry, lags, bounds) {
  tiles$hy <- as.integer(max(0, abs(lags[, 2])))
  if (is.null(bounds)) {
    tiles$hx <- as.integer(max(0, abs(lags[, 1])))
    return(tiles)
  }
  rowReach <- apply(bounds, 1L, max)
  tiles$hx <- vapply(seq_len(nrow(tiles)), function(k) {
    as.integer(max(0L, rowReach[tiles$r0[k]:tiles$r1[k]]))
  }, 1L)
  tiles
}

# The distance of each lag (east, north, in cells) from the cells of each
# of `rows`: a matrix [row, lag], with one row for all where the distance
# does not depend on the row.
lagDistances <- function(geometry, rows, lags) {
  dx <- lags[, 1] * geometry$res[1]
  dy <- lags[, 2] * geometry$res[2]
  if (geometry$crs != "lonlat") {
    return(matrix(sqrt(dx^2 + dy^2) * distanceScale(geometry), 1L))
  }
  lat0 <- geometry$y[rows]
  lat1 <- pmax(-90, pmin(90, outer(lat0, dy, `+`)))
  gc <- greatCircle(0, matrix(lat0, length(rows), nrow(lags)), rep(dx, each = length(rows)), lat1)
  matrix(gc$distance / 1000, length(rows))
}

# Rings a cell wide: the north-south spacing of cells on longitude/latitude
# grids, the smaller cell side elsewhere.
shellWidth <- function(geometry) {
  if (geometry$crs == "lonlat") return(geometry$res[2] * (earthRadius / 1000) * pi / 180)
  min(geometry$res) * distanceScale(geometry)
}
