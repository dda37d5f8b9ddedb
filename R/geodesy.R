# Distances, bearings and speeds along the ground: on the mean Earth sphere
# for longitude/latitude grids, in the CRS's unit (metres where known)
# elsewhere.

# Distance and bearing of each cell's displacement. Off longitude/latitude
# grids they depend on the lag only, so they are computed once per lag.
groundDistance <- function(grid, disp, row, steps) {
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
  if (grid$crs == "projected" && is.finite(grid$metresPerUnit) && grid$metresPerUnit > 0) {
    distance <- distance * grid$metresPerUnit
  }
  bearing <- (atan2(dx, dy) * 180 / pi) %% 360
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
  distance <- 2 * 6371008.8 * asin(pmin(1, sqrt(h)))
  bearing <- (atan2(sin(dl) * cos(p1), cos(p0) * sin(p1) - sin(p0) * cos(p1) * cos(dl)) / rad) %% 360
  list(distance = distance, bearing = bearing)
}

# Speed along the ground (metres per time unit where the CRS is known) and
# bearing of the motion (u, v) in map units per time unit.
groundVelocity <- function(grid, u, v) {
  east <- u
  north <- v
  if (grid$crs == "lonlat") {
    lat <- rep(grid$y, each = length(grid$x)) * pi / 180
    east <- u * pi / 180 * 6371008.8 * cos(lat)
    north <- v * pi / 180 * 6371008.8
  } else if (grid$crs == "projected" && is.finite(grid$metresPerUnit) && grid$metresPerUnit > 0) {
    east <- u * grid$metresPerUnit
    north <- v * grid$metresPerUnit
  }
  # atan2() gives (-180, 180]: the negative ones are taken round once, as
  # %% 360 would (a tiny one that rounds to 360 is 0), without its
  # division at every cell.
  bearing <- atan2(east, north) * 180 / pi
  turn <- which(bearing < 0)
  bearing[turn] <- bearing[turn] + 360
  bearing[turn[bearing[turn] == 360]] <- 0
  bearing[which(u == 0 & v == 0)] <- NA_real_
  list(speed = sqrt(east^2 + north^2), bearing = bearing)
}

earthKm <- 6371.0088
