# Units of the layers of a result, kept with the result so that plots and
# users can tell metres per second from cells per frame. A SpatRaster keeps
# them as terra's layer units; a stars object or an array as an attribute
# "units", a character vector named by layer.

# The unit of the grid's map coordinates: a UDUNITS name for the linear
# units CRSs use, "map units" for another.
mapUnit <- function(grid) {
  if (grid$kind == "array") return("cells")
  if (grid$crs == "lonlat") return("degrees")
  unit <- if (grid$crs == "projected") lengthUnitName(grid$metresPerUnit) else ""
  if (nzchar(unit)) unit else "map units"
}

# The UDUNITS name of a linear unit of `metres` metres, "" for one not below.
lengthUnitName <- function(metres) {
  known <- c(m = 1, km = 1000, ft = 0.3048, US_survey_foot = 1200 / 3937)
  hit <- which(abs(known - metres) <= 1e-9 * known)
  if (length(hit)) names(known)[hit[1]] else ""
}

# The unit of distances along the ground (as distanceAndBearing() gives them).
groundUnit <- function(grid) {
  if (grid$crs == "lonlat") return("m")
  if (inMetres(grid)) return("m")
  mapUnit(grid)
}

# The unit of distances and maxDistance: km where the ground distance is
# known in metres.
distanceUnit <- function(grid) {
  unit <- groundUnit(grid)
  if (unit == "m") "km" else unit
}

# km per map unit on projected grids with a known unit, else 1.
distanceScale <- function(geometry) {
  if (inMetres(geometry)) {
    geometry$metresPerUnit / 1000
  } else {
    1
  }
}

# How many of `unit` (s, month, year) make a year.
yearsPer <- function(unit) switch(unit, s = 365.25 * 86400, month = 12, year = 1)

# The unit of `unit` per `by` (a UDUNITS unit each, where known): "K/year",
# "m s-1 year-1"; "1/year" for a series without a unit.
unitPer <- function(unit, by) {
  if (is.null(unit) || is.na(unit) || !nzchar(unit)) return(paste0("1/", by))
  # A product of powers ("m s-1") takes the divisor as one more.
  if (grepl(" ", unit) && !grepl("/", unit)) paste0(unit, " ", by, "-1") else paste0(unit, "/", by)
}

# The one unit every layer of a series shares ("" where they differ or have
# none).
commonUnit <- function(units) {
  units <- unique(as.character(units))
  if (length(units) == 1L && !is.na(units) && nzchar(trimws(units))) trimws(units) else ""
}

gradientUnits <- function(grid) {
  unit <- distanceUnit(grid)
  velocity <- paste0(unit, "/year")
  c(u = velocity, v = velocity, velocity = velocity, bearing = "degrees",
    trend = unitPer(grid$valueUnit, "year"), gradient = unitPer(grid$valueUnit, unit))
}

searchUnits <- function(grid, D = length(grid$extents)) {
  disp <- stats::setNames(rep(mapUnit(grid), D), if (D == 2L) c("dx", "dy") else paste0("d", seq_len(D)))
  c(index = "", disp, distance = if (D == 2L) groundUnit(grid) else "cells",
    bearing = if (D == 2L) "degrees", score = "")
}

# `per`: the unit of time of the velocities ("s", "year", "month" where the
# frames carry time stamps, else "frame").
motionUnits <- function(grid, per) {
  per <- paste0("/", per)
  c(u = paste0(mapUnit(grid), per), v = paste0(mapUnit(grid), per),
    speed = paste0(groundUnit(grid), per), bearing = "degrees", score = "")
}

# Sets the units of out's layers from `units`, named by variable: a layer
# named "u" or "u_3" takes the unit of "u".
setLayerUnits <- function(out, units) {
  names <- layerNamesOf(out)
  matched <- unitsOfLayers(names, units)
  if (inherits(out, "SpatRaster")) {
    terraUnits(out) <- matched
  } else {
    attr(out, "units") <- stats::setNames(matched, names)
  }
  out
}

unitsOfLayers <- function(names, units) {
  matched <- unname(units[sub("_[0-9]+$", "", names)])
  matched[is.na(matched)] <- ""
  matched
}

# The units of a result's layers, named by layer; NULL where none are known.
layerUnits <- function(x) {
  names <- layerNamesOf(x)
  units <- if (inherits(x, "SpatRaster")) terraUnits(x) else attr(x, "units", exact = TRUE)
  if (is.null(units) || length(units) != length(names)) return(NULL)
  stats::setNames(as.character(units), names)
}

layerNamesOf <- function(x) {
  if (inherits(x, "SpatRaster")) return(names(x))
  if (inherits(x, "stars")) return(names(layersAsAttributes(x, read = FALSE)))
  # Arrays name their layers along the one extent that has names.
  named <- Filter(Negate(is.null), dimnames(x))
  if (length(named)) named[[1L]] else character()
}
