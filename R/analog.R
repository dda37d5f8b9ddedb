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
#'   outside it is no analogue.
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
#' row, since a degree of longitude shortens towards the poles. Analogues
#' across the antimeridian are not searched.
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
#' an analogue.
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
#'   `SpatRaster`s, stars objects (x, y and one more dimension, the layers)
#'   or arrays `[x, y, layer]` on the same grid with the same number of
#'   layers. Or give `present` alone with `periods`.
#' @param tolerance How far an analogue's climate may lie from the cell's:
#'   see Matching. Needed for `method = "nearest"`.
#' @param maxDistance The farthest an analogue may lie, in kilometres (map
#'   units where the CRS's unit is not known, cells for arrays).
#' @param tdiff The time between the periods, in years (or in the unit of
#'   time that velocities should be per). By default the difference of the
#'   mean time stamps of the two periods' layers, in years, where they have
#'   stamps.
#' @param method `"nearest"` or `"best"`, see Methods.
#' @param match `"layer"` or `"euclidean"`, see Matching.
#' @param periods With `present` alone: a list of two vectors of layer
#'   numbers (or, for a `SpatRaster`, names), the present period's layers
#'   and the future period's.
#' @param tileSize,filename,overwrite,datatype As in [lagSearch()]: tiles
#'   (each read with a halo of `maxDistance`), and a GeoTIFF file to write the
#'   result to.
#' @return An object of the kind of `present` with its grid and the layers
#'   `dx`, `dy` (the displacement to the analogue in the CRS's units, east
#'   and north positive), `distance` (km), `bearing` (degrees clockwise from
#'   north, the initial great-circle bearing on longitude/latitude grids;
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
#' # Where April's temperature is found in May, in km per month.
#' data(monthlyTemperature)
#' tas <- monthlyTemperature$tas
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   r <- terra::rast(aperm(tas, c(2, 1, 3))[33:1, , ],
#'                    extent = terra::ext(range(monthlyTemperature$lon) + c(-1, 1) / 16,
#'                                        range(monthlyTemperature$lat) + c(-1, 1) / 16),
#'                    crs = "EPSG:4326")
#'   set.seed(1)
#'   march <- lagAnalog(r[[4]], r[[5]], tolerance = 0.25, maxDistance = 100, tdiff = 1)
#'   march
#'   # Share of cells with no analogue within 100 km:
#'   mean(terra::values(march$analog) == 0, na.rm = TRUE)
#' }
#'
#' # A field warming by 1 degree on a gradient of 0.5 degrees per cell
#' # northwards: every analogue lies 2 cells north.
#' present <- array(outer(1:20, 1:30, function(x, y) 20 - 0.5 * y), c(20, 30, 1))
#' moved <- lagAnalog(present, present + 1, tolerance = 0.1, maxDistance = 5, tdiff = 10)
#' table(moved[, , "dy"])
#' @export
lagAnalog <- function(present, future = NULL, tolerance = NULL, maxDistance, tdiff = NULL,
                      method = c("nearest", "best"), match = c("layer", "euclidean"),
                      periods = NULL, tileSize = NULL, filename = NULL, overwrite = FALSE,
                      datatype = "FLT4S") {
  input <- analogInput(present, future, periods)
  grid <- input$grid
  method <- matchChoice(method, c("nearest", "best"), "method")
  match <- matchChoice(match, c("layer", "euclidean"), "match")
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
  size <- checkTileSize(tileSize, both)
  output <- checkOutput(filename, overwrite, grid, datatype)
  geometry <- grid[c("kind", "extents", "res", "crs", "metresPerUnit", "x", "y", "northDown",
                     "eastward")]
  lags <- analogLags(geometry, maxDistance)
  stored <- storedLags(lags, grid)
  halo <- as.integer(max(abs(stored)))
  context <- list(
    extents = grid$extents, halo = halo, wrap = FALSE, K = input$K, lags = stored,
    geometry = geometry, method = method, match = match, tolerance = tolerance,
    maxDistance = maxDistance, width = shellWidth(geometry),
    standard = if (match == "euclidean") layerMoments(input),
    windowBytes = 16 * input$K * prod(pmin(size, grid$extents) + 2 * halo),
    reader = input$reader)
  expand <- function(tile, part, at) {
    analogLayers(tileGeometry(geometry, tile), part, at, lags, tdiff)
  }
  tiles <- planTiles(grid$extents, size)
  units <- analogUnits(grid)
  if (nrow(tiles) == 1L) {
    window <- tileWindow(tiles[1, ], grid$extents, halo, FALSE, input$readWindow)
    part <- analogTile(tiles[1, ], window, context)
    layers <- expand(tiles[1, ], part, seq_along(part$lag))
    return(setLayerUnits(storeLayers(output, grid, layers), units))
  }
  sink <- if (is.null(output)) memorySink(grid) else fileSink(output, grid, analogNames)
  on.exit(sink$abandon())
  collect <- function(tiles, parts) sink$collect(tiles, parts, expand)
  mapTiles(tiles, context, analogTile, collect,
           readInMain = if (is.null(input$reader)) input$readWindow)
  out <- if (is.null(output)) grid$build(sink$finish()) else sink$finish()
  setLayerUnits(out, units)
}

analogNames <- c("dx", "dy", "distance", "bearing", "velocity", "climate", "analog")

# The unit of distances and maxDistance: km where the ground distance is
# known in metres.
distanceUnit <- function(grid) {
  unit <- groundUnit(grid)
  if (unit == "m") "km" else unit
}

analogUnits <- function(grid) {
  unit <- distanceUnit(grid)
  c(dx = mapUnit(grid), dy = mapUnit(grid), distance = unit, bearing = "degrees",
    velocity = paste0(unit, "/year"), climate = "", analog = "")
}

# The two periods as one source of windows [x, y, 2K]: the present layers,
# then the future ones. `reader` reads windows in a worker (every layer
# from files the worker can reopen), else NULL and windows are read here.
analogInput <- function(present, future, periods) {
  if (is.null(future)) {
    if (is.null(periods)) {
      argError("`future` must be given (a raster or array of the future period), or `periods` ",
               "with the layers of each period in `present`")
    }
    grid <- gridOf(present, "present")
    layers <- checkPeriods(periods, grid, present)
    K <- length(layers) / 2L
    stamps <- if (!is.null(timeScale(grid))) {
      scale <- timeScale(grid)
      list(list(values = scale$values[layers[seq_len(K)]], unit = scale$unit),
           list(values = scale$values[layers[K + seq_len(K)]], unit = scale$unit))
    }
    return(list(
      grid = grid, K = K, stamps = stamps,
      readWindow = function(c0, c1, r0, r1) grid$readWindow(c0, c1, r0, r1)[, , layers, drop = FALSE],
      reader = if (!is.null(grid$source)) pairedReader(list(readerFor(grid$source)), list(layers))))
  }
  if (!is.null(periods)) argError("`periods` is for `present` alone: give it or `future`, not both")
  grid <- gridOf(present, "present")
  other <- gridOf(future, "future")
  checkSameGrid(grid, other)
  if (other$nt != grid$nt) {
    argError("`future` must have the layers of `present` (", grid$nt, "), not ", other$nt)
  }
  K <- grid$nt
  both <- list(grid, other)
  stamps <- if (!is.null(timeScale(grid)) && !is.null(timeScale(other))) {
    list(timeScale(grid), timeScale(other))
  }
  list(
    grid = grid, K = K, stamps = stamps,
    readWindow = function(c0, c1, r0, r1) {
      joinLayers(lapply(both, function(g) g$readWindow(c0, c1, r0, r1)))
    },
    reader = if (!is.null(grid$source) && !is.null(other$source)) {
      pairedReader(list(readerFor(grid$source), readerFor(other$source)),
                   list(seq_len(K), seq_len(K)))
    })
}

# Made here, away from the frames that hold the rasters, so that sending it
# to a worker sends the readers alone.
pairedReader <- function(readers, layers) {
  force(readers)
  force(layers)
  function(c0, c1, r0, r1) {
    joinLayers(lapply(seq_along(readers), function(k) {
      readers[[k]](c0, c1, r0, r1)[, , layers[[k]], drop = FALSE]
    }))
  }
}

joinLayers <- function(parts) {
  d <- dim(parts[[1]])
  array(unlist(parts, use.names = FALSE), c(d[1:2], sum(vapply(parts, function(p) dim(p)[3], 1))))
}

checkSameGrid <- function(grid, other) {
  same <- function(a, b) length(a) == length(b) && all(abs(a - b) <= 1e-9 * pmax(1, abs(a)))
  if (!identical(grid$extents, other$extents)) {
    argError("`future` must have the grid of `present` (", paste(grid$extents, collapse = " x "),
             " cells), not ", paste(other$extents, collapse = " x "))
  }
  if (!same(grid$x, other$x) || !same(grid$y, other$y) || grid$crs != other$crs ||
      !identical(grid$northDown, other$northDown) || !identical(grid$eastward, other$eastward)) {
    argError("`future` must have the grid of `present`: the same cells at the same ",
             "coordinates in the same coordinate reference system")
  }
}

# The layers of `present` that periods names, present then future.
checkPeriods <- function(periods, grid, x) {
  bad <- function() {
    argError("`periods` must be a list of two vectors of the same length, the layers of the ",
             "present and of the future period (numbers from 1 to ", grid$nt,
             if (grid$kind == "terra") " or names", "), not ", describe(periods))
  }
  if (!is.list(periods) || length(periods) != 2L) bad()
  names <- if (grid$kind == "terra") layerNamesOf(x)
  layers <- lapply(periods, function(p) {
    if (is.character(p) && !is.null(names)) p <- match(p, names)
    if (!is.numeric(p) || !length(p) || anyNA(p) || any(p != round(p)) || any(p < 1 | p > grid$nt)) bad()
    as.integer(p)
  })
  if (length(layers[[1]]) != length(layers[[2]])) bad()
  c(layers[[1]], layers[[2]])
}

checkTolerance <- function(tolerance, match, K, needed) {
  if (is.null(tolerance)) {
    if (needed) {
      argError("`tolerance` must be given: how far an analogue's climate may lie from the ",
               "cell's (", if (match == "layer") "per layer" else "in standard deviations", ")")
    }
    return(NULL)
  }
  lengths <- if (match == "layer") c(1L, K) else 1L
  if (!is.numeric(tolerance) || !(length(tolerance) %in% lengths) || anyNA(tolerance) ||
      any(!is.finite(tolerance)) || any(tolerance < 0)) {
    argError("`tolerance` must be ", if (match == "layer") {
      paste0("one number or one per layer (", K, "), each 0 or more")
    } else {
      "one number, 0 or more (standard deviations)"
    }, ", not ", describe(tolerance))
  }
  if (match == "layer") rep_len(as.double(tolerance), K) else as.double(tolerance)
}

# The time between the periods in years: given, or from the mean stamps.
analogTimeDifference <- function(tdiff, input) {
  if (!is.null(tdiff)) {
    if (!is.numeric(tdiff) || length(tdiff) != 1L || !is.finite(tdiff) || tdiff <= 0) {
      argError("`tdiff` must be a positive number (years between the periods), not ",
               describe(tdiff))
    }
    return(as.double(tdiff))
  }
  if (is.null(input$stamps)) {
    argError("`tdiff` must be given: the periods' layers have no time stamps to derive the ",
             "years between them from")
  }
  years <- vapply(input$stamps, function(s) mean(s$values) / yearsPer(s$unit), 1)
  if (!is.finite(diff(years)) || diff(years) <= 0) {
    argError("`tdiff` must be given: the time stamps of `future` are not later than those of ",
             "`present`")
  }
  diff(years)
}

yearsPer <- function(unit) switch(unit, s = 365.25 * 86400, month = 12, year = 1)

# The mean and standard deviation of each present layer over the grid, read
# a band of rows at a time.
layerMoments <- function(input) {
  K <- input$K
  ext <- input$grid$extents
  n <- s1 <- s2 <- numeric(K)
  step <- max(1L, as.integer(2^22 %/% (ext[1] * 2 * K)))
  shift <- rep(NA_real_, K)
  for (r0 in seq(1L, ext[2], by = step)) {
    v <- input$readWindow(1L, ext[1], r0, min(ext[2], r0 + step - 1L))
    m <- matrix(v[, , seq_len(K)], ncol = K)
    # Sums about the first band's means, which keeps the variance accurate.
    if (anyNA(shift)) shift[is.na(shift)] <- colMeans(m, na.rm = TRUE)[is.na(shift)]
    m <- sweep(m, 2L, ifelse(is.na(shift), 0, shift))
    n <- n + colSums(!is.na(m))
    s1 <- s1 + colSums(m, na.rm = TRUE)
    s2 <- s2 + colSums(m^2, na.rm = TRUE)
  }
  shift[is.na(shift)] <- 0
  mean <- s1 / n
  sd <- sqrt(pmax(0, (s2 - n * mean^2) / (n - 1)))
  sd[!is.finite(sd) | sd == 0] <- 1
  mean[!is.finite(mean)] <- 0
  list(centre = shift + mean, scale = sd)
}

# Every lag, in whole cells east and north, that lies within maxDistance of
# some row's cells.
analogLags <- function(geometry, maxDistance) {
  res <- geometry$res
  ext <- geometry$extents
  unit <- distanceScale(geometry)
  if (geometry$crs == "lonlat") {
    north <- res[2] * earthKm * pi / 180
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

earthKm <- 6371.0088

# km per map unit on projected grids with a known unit, else 1.
distanceScale <- function(geometry) {
  if (geometry$crs == "projected" && is.finite(geometry$metresPerUnit) && geometry$metresPerUnit > 0) {
    geometry$metresPerUnit / 1000
  } else {
    1
  }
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
  if (geometry$crs == "lonlat") return(geometry$res[2] * earthKm * pi / 180)
  min(geometry$res) * distanceScale(geometry)
}

# The layers of a tile's result at its cells `at`.
analogLayers <- function(geometry, part, at, lags, tdiff) {
  found <- lagLayers(geometry, part$lag[at], lags, part$climate[at])
  distance <- found$distance
  if (groundUnit(geometry) == "m") distance <- distance / 1000
  list(dx = found$dx, dy = found$dy, distance = distance, bearing = found$bearing,
       velocity = distance / tdiff, climate = found$score, analog = as.double(part$analog[at]))
}
