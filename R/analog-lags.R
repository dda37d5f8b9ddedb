# The lags of an analogue search within a distance, and its layers' units.

analogUnits <- function(grid) {
  unit <- distanceUnit(grid)
  c(dx = mapUnit(grid), dy = mapUnit(grid), distance = unit, bearing = "degrees",
    velocity = paste0(unit, "/year"), climate = "", analog = "")
}

# Every lag, in whole cells east and north, that lies within maxDistance of
# some row's cells.
analogLags <- function(geometry, maxDistance) {
  res <- geometry$res
  ext <- geometry$extents
  unit <- distanceScale(geometry)
  if (geometry$crs == "lonlat") {
    north <- res[2] * (earthRadius / 1000) * pi / 180
    lowest <- cos(max(abs(geometry$y)) * pi / 180)
    reach <- c(if (lowest > 0) ceiling(maxDistance / (north / res[2] * res[1] * lowest)) + 1 else Inf,
               ceiling(maxDistance / north) + 1)
  } else {
    reach <- ceiling(maxDistance / (res * unit)) + 1
  }
  reach <- pmin(reach, ext - 1)
  lags <- as.matrix(expand.grid(dx = -reach[1]:reach[1], dy = -reach[2]:reach[2]))
  near <- rep(Inf, nrow(lags))
  rows <- if (geometry$crs == "lonlat") seq_len(ext[2]) else 1L
  for (r in rows) near <- pmin(near, lagDistances(geometry, r, lags)[1, ])
  lags <- lags[near <= maxDistance, , drop = FALSE]
  rownames(lags) <- NULL
  lags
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
