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
#' @section Global grids and the poles:
#' A longitude/latitude grid whose columns span 360 degrees (within half a
#' cell: the rule [lagAnalog()] uses) goes round the globe: its first and
#' last columns are neighbours across the seam, where the east-west
#' differences are central ones, and the weights 1, 2, 1 over the columns
#' wrap round too. The result is then the same, its columns rolled,
#' whichever column the grid starts at (0 or -180 degrees, say).
#' No difference is taken over a pole: the first and last rows, at a pole
#' or not, take the north-south difference one-sided, from the row next to
#' them. A row centred on a pole (latitude 90 or -90, as on grids whose
#' points include the poles) has no width east-west: its own east-west
#' differences are left out of the weights, so that its cells take the
#' east-west gradient of the row next to them, and the cells of that row
#' take it from their own row and the one beyond.
#'
#' @section Tiles and memory:
#' The grid is read a tile at a time, each tile with a halo of one cell
#' (from across the seam on a grid round the globe), and each cell's trend
#' and mean are summed a layer at a time: a run holds one tile's window of
#' every layer as doubles, and a few vectors of its cells. The result
#' does not depend on the tiles. Tiles run as futures on the plan you choose
#' with [future::plan()], and go into `filename` band by band, as for
#' [lagSearch()] (see its section Tiles and parallel runs); by default the
#' whole grid is one tile unless it is a file-backed raster too large to hold
#' comfortably. Nothing is drawn from R's random number generator.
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
#' @param tileSize Cells per tile along x and y (one number for both); by
#'   default the whole grid, or tiles cut to the memory this process may
#'   still use for a file-backed raster too large for it, as for
#'   [lagSearch()]. See Tiles and memory.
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
#'
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   # A global grid of 10-degree cells from -180 degrees, warming faster
#'   # towards the poles: tiles give the whole grid's result, across the
#'   # seam too.
#'   r <- terra::rast(nrows = 18, ncols = 36, nlyrs = 10, crs = "EPSG:4326")
#'   lat <- terra::yFromCell(r, seq_len(terra::ncell(r)))
#'   lon <- terra::xFromCell(r, seq_len(terra::ncell(r)))
#'   terra::values(r) <- sapply(0:9, function(k) {
#'     30 - abs(lat) / 3 + 2 * cos(lon * pi / 180) + 0.01 * k * (1 + abs(lat) / 30)
#'   })
#'   whole <- gradientVelocity(r, times = 2001:2010)
#'   tiled <- gradientVelocity(r, times = 2001:2010, tileSize = c(8, 5))
#'   print(all.equal(terra::values(whole), terra::values(tiled)))
#'   summary(terra::values(whole$velocity, mat = FALSE))
#' }
#' @export
gradientVelocity <- function(x, times = NULL, filename = NULL, overwrite = FALSE,
                             datatype = "FLT4S", tileSize = NULL) {
  grid <- gridOf(x)
  if (length(grid$extents) != 2L) {
    argError("`x` must have two grid axes (x and y) and the layers, not ", describe(x))
  }
  if (grid$nt == 0L) {
    argError("`x` has no layers: a gradient velocity needs a series of layers in time, ",
             "at least two")
  }
  times <- layerYears(times, grid)
  units <- gradientUnits(grid)
  layers <- length(gradientNames)
  # The result is built here while the tiles run, unless it goes to a file.
  size <- resolveTileSize(tileSize, grid, halo = 1L, held = if (is.null(filename)) {
    8 * prod(as.double(grid$extents)) * layers
  } else 0)
  output <- describeOutput(outputTarget(filename, overwrite, grid, datatype), units,
                           layerLongNames$gradient)
  checkResultFits(grid, layers, output)
  geometry <- grid[c("kind", "extents", "res", "crs", "metresPerUnit", "y", "northDown", "eastward")]
  tiles <- planTiles(grid$extents, size)
  context <- list(extents = grid$extents, halo = 1L, wrap = roundTheGlobe(geometry), times = times,
                  geometry = geometry,
                  windowBytes = 8 * grid$nt * max((tiles$c1 - tiles$c0 + 3) * (tiles$r1 - tiles$r0 + 3)),
                  reader = if (!is.null(grid$source)) readerFor(grid$source))
  if (nrow(tiles) == 1L) {
    whole <- withTileMemory(tiles[1, ], context, {
      gradientTile(tiles[1, ], readTileWindow(tiles[1, ], context, grid$readWindow), context)
    })
    return(setLayerUnits(storeLayers(output, grid, whole), units))
  }
  target <- tileSink(output, grid, tiles, context, gradientNames, gradientPieceLayers)
  context <- target$context
  sink <- target$sink
  on.exit(sink$abandon())
  # Nothing here is drawn at random: the one draw that seeds the tiles'
  # streams is put back.
  keepingStream(mapTiles(tiles, context, gradientTile, function(tiles, parts) sink$collect(tiles, parts),
                         readInMain = if (is.null(grid$source)) grid$readWindow))
  out <- if (is.null(output)) buildingResult(grid, layers, grid$build(sink$finish())) else sink$finish()
  setLayerUnits(out, units)
}

# The layers of the cells `at` of a tile's part, one after another, for its
# piece of the file (see storePiece()).
gradientPieceLayers <- function(tile, part, at, context) {
  as.double(unlist(partLayers(tile, part, at)[context$piece$names], use.names = FALSE))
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
