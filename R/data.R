#' Hourly precipitation of a hurricane's landfall
#'
#' NCEP Stage IV hourly precipitation analysis (radar and gauges) over the
#' coast of the Carolinas as Hurricane Florence came ashore, 13 to 14
#' September 2018: 23 hours on a grid of 87 x 118 cells of about 4 km.
#'
#' @format A list:
#' \describe{
#'   \item{precip}{Precipitation in mm (kg m^-2) per hour, an array
#'     `[x, y, hour]` of 87 x 118 x 23; `x` runs west to east and `y` south
#'     to north, so [graphics::image()] draws it with north up.}
#'   \item{lon, lat}{Longitude and latitude of each cell centre (87 x 118
#'     matrices; the grid is not aligned with them).}
#'   \item{time}{End of each hour, `POSIXct` in UTC.}
#' }
#' @source The file `nc/test_stageiv_xyt.nc` shipped with the R package stars,
#'   a subset of the United States Stage IV Quantitative Precipitation Archive
#'   (NCEP, aggregated by the USGS Center for Integrated Data Analytics;
#'   "Freely available"). `data-raw/make-data.R` in the package's source
#'   repository records how it was made.
#' @examples
#' data(hurricaneRain)
#' image(hurricaneRain$precip[, , 12], main = format(hurricaneRain$time[12]))
"hurricaneRain"

#' Monthly temperature of 1999
#'
#' Monthly mean near-surface air temperature of 1999 from gridded station
#' observations, on a grid of 1/8 degree over the south-eastern United
#' States, with the ocean cells missing.
#'
#' @format A list:
#' \describe{
#'   \item{tas}{Temperature in degrees Celsius, an array `[lon, lat, month]`
#'     of 81 x 33 x 12; `NA` over the sea.}
#'   \item{lon, lat}{Cell centres, ascending (west to east, south to north).}
#'   \item{month}{Last day of each month, `Date`.}
#' }
#' @source The file `nc/bcsd_obs_1999.nc` shipped with the R package stars
#'   (gridded observed data of the Bias Corrected Spatially Downscaled
#'   climate projections project). `data-raw/make-data.R` in the package's
#'   source repository records how it was made.
#' @examples
#' data(monthlyTemperature)
#' with(monthlyTemperature, image(lon, lat, tas[, , 7], main = "July 1999"))
"monthlyTemperature"
