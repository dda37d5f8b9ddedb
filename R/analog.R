#' Climate velocity: the nearest analogue of each cell's climate in another period
#'
#' For every cell, finds the nearest cell whose climate in the `future`
#' period lies within `tolerance` of the cell's climate in the `present`
#' period, and returns how far and in which direction it lies, and how fast
#' a climate would have to move to get there in the time between the
#' periods: the analogue velocity of climate change (Hamann et al. 2015,
#' Brito-Morales et al. 2018).
#'
#' A cell's climate is its series of layers: climate variables, months or
#' both. Both periods must have the same grid and the same number of
#' layers, matched by position.
#'
#' @section Direction:
#' * `direction = "forward"` (the default): from each cell's present
#'   climate to the nearest cell with that climate in the future, the way
#'   the climate of a place moves away from it (exposure).
#' * `direction = "backward"`: for each cell's future climate, the nearest
#'   cell that has it in the present: the source, the nearest place whose
#'   populations are adapted to the climate the cell will have (Hamann et
#'   al. 2015). The layers are those of the cell that receives, and `dx`,
#'   `dy` and `bearing` point from the source to it, the way organisms
#'   would travel. Everything else is as forward with the periods' roles
#'   exchanged: tiles, files, methods, ties and tolerances; for
#'   `match = "euclidean"` the layers are still standardised by the
#'   present period's moments. Cells whose future climate has a missing
#'   value have no result, and cells whose present climate has one are
#'   no source.
#'
#' @section Matching:
#' * `match = "layer"` (the default): an analogue has every layer within
#'   the tolerance of that layer, `abs(future - present) <= tolerance`, as
#'   VoCC's `dVoCC()` with `method = "Single"` asks. `tolerance` has one
#'   value for all layers or one per layer, in the layers' own units.
#' * `match = "euclidean"`: each layer is standardised by the mean and
#'   standard deviation of its present values over the grid (a layer
#'   without variation is left as it is), and an analogue lies within
#'   Euclidean distance `tolerance` (one number, in standard deviations) of
#'   the cell's present climate.
#'
#' @section Methods:
#' * `"nearest"`: the nearest analogue within `maxDistance`. Cells at the
#'   same distance are equally near: one of them is drawn with R's random
#'   number generator, so results repeat under [set.seed()]. The cell
#'   itself is its own analogue, at distance 0, when its climate stays
#'   within the tolerance.
#' * `"best"`: the most similar cell within `maxDistance`, whatever its
#'   distance: the smallest sum of squared differences of the layers (of the
#'   standardised layers for `match = "euclidean"`), as [lagSearch()] finds
#'   it, with exact ties drawn at random. With a `tolerance`, a best cell
#'   outside it is no analogue; of equally similar cells, only those within
#'   it take part in the draw.
#'
#' The search is done by the compiled squared-difference search: for
#' `"nearest"`, rings of lags around each block of cells, nearest first, on
#' the cells still without an analogue, each ring screened by the best score
#' in it and checked exactly where that score allows an analogue.
#'
#' @section Distances and units:
#' Distances are great-circle distances between cell centres on a sphere of
#' radius 6371.0088 km on longitude/latitude grids, Euclidean ones on
#' projected grids, in kilometres (map units where the CRS's unit is not
#' known, cells for arrays); `maxDistance` is in the same unit. On
#' longitude/latitude grids the nearest cells in kilometres are found row by
#' row, since a degree of longitude shortens towards the poles: each band of
#' rows is searched as many columns east and west as its own cells' width
#' needs. A longitude/latitude grid that spans 360 degrees east-west goes
#' round the globe: analogues are searched across the antimeridian, and a
#' cell near a pole reaches the cells beyond it, on the far side of the
#' globe. `dx` then takes the shorter way round (at most 180 degrees east
#' or west), so `x + dx` may lie beyond the antimeridian: the analogue's
#' longitude is `x + dx` taken round by 360 degrees. An analogue over the
#' pole has `dx` near 180 degrees. Rows near a pole reach round much of
#' their parallel, so they cost more: per cell, a global grid of 12 layers
#' with its polar caps (beyond 80 degrees) took 1.1 to 1.35 times what the
#' same grid without them took with `method = "nearest"`, and 1.25 to 1.45
#' times with `"best"` (2, 1 and 0.5 degree cells, `maxDistance = 300`;
#' `bench/analog-global.R` in the sources measures it).
#'
#' @section Cells without an analogue:
#' A cell none of whose cells within `maxDistance` is an analogue has
#' `analog = 0` and `NA` in `dx`, `dy`, `distance`, `bearing`, `velocity`
#' and `climate`. VoCC reports such cells at `maxDistance`; here they are
#' kept apart, because a distance written as `maxDistance` would be averaged
#' and mapped as if measured, while all that is known is that it is larger:
#' their velocity is more than `maxDistance / tdiff`. Cells whose present
#' climate has a missing value (sea, gaps) have no result (`NA` in every
#' layer, `analog` included); cells whose future climate has one are never
#' an analogue. Infinite values count as missing, also in the means and
#' standard deviations of `match = "euclidean"`.
#'
#' @section Correspondence to VoCC's dVoCC():
#' `present` and `future` take the place of `dVoCC()`'s data frame of
#' present and future columns, `tolerance` of `tol`, `maxDistance` of
#' `distfun`'s search radius (`geoDis`), `match = "layer"` of
#' `method = "Single"`, and `tdiff` (years) of `tdiff`. Distances are
#' great-circle (`distfun = "GreatCircle"`); least-cost distances are not
#' offered.
#'
#' @inheritSection lagSearch Tiles and parallel runs
#'
#' @param present,future The climate of the two periods: terra
#'   `SpatRaster`s, stars objects (x, y and one more dimension, the layers,
#'   or x and y alone for one layer) or arrays `[x, y, layer]` on the same
#'   grid with the same number of layers. Or give `present` alone with
#'   `periods`.
#' @param tolerance How far an analogue's climate may lie from the cell's:
#'   see Matching. Needed for `method = "nearest"`.
#' @param maxDistance The farthest an analogue may lie, in kilometres (map
#'   units where the CRS's unit is not known, cells for arrays).
#' @param tdiff The time between the periods, in years (or in the unit of
#'   time that velocities should be per). By default the difference of the
#'   mean time stamps of the two periods' layers, in years, where both have
#'   stamps, each period's in years of its own calendar (as for
#'   [gradientVelocity()]), so that an observed baseline stamped with dates
#'   and a model's future in a 360-day calendar, or in terra's years, are
#'   the years apart that their calendars say.
#'   Stamps that are months of the year (terra's time step
#'   `"months"`, 1 to 12 every year) carry no year, so the time between the
#'   periods is not known: `tdiff` must be given then (or the layers stamped
#'   with their years, for example
#'   `terra::time(x, tstep = "yearmonths") <- dates`).
#' @param method `"nearest"` or `"best"`, see Methods.
#' @param match `"layer"` or `"euclidean"`, see Matching.
#' @param periods With `present` alone: a list of two vectors of layer
#'   numbers (or, for a `SpatRaster`, names), the present period's layers
#'   and the future period's.
#' @param direction `"forward"` or `"backward"`, see Direction.
#' @param tileSize,filename,overwrite,datatype As in [lagSearch()]: tiles
#'   (each read with a halo of `maxDistance`), and a GeoTIFF or NetCDF file to write the
#'   result to.
#' @return An object of the kind of `present` with its grid and the layers
#'   `dx`, `dy` (the displacement to the analogue in the CRS's units, east
#'   and north positive; backward, from the source to the cell), `distance`
#'   (km), `bearing` (degrees clockwise from north, the initial great-circle
#'   bearing on longitude/latitude grids, taken at the source backward;
#'   `NA` at distance 0), `velocity` (`distance / tdiff`, km per year),
#'   `climate` (the Euclidean distance between the cell's present climate
#'   and its analogue's future climate, over the standardised layers for
#'   `match = "euclidean"`) and `analog` (1 where an analogue was found, 0
#'   where none lies within `maxDistance`).
#' @references
#' Hamann, A., Roberts, D. R., Barber, Q. E., Carroll, C. and Nielsen, S. E.
#' (2015). Velocity of climate change algorithms for guiding conservation and
#' management. Global Change Biology 21, 997-1004.
#'
#' Brito-Morales, I., García Molinos, J., Schoeman, D. S., Burrows, M. T.,
#' Poloczanska, E. S., Brown, C. J., Ferrier, S., Harwood, T. D., Klein, C.
#' J., McDonald-Madden, E., Moore, P. J., Pandolfi, J. M., Watson, J. E. M.,
#' Wenger, A. S. and Richardson, A. J. (2018). Climate velocity can inform
#' conservation in a warming world. Trends in Ecology and Evolution 33,
#' 441-457.
#' @seealso [gradientVelocity()] for the gradient-based velocity.
#' @examples
#' # Where April's temperature is found in May. The months are 1/12 year
#' # apart, so velocities (distance over time) are in km/year.
#' data(monthlyTemperature)
#' tas <- monthlyTemperature$tas
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   r <- terra::rast(aperm(tas, c(2, 1, 3))[33:1, , ],
#'                    extent = terra::ext(range(monthlyTemperature$lon) + c(-1, 1) / 16,
#'                                        range(monthlyTemperature$lat) + c(-1, 1) / 16),
#'                    crs = "EPSG:4326")
#'   set.seed(1)
#'   aprilToMay <- lagAnalog(r[[4]], r[[5]], tolerance = 0.25, maxDistance = 100, tdiff = 1 / 12)
#'   print(setNames(terra::units(aprilToMay), names(aprilToMay)))
#'   # Distances (km) and velocities (km/year) of the cells with an analogue:
#'   print(summary(terra::values(aprilToMay[[c("distance", "velocity")]])))
#'   # Share of land cells with no analogue within 100 km:
#'   mean(terra::values(aprilToMay$analog) == 0, na.rm = TRUE)
#' }
#'
#' # A field warming by 1 degree on a gradient of 0.5 degrees per cell
#' # northwards: every analogue lies 2 cells north.
#' present <- array(outer(1:20, 1:30, function(x, y) 20 - 0.5 * y), c(20, 30, 1))
#' moved <- lagAnalog(present, present + 1, tolerance = 0.1, maxDistance = 5, tdiff = 10)
#' table(moved[, , "dy"])
#' # Backward, each cell's future climate is found 2 cells south today:
#' # dy points from there to the cell, north, and the 2 southernmost rows
#' # have no source.
#' sources <- lagAnalog(present, present + 1, tolerance = 0.1, maxDistance = 5, tdiff = 10,
#'                      direction = "backward")
#' table(sources[, , "dy"], useNA = "ifany")
#' @export
lagAnalog <- function(present, future = NULL, tolerance = NULL, maxDistance, tdiff = NULL,
                      method = c("nearest", "best"), match = c("layer", "euclidean"),
                      periods = NULL, tileSize = NULL, filename = NULL, overwrite = FALSE,
                      datatype = "FLT4S", direction = c("forward", "backward")) {
  input <- analogInput(present, future, periods)
  grid <- input$grid
  method <- matchChoice(method, c("nearest", "best"), "method")
  match <- matchChoice(match, c("layer", "euclidean"), "match")
  direction <- matchChoice(direction, c("forward", "backward"), "direction")
  tolerance <- checkTolerance(tolerance, match, input$K, needed = method == "nearest")
  if (missing(maxDistance)) {
    argError("`maxDistance` must be given: the farthest an analogue may lie, in ",
             distanceUnit(grid))
  }
  if (!is.numeric(maxDistance) || length(maxDistance) != 1L || !is.finite(maxDistance) ||
      maxDistance <= 0) {
    argError("`maxDistance` must be a positive number (", distanceUnit(grid), "), not ",
             describe(maxDistance))
  }
  tdiff <- analogTimeDifference(tdiff, input)
  # A window holds both periods' layers.
  both <- grid
  both$nt <- 2L * input$K
  geometry <- grid[c("kind", "extents", "res", "crs", "metresPerUnit", "x", "y", "northDown",
                     "eastward")]
  lags <- analogLags(geometry, maxDistance)
  stored <- storedLags(lags, grid)
  # The widest halo any tile may need (rows near a pole reach furthest).
  halo <- as.integer(max(abs(stored)))
  # The result is built here while the tiles run, unless it goes to a file.
  size <- resolveTileSize(tileSize, both, halo = halo, held = if (is.null(filename)) {
    8 * prod(as.double(grid$extents)) * length(analogNames)
  } else 0)
  output <- describeOutput(outputTarget(filename, overwrite, grid, datatype), analogUnits(grid),
                           layerLongNames[[if (direction == "backward") "backward" else "analog"]])
  checkResultFits(grid, length(analogNames), output)
  bounds <- if (geometry$crs == "lonlat") lagBounds(geometry, maxDistance)
  tiles <- tileHalos(planTiles(grid$extents, size), geometry, stored, bounds)
  wrap <- roundTheGlobe(geometry)
  context <- list(
    extents = grid$extents, halo = max(tiles$hx, tiles$hy), wrap = wrap, K = input$K,
    lags = stored, bounds = bounds, geometry = geometry, method = method, match = match,
    tolerance = tolerance, maxDistance = maxDistance, width = shellWidth(geometry),
    backward = direction == "backward",
    standard = if (match == "euclidean") layerMoments(input),
    windowBytes = 16 * input$K * max((pmin(tiles$c1 - tiles$c0 + 1L + 2L * tiles$hx,
                                          if (wrap) grid$extents[1] else Inf)) *
                                     (tiles$r1 - tiles$r0 + 1L + 2L * tiles$hy)),
    windowOf = analogWindow, reader = input$reader)
  expand <- function(tile, part, at) {
    analogLayers(tileGeometry(geometry, tile), part, at, lags, tdiff, direction)
  }
  units <- analogUnits(grid)
  if (nrow(tiles) == 1L) {
    part <- withTileMemory(tiles[1, ], context, {
      window <- analogWindow(tiles[1, ], context, input$readWindow)
      analogTile(tiles[1, ], window, context)
    })
    layers <- expand(tiles[1, ], part, seq_along(part$lag))
    return(setLayerUnits(storeLayers(output, grid, layers), units))
  }
  target <- tileSink(output, grid, tiles, context, analogNames, analogPieceLayers,
                     list(lags = lags, tdiff = tdiff, direction = direction))
  context <- target$context
  sink <- target$sink
  on.exit(sink$abandon())
  collect <- function(tiles, parts) sink$collect(tiles, parts, expand)
  mapTiles(tiles, context, analogTile, collect,
           readInMain = if (is.null(input$reader)) input$readWindow)
  out <- if (is.null(output)) {
    buildingResult(grid, length(analogNames), grid$build(sink$finish()))
  } else sink$finish()
  setLayerUnits(out, units)
}

analogNames <- c("dx", "dy", "distance", "bearing", "velocity", "climate", "analog")

# The layers of the cells `at` of a tile's part, one after another, for its
# piece of the file (see storePiece()).
analogPieceLayers <- function(tile, part, at, context) {
  piece <- context$piece
  layers <- analogLayers(tileGeometry(context$geometry, tile), part, at, piece$lags, piece$tdiff,
                         piece$direction)
  as.double(unlist(layers[piece$names], use.names = FALSE))
}

# The layers of a tile's result at its cells `at`. A backward search finds
# the lag from each cell to its source: the layers describe the way back,
# from the source to the cell.
analogLayers <- function(geometry, part, at, lags, tdiff, direction = "forward") {
  found <- lagLayers(geometry, part$lag[at], lags, part$climate[at])
  if (direction == "backward") found <- fromSource(geometry, found)
  distance <- found$distance
  if (groundUnit(geometry) == "m") distance <- distance / 1000
  list(dx = found$dx, dy = found$dy, distance = distance, bearing = found$bearing,
       velocity = distance / tdiff, climate = found$score, analog = as.double(part$analog[at]))
}

# Turns the layers of lags from each cell into those of the way from the
# other end to the cell: the displacement reversed, and the bearing the one
# at the other end (on a sphere, not the reverse of the bearing at the cell).
fromSource <- function(geometry, found) {
  dx <- -found$dx
  dy <- -found$dy
  if (geometry$crs == "lonlat") {
    x0 <- rep(geometry$x, times = length(geometry$y))
    y0 <- rep(geometry$y, each = length(geometry$x))
    bearing <- greatCircle(x0 - dx, y0 - dy, x0, y0)$bearing
  } else {
    bearing <- bearingOf(dx, dy)
  }
  bearing[is.na(dx) | (dx == 0 & dy == 0)] <- NA_real_
  found$dx <- dx
  found$dy <- dy
  found$bearing <- bearing
  found
}
