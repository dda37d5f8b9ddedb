# Distances, bearings and speeds along the ground: on the mean Earth sphere
# for longitude/latitude grids, in the CRS's unit (metres where known)
# elsewhere.

# The mean Earth radius (IUGG), metres.
earthRadius <- 6371008.8

# Degrees clockwise from north, in [0, 360), of angles from atan2() in
# degrees, (-180, 180]: the negative ones are taken round once, as %% 360
# would, without its division at every cell (a tiny one that rounds to 360
# is 0, where %% 360 may give 360).
wrapDegrees <- function(a) {
  turn <- which(a < 0)
  a[turn] <- a[turn] + 360
  a[turn[a[turn] == 360]] <- 0
  a
}

# Whether distances on a grid go in metres by a known factor: a projected
# CRS whose unit is known.
inMetres <- function(grid) {
  grid$crs == "projected" && is.finite(grid$metresPerUnit) && grid$metresPerUnit > 0
}

# The bearing of moves `east` and `north` (any one unit), in degrees
# clockwise from north.
bearingOf <- function(east, north) wrapDegrees(atan2(east, north) * 180 / pi)

# Distance and bearing of each cell's displacement. Off longitude/latitude
# grids they depend on the lag only, so they are computed once per lag.
distanceAndBearing <- function(grid, disp, row, steps) {
  D <- length(disp)
  if (D != 2L) {
    return(list(distance = sqrt(rowSums(steps^2))[row]))
  }
  if (grid$crs == "lonlat") {
    dx <- disp[[1]]
    dy <- disp[[2]]
    x0 <- rep(grid$x, times = length(grid$y))
    y0 <- rep(grid$y, each = length(grid$x))
    gc <- greatCircle(x0, y0, x0 + dx, y0 + dy)
    gc$bearing[!is.na(dx) & dx == 0 & dy == 0] <- NA_real_
    return(gc)
  }
  dx <- steps[, 1] * grid$res[1]
  dy <- steps[, 2] * grid$res[2]
  distance <- sqrt(dx^2 + dy^2)
  if (inMetres(grid)) {
    distance <- distance * grid$metresPerUnit
  }
  bearing <- bearingOf(dx, dy)
  bearing[dx == 0 & dy == 0] <- NA_real_
  list(distance = distance[row], bearing = bearing[row])
}

# Great-circle distance (metres, on the mean Earth sphere) and initial bearing
# (degrees clockwise from north) from (lon0, lat0) to (lon1, lat1).
greatCircle <- function(lon0, lat0, lon1, lat1) {
  rad <- pi / 180
  p0 <- lat0 * rad
  p1 <- lat1 * rad
  dl <- (lon1 - lon0) * rad
  h <- sin((p1 - p0) / 2)^2 + cos(p0) * cos(p1) * sin(dl / 2)^2
  distance <- 2 * earthRadius * asin(pmin(1, sqrt(h)))
  bearing <- wrapDegrees(atan2(sin(dl) * cos(p1), cos(p0) * sin(p1) - sin(p0) * cos(p1) * cos(dl)) / rad)
  list(distance = distance, bearing = bearing)
}

# Speed along the ground (metres per time unit where the CRS is known) and
# bearing of the motion (u, v) in map units per time unit.
groundVelocity <- function(grid, u, v) {
  east <- u
  north <- v
  if (grid$crs == "lonlat") {
    lat <- rep(grid$y, each = length(grid$x)) * pi / 180
    east <- u * pi / 180 * earthRadius * cos(lat)
    north <- v * pi / 180 * earthRadius
  } else if (inMetres(grid)) {
    east <- u * grid$metresPerUnit
    north <- v * grid$metresPerUnit
  }
  bearing <- bearingOf(east, north)
  bearing[which(u == 0 & v == 0)] <- NA_real_
  list(speed = sqrt(east^2 + north^2), bearing = bearing)
}

