# Makes the two data sets in data/ from NetCDF files that Debian's
# r-cran-stars package ships (in its nc/ folder), read with ncdf4:
#
#   test_stageiv_xyt.nc  NCEP Stage IV hourly precipitation analysis, a
#                        subset of 87 x 118 cells (about 4 km) over 23 hours;
#                        aggregated by the USGS Center for Integrated Data
#                        Analytics, "Freely available".
#   bcsd_obs_1999.nc     Monthly mean temperature of 1999 on a 1/8 degree
#                        grid of 81 x 33 cells (gridded observations of the
#                        BCSD downscaling project), ocean cells missing.
#
# Run from the repository root:  Rscript data-raw/make-data.R
# (needs r-cran-stars and r-cran-ncdf4: bash tools/setup.sh r-cran-stars r-cran-ncdf4)
library(ncdf4)

ncFile <- function(name) {
  path <- system.file("nc", name, package = "stars")
  if (!nzchar(path)) stop("the stars package with its nc/ files is needed")
  path
}

# Stage IV: precipitation[x, y, time]. y runs from south to north.
nc <- nc_open(ncFile("test_stageiv_xyt.nc"))
precip <- ncvar_get(nc, "Total_precipitation_surface_1_Hour_Accumulation", collapse_degen = FALSE)
lon <- ncvar_get(nc, "lon")
lat <- ncvar_get(nc, "lat")
hours <- ncvar_get(nc, "time")
nc_close(nc)
stopifnot(identical(dim(precip), c(87L, 118L, 23L)), lat[1, 1] < lat[1, 118])
hurricaneRain <- list(
  precip = array(round(as.vector(precip), 2), dim(precip)),
  lon = round(lon, 4),
  lat = round(lat, 4),
  time = as.POSIXct("2001-12-31 23:00:00", tz = "UTC") + 3600 * as.vector(hours)
)

# BCSD: tas[longitude, latitude, month], latitude ascending.
nc <- nc_open(ncFile("bcsd_obs_1999.nc"))
tas <- ncvar_get(nc, "tas", collapse_degen = FALSE)
lonT <- ncvar_get(nc, "longitude")
latT <- ncvar_get(nc, "latitude")
days <- ncvar_get(nc, "time")
nc_close(nc)
if (is.unsorted(latT)) {
  tas <- tas[, rev(seq_along(latT)), , drop = FALSE]
  latT <- rev(latT)
}
monthlyTemperature <- list(
  tas = array(round(as.vector(tas), 3), dim(tas)),
  lon = as.vector(lonT),
  lat = as.vector(latT),
  month = as.Date("1950-01-01") + as.vector(days)
)

save(hurricaneRain, file = "data/hurricaneRain.rda", compress = "xz")
save(monthlyTemperature, file = "data/monthlyTemperature.rda", compress = "xz")
