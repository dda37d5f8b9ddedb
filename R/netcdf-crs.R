# The grid mapping of a CF NetCDF file: the CF name and parameters of the
# projections CF names that grids are commonly in, read from the PROJ
# form of the CRS (as GDAL writes them), and the geotransform by which GDAL
# places a grid of one row or one column, whose coordinates alone do not
# give its cell size.

# The CF attributes of the grid mapping of the CRS `wkt` (projected, its
# coordinates in units of `metresPerUnit` metres), NULL for a projection
# outside those below: its file keeps the WKT alone.
cfGridMapping <- function(wkt, metresPerUnit) {
  proj <- tryCatch(terra::crs(wkt, proj = TRUE), error = function(e) "")
  p <- projParameters(proj)
  if (is.null(p$proj)) return(NULL)
  num <- function(key, default = 0) if (is.null(p[[key]])) default else as.numeric(p[[key]])
  if (p$proj == "utm") {
    zone <- num("zone", NA)
    if (is.na(zone)) return(NULL)
    p[c("proj", "lon_0", "lat_0", "k", "x_0", "y_0")] <-
      list("tmerc", -183 + 6 * zone, 0, 0.9996, 5e5, if (!is.null(p$south)) 1e7 else 0)
  }
  # PROJ's false easting and northing are in metres, CF's in the
  # coordinates' unit.
  unit <- if (is.finite(metresPerUnit) && metresPerUnit > 0) metresPerUnit else 1
  false <- list(false_easting = num("x_0") / unit, false_northing = num("y_0") / unit)
  parallels <- function() {
    lats <- c(num("lat_1", NA), num("lat_2", NA))
    lats[!is.na(lats)]
  }
  scale <- if (!is.null(p$k)) num("k") else num("k_0", 1)
  mapping <- switch(p$proj,
    tmerc = list(grid_mapping_name = "transverse_mercator", longitude_of_central_meridian = num("lon_0"),
                 latitude_of_projection_origin = num("lat_0"),
                 scale_factor_at_central_meridian = scale),
    lcc = if (length(parallels()) && scale == 1) {
      list(grid_mapping_name = "lambert_conformal_conic", standard_parallel = parallels(),
           longitude_of_central_meridian = num("lon_0"), latitude_of_projection_origin = num("lat_0"))
    },
    aea = if (length(parallels())) {
      list(grid_mapping_name = "albers_conical_equal_area", standard_parallel = parallels(),
           longitude_of_central_meridian = num("lon_0"), latitude_of_projection_origin = num("lat_0"))
    },
    laea = list(grid_mapping_name = "lambert_azimuthal_equal_area",
                longitude_of_projection_origin = num("lon_0"),
                latitude_of_projection_origin = num("lat_0")),
    # Polar aspect only: the oblique stereographic is another CF mapping.
    stere = if (abs(num("lat_0")) == 90) {
      c(list(grid_mapping_name = "polar_stereographic", latitude_of_projection_origin = num("lat_0"),
             straight_vertical_longitude_from_pole = num("lon_0")),
        if (!is.null(p$lat_ts)) list(standard_parallel = num("lat_ts"))
        else list(scale_factor_at_projection_origin = scale))
    },
    NULL)
  if (is.null(mapping)) return(NULL)
  c(mapping, false, wktEllipsoid(wkt))
}

# The parameters of a PROJ string ("+proj=utm +zone=33 +south") as a named
# list of strings ("" for a flag).
projParameters <- function(proj) {
  words <- strsplit(trimws(proj), "\\s+")[[1]]
  words <- sub("^\\+", "", words[startsWith(words, "+")])
  keys <- sub("=.*$", "", words)
  values <- ifelse(grepl("=", words), sub("^[^=]*=", "", words), "")
  stats::setNames(as.list(values), keys)
}

# The ellipsoid and prime meridian of a WKT (WKT1 SPHEROID or WKT2
# ELLIPSOID), in CF's terms: a sphere by its radius.
wktEllipsoid <- function(wkt) {
  number <- "([-+0-9.eE]+)"
  hit <- regmatches(wkt, regexec(paste0("(?:ELLIPSOID|SPHEROID)\\[\"[^\"]*\",\\s*", number, ",\\s*",
                                        number), wkt))[[1]]
  if (length(hit) != 3L) return(list())
  a <- as.numeric(hit[2])
  rf <- as.numeric(hit[3])
  meridian <- regmatches(wkt, regexec(paste0("PRIMEM\\[\"[^\"]*\",\\s*", number), wkt))[[1]]
  c(list(longitude_of_prime_meridian = if (length(meridian) == 2L) as.numeric(meridian[2]) else 0),
    if (rf == 0) list(earth_radius = a) else list(semi_major_axis = a, inverse_flattening = rf))
}

# GDAL's geotransform of a north-up grid of cell centres x, y (ascending
# or not) with cells of res: "west xres 0 north 0 -yres".
geoTransformText <- function(x, y, res) {
  values <- c(min(x) - res[1] / 2, res[1], 0, max(y) + res[2] / 2, 0, -res[2])
  paste(formatC(values, digits = 17, format = "g"), collapse = " ")
}

# GDAL warns that it does not support NetCDF grids of one row or column,
# which it places all the same by the geotransform they carry.
quietOnePixel <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("1-pixel width/height files not supported", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  })
}
