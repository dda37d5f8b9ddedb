#' Best-matching lag of every cell of a raster, in map units
#'
#' One call from a raster to a raster: for every cell of a terra `SpatRaster`
#' (layers = the series), a stars object (x, y and one more dimension = the
#' series) or a plain array, finds the lag whose neighbour's series best
#' matches the cell's own, and returns it with the displacement, distance,
#' bearing and score it stands for, in the georeferencing of `x`.
#'
#' The lag table's columns are map axes: column 1 points east (increasing x)
#' and column 2 north (increasing y), however the raster stores its rows.
#' Lags are rounded to whole cells, halves away from zero. Cells are visited,
#' and ties drawn, in the raster's stored cell order (x fastest, then rows as
#' stored), so with `border = "interior"` the `index` layer equals
#' [argmaxLagIndexSqDiff()] on the stored-order array (for terra,
#' `array(values(x), c(ncol(x), nrow(x), nlyr(x)))`) with the lag table's
#' north column negated where rows run north to south.
#'
#' @section Scores:
#' * `"sqdiff"`: the sum of squared differences of the two series; the
#'   smallest wins.
#' * `"correlation"`: Pearson's correlation of the two series; the largest
#'   wins. Each series is standardised to mean 0 and norm 1, where the sum of
#'   squared differences is `2 - 2 * correlation`, and searched by the
#'   compiled squared-difference search. A series without variation (or with
#'   a missing value) has no correlation: it is never chosen, and a cell
#'   whose own series has none is `NA`. It needs at least 2 layers.
#' * a function `fun(z0, zLagged, ...)`, as [argmaxLagIndex()] calls it; give
#'   `minimize`. Further arguments in `...` are passed on to it. It must
#'   return one score per lag (per row of `zLagged`); any other number is an
#'   error at the first cell. With `border = "partial"`, lags that leave the
#'   grid reach it as rows of `NA`; whatever it scores them, they are never
#'   chosen.
#'
#' @section Borders:
#' `border = "interior"` searches only the cells at least the longest lag's
#' length, rounded up, from every edge of the grid (see
#' [argmaxLagIndexSqDiff()]): a ring of that many cells is not searched,
#' also along axes where the lags are shorter. For `lagTable("queen")`
#' the longest lag is `sqrt(2)` cells, so the ring is `ceiling(sqrt(2))` = 2
#' cells wide, not 1. `border = "partial"` searches every cell: near the
#' border only the lags that stay inside the grid count, those that leave it
#' having missing scores. `wrap = TRUE`, for longitude/latitude grids that
#' span the globe east-west, takes the neighbours of cells near the
#' antimeridian from across it. Lags that would leave no cell searched (all
#' of them as long as the grid or longer, or with `"interior"` a ring that
#' covers the whole grid) are an error.
#'
#' @section Missing values:
#' Missing values (`NA`, `NaN`) and infinite ones (`Inf`, `-Inf`) are all
#' missing: a lag whose neighbour's series has one is never chosen, and a
#' cell whose own series has one is `NA`. A scoring function gets `NA` where
#' the values are infinite.
#'
#' @section Tiles and parallel runs:
#' With `tileSize`, the grid is searched in tiles, each read with the halo its
#' lags need (the longest lag, rounded up, and one cell more, on every side),
#' searched and cut back to its own cells; every cell is searched once, and
#' the results do not depend on the tiling wherever no cell ties. Tiles are
#' sent as futures (small tiles a few to a future) on the plan you choose
#' with [future::plan()] (veltrim never sets one): sequential, multisession,
#' multicore, cluster or a scheduler such as future.batchtools'
#' `batchtools_slurm`. At most one future per worker is out at a time, and
#' each row band of tiles is written to `filename` (or put in the result)
#' as soon as its tiles are in, so the main process holds about one band of
#' results beyond the one it writes, and a process one window at a time.
#' Into a GeoTIFF `filename`, tiles that are bands of whole rows (as the
#' default tiles of a file of strips are) are written where they are
#' searched: each worker derives its tile's layers and writes them,
#' compressed, into a file of its own beside `filename`
#' (`.NAME.partial-HOST-PID-...-pieceK.tif`), whose blocks the main process
#' then copies into the file as they are, so that writing keeps pace with
#' any number of workers. A worker that cannot see the folder of `filename`
#' (on another host) sends its results back to be written there instead.
#' Other tiles are written by the main process, a band at a time.
#' Progress is signalled with progressr, one step per tile; see
#' [progressr::handlers()].
#' Without `filename`, a result that cannot fit in the memory this process
#' may still use (three copies of its layers as doubles are made on the way)
#' is refused before the search, with an error that gives its size; a tile
#' that runs out of memory, the whole grid's one included, stops the run with
#' an error that names the tile and suggests a smaller `tileSize`.
#' A file-backed `SpatRaster` (one file) or stars proxy is read by the
#' workers themselves, each reading only its window with the halo: they get
#' the file's name, never the raster object. What the file alone cannot give
#' is read where the object is: a `SpatRaster` with a missing-value flag,
#' scale and offset or a window set in the session is read window by window
#' in the main process, and a stars proxy with a cut, a band selection or
#' operations still to apply is read whole, as stars applies them. A file
#' that changes during the run stops it with an error. Rotated stars grids
#' are refused.
#'
#' Tied cells: with one tile (the default), ties are drawn from R's stream
#' in stored cell order, as [argmaxLagIndexSqDiff()] draws them. With several
#' tiles, one draw from R's stream seeds a L'Ecuyer-CMRG stream for each tile
#' (as `future.seed = TRUE` does), and each tile draws from its own stream in
#' its stored order: results repeat under [set.seed()] and do not depend on
#' the plan or the number of workers, but which lag a tied cell gets does
#' depend on the tile layout, that is on `tileSize`. That one draw is all a
#' tiled search takes from R's stream, whatever the plan, so code after the
#' search sees the same stream on every plan.
#'
#' @param x A terra `SpatRaster`, a stars object or a numeric array
#'   `[grid axes..., series]`. A categorical `SpatRaster` (factor levels) is
#'   refused: search its codes on purpose with `as.numeric(x)`.
#' @param lags Lag table, one row per lag, columns east and north (for an
#'   array: one column per grid axis; more columns than grid axes are an
#'   error). See [lagTable()]. With the built-in scores, a zero lag (one
#'   that rounds to no step) always wins, since it compares each series with
#'   itself: it is warned of.
#' @param score `"sqdiff"`, `"correlation"` or a scoring function.
#' @param minimize For a scoring function: `TRUE` if the smallest score wins.
#'   Fixed by the built-in scores.
#' @param border `"interior"` or `"partial"`, see Borders.
#' @param wrap Wrap east-west (longitude/latitude grids spanning 360 degrees).
#' @param ... Further arguments to a scoring function. Arguments after `...`
#'   must be named in full. With a built-in score there is no function to
#'   pass them to: they are an error that names them and the arguments of
#'   `lagSearch()` they may stand for.
#' @param tileSize Cells per tile along x and y (one number for both). By
#'   default the whole grid, unless it is a file-backed raster too large to
#'   hold comfortably in the memory this process may still use: the least of
#'   what the system has available, the room under an address-space limit
#'   (`ulimit -v`) and under its cgroup's memory limit (as Slurm and
#'   containers set it), less a result built in memory and GDAL's block
#'   cache; tiles are cut to that room, their windows with the halo. A tile
#'   that runs out of memory stops the run with an error that names it and
#'   suggests a smaller `tileSize`; a result that does while it is built, with
#'   one that suggests `filename`. See Tiles and parallel runs.
#'
#'   A good `tileSize` follows the file's blocks, which GDAL decodes whole
#'   for every tile that touches them ([terra::fileBlocksize()] gives them
#'   as rows and columns). Tiles of whole blocks suit a tiled file. A file of
#'   strips (blocks of whole rows, as many GeoTIFFs are) wants bands of
#'   whole rows, `tileSize = c(ncol(x), rows)`, or the default, which gives
#'   them: squares decode each strip once for every tile across it (squares
#'   of 300 on a 1500 x 1500 file of one-row strips took 5.5 times the time
#'   of the whole grid, bands of 60 rows 1.7 times). Smaller tiles only cost
#'   more; make them smaller than the default for more workers or less
#'   memory.
#' @param filename Write the result to this GeoTIFF file (terra and stars
#'   rasters; a name ending in `.tif` or `.tiff`), tile by tile, and return
#'   it file-backed. A name ending in `.nc` gives a CF NetCDF file instead
#'   (with the package ncdf4): one variable per layer with its units and a
#'   long name, the coordinates ascending (in the CRS's unit), the CRS in a
#'   `crs` variable: its WKT, GDAL's geotransform (which places grids of one
#'   row or column) and, for the projections CF names that are common for
#'   grids (transverse Mercator and UTM, Lambert conformal conic, polar
#'   stereographic, Albers equal area, Lambert azimuthal equal area), its
#'   CF grid mapping and parameters; another projection has the WKT alone.
#'   On longitude/latitude grids east of 180 degrees GDAL reads the
#'   longitudes back as their equals west of 0; the result returned keeps
#'   the grid's own (a stars result is then read into memory). A GeoTIFF
#'   comes with terra's side file (`.aux.json`) that keeps the layers'
#'   units, as [terra::writeRaster()] writes it. For other formats, write
#'   the result with [terra::writeRaster()]. The file is written under a name of its own
#'   beside `filename` and put in place in one step once it is whole: a
#'   failed write (a full disk, say) is an error that leaves no file at
#'   `filename` and an earlier file there untouched. A `filename` that is a
#'   symbolic link is written through, as [terra::writeRaster()] does: the
#'   file it leads to is replaced (written beside it and renamed onto it),
#'   and the link kept. A run ended by a signal R cannot catch (SIGTERM from
#'   `timeout`, a scheduler's time limit or `kill`) leaves its hidden file,
#'   `.NAME.partial-HOST-PID-....tif`, and the pieces of the tiles,
#'   beside the file; the next run on the same `filename` on that host
#'   removes those of processes that have ended.
#' @param overwrite Replace `filename` if it exists? Without it, a file that
#'   another run puts at `filename` while this one searches is kept, and
#'   this run fails.
#' @param datatype The type of the values in `filename`: `"FLT4S"` (single
#'   precision, half the size; the default, as in terra) or `"FLT8S"` (double
#'   precision: exactly the values of the result in memory). A GeoTIFF holds
#'   one type for all its layers; `index` is a whole number, which both hold
#'   exactly (`"FLT4S"` up to 16,777,216 lags).
#' @return An object of the kind of `x` with the same grid: a `SpatRaster`
#'   with six layers, a stars object with six attributes, or for an array an
#'   array with one more extent. The layers are `index` (the lag's row in
#'   `lags`), `dx` and `dy` (the displacement in the CRS's units, east and
#'   north positive; for arrays of other than two grid axes `d1`, `d2`, ...),
#'   `distance` (metres along the ground: great-circle on a sphere of radius
#'   6371008.8 m for longitude/latitude grids, Euclidean for projected ones;
#'   map units when the CRS is unknown, cells for arrays), `bearing` (degrees
#'   clockwise from north, 0 to 360, `NA` for the zero lag; the initial
#'   great-circle bearing on longitude/latitude grids) and `score` (the chosen
#'   lag's score; for `"correlation"`, the correlation). Cells not searched
#'   are `NA` in every layer.
#' @examples
#' data(monthlyTemperature)
#' tas <- monthlyTemperature$tas
#' best <- lagSearch(tas, lagTable("queen"), border = "partial")
#' dimnames(best)[[3]]
#' table(best[, , "bearing"])
#'
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   # The same field as a longitude/latitude raster (rows from the north).
#'   r <- terra::rast(aperm(tas, c(2, 1, 3))[33:1, , ],
#'                    extent = terra::ext(range(monthlyTemperature$lon) + c(-1, 1) / 16,
#'                                        range(monthlyTemperature$lat) + c(-1, 1) / 16),
#'                    crs = "EPSG:4326")
#'   set.seed(1)
#'   out <- lagSearch(r, lagTable("queen"), score = "correlation")
#'   out
#'   summary(terra::values(out$distance))
#' }
#' @export
lagSearch <- function(x, lags = lagTable("queen"), score = "sqdiff", minimize = NULL, ...,
                      border = c("interior", "partial"), wrap = FALSE, tileSize = NULL,
                      filename = NULL, overwrite = FALSE, datatype = "FLT4S") {
  grid <- gridOf(x)
  if (!isTRUE(grid$nt >= 1L)) {
    argError("`x` has no layers: lagSearch() compares each cell's series of values (its layers) ",
             "with its neighbours', and needs at least one")
  }
  border <- matchChoice(border, c("interior", "partial"), "border")
  scorer <- scoreOptions(score, minimize, list(...),
                         known = setdiff(names(formals(lagSearch)), "..."))
  if (scorer$kind == "correlation" && grid$nt < 2L) {
    argError("score = \"correlation\" needs at least 2 layers in `x` (a correlation of one value ",
             "is undefined), but `x` has ", grid$nt)
  }
  D <- length(grid$extents)
  checkNotShapeName(lags)
  lags <- checkLagTable(lags, D, extra = "error", arg = "x")
  if (checkFlag(wrap, "wrap")) checkWrap(grid)
  stored <- storedLags(lags, grid)
  # The result is built here while the tiles run, unless it goes to a file.
  size <- resolveTileSize(tileSize, grid, halo = as.integer(ceiling(lagRadius(stored))) + 1L,
                          held = if (is.null(filename)) 8 * prod(as.double(grid$extents)) * (D + 4L) else 0)
  output <- describeOutput(outputTarget(filename, overwrite, grid, datatype), searchUnits(grid),
                           layerLongNames$search)
  checkLagReach(lags, grid$extents, border, wrap)
  if (scorer$kind != "function") warnZeroLag(lags, scorer$kind)
  # index, one displacement per axis, distance, bearing and score.
  checkResultFits(grid, D + 4L, output)
  tiles <- if (D == 2L) planTiles(grid$extents, size)
  if (is.null(tiles) || nrow(tiles) == 1L) {
    found <- if (is.null(tiles)) searchGrid(grid$read(), stored, scorer, border, wrap) else
      withTileMemory(tiles[1, ], list(windowBytes = 8 * grid$nt * prod(as.double(grid$extents))),
                     searchGrid(grid$read(), stored, scorer, border, wrap))
    layers <- lagLayers(grid, found$index, lags, found$score)
    return(setLayerUnits(storeLayers(output, grid, layers), searchUnits(grid)))
  }
  searchTiles(grid, tiles, lags, stored, scorer, border, wrap, output)
}

# A search tile by tile over the user's plan (see Tiles and parallel runs),
# into memory or `output`.
searchTiles <- function(grid, tiles, lags, stored, scorer, border, wrap, output) {
  D <- length(grid$extents)
  r <- lagRadius(stored)
  halo <- as.integer(ceiling(r)) + 1L
  side <- c(tiles$c1[1] - tiles$c0[1], tiles$r1[1] - tiles$r0[1]) + 1 + 2 * halo
  fun <- scorer$fun
  scorer$fun <- NULL
  context <- list(extents = grid$extents, halo = halo, wrap = wrap, lags = stored, scorer = scorer, windowBytes = 8 * grid$nt * prod(side),
                  geometry = grid[c("extents", "res", "crs", "metresPerUnit", "x", "y")],
                  box = if (border == "interior") interiorBox(grid$extents, r, wrap),
                  reader = if (!is.null(grid$source)) readerFor(grid$source))
  # Bands of whole rows go to a GeoTIFF in pieces that the tiles write
  # where they run, compressed in parallel: this process only copies their
  # blocks into the file.
  target <- tileSink(output, grid, tiles, context, layerNames, searchPieceLayers, list(lags = lags))
  context <- target$context
  sink <- target$sink
  on.exit(sink$abandon())
  # Tiles come back as their index and score alone, a quarter of the six
  # layers that this process would otherwise receive; the layers derived
  # from them are computed here, a block of rows at a time.
  expand <- function(tile, part, at) {
    geometry <- tileGeometry(context$geometry, tile)
    if (is.null(output)) return(lagLayers(geometry, part$index[at], lags, part$score[at]))
    lagLayerValues(geometry, part$index[at], lags, part$score[at])
  }
  collect <- function(tiles, parts) sink$collect(tiles, parts, expand)
  mapTiles(tiles, context, searchTile, collect,
           readInMain = if (is.null(grid$source)) grid$readWindow, fun = fun)
  out <- if (is.null(output)) buildingResult(grid, D + 4L, grid$build(sink$finish())) else sink$finish()
  setLayerUnits(out, searchUnits(grid))
}

# Searches one tile's window (padded by the halo on every side) and returns
# the index and score of the tile's own cells.
searchTile <- function(tile, window, context) {
  scorer <- context$scorer
  if (!is.null(context$fun)) scorer$fun <- context$fun
  found <- searchWindow(window, context$lags, scorer,
                        beyondGrid(tileAxes(tile, context$extents, context$halo, context$wrap)))
  nc <- tile$c1 - tile$c0 + 1L
  nr <- tile$r1 - tile$r0 + 1L
  halo <- context$halo
  own <- rep(halo + seq_len(nc), nr) + dim(window)[1] * rep(halo + seq_len(nr) - 1L, each = nc)
  index <- found$index[own]
  score <- found$score[own]
  if (!is.null(context$box)) {
    # Cells the whole-grid search would not reach stay unsearched.
    cols <- tile$c0:tile$c1
    rows <- tile$r0:tile$r1
    keep <- outer(cols >= context$box$lo[1] & cols <= context$box$hi[1],
                  rows >= context$box$lo[2] & rows <= context$box$hi[2], `&`)
    index[!keep] <- NA_integer_
    score[!keep] <- NA_real_
  }
  list(index = index, score = score)
}

layerNames <- c("index", "dx", "dy", "distance", "bearing", "score")

# The layers of the cells `at` of a tile's part, one after another, for its
# piece of the file (see storePiece()).
searchPieceLayers <- function(tile, part, at, context) {
  lagLayerValues(tileGeometry(context$geometry, tile), part$index[at], context$piece$lags,
                 part$score[at])
}
