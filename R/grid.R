# Grids: what the searches know of a raster. The adapters (grid-terra.R,
# grid-stars.R, grid-array.R) are the only code that calls terra or stars;
# everything above them sees a grid.
#
# gridOf(x) describes a raster (or a plain array) by a few facts and
# functions, so that the searches above never ask what class x has:
# - extents (grid cells per axis, in stored order) and nt (series length);
# - res: cell size per axis in map units (1 for arrays);
# - northDown: TRUE when stored rows run north to south, so that a lag north
#   is a step back along the second stored axis; eastward: FALSE when stored
#   columns run east to west;
# - crs: "lonlat", "projected" or "none"; metresPerUnit for projected grids;
#   wkt (rasters only): the CRS as WKT, "" where none is known;
# - x, y: cell-centre coordinates of the stored columns and rows;
# - time: the series' time stamps (POSIXct or Date; for terra also numbers
#   in the unit timeStep names, "years", "months" or "yearmonths") or NULL;
# - fileBacked: whether reading the values means reading a file;
# - read(): the values as an array [x, y, series] in stored order;
# - readLayer(k): series position k alone, a matrix [x, y] in stored order;
# - readWindow(c0, c1, r0, r1): the columns c0..c1 and rows r0..r1 (stored
#   order) as an array [x, y, series];
# - source: for a raster backed by one file, what a worker needs to read
#   windows of it itself (the file's name and layers), else NULL;
# - build(layers): a result of x's own kind from a named list of layers,
#   each a vector over the grid's cells in stored order; buildPairs(results,
#   stamps) one from a set of layers per pair of frames;
# - openWriter(path, names, datatype), readBack(file) (rasters only): a
#   GeoTIFF writer of layers by row band (see geoTiffWriter()), and the
#   result of x's kind that reads a finished file;
# - thin(ix, iy, k): the grid of x's kind whose cells, k times the size of
#   x's, are centred on x's stored columns ix and rows iy (every k-th), for
#   building and writing results on it.

gridOf <- function(x, arg = "x", needSeries = TRUE) {
  if (inherits(x, "SpatRaster")) return(terraGrid(x, arg))
  if (inherits(x, "stars")) return(starsGrid(x, arg, needSeries))
  if (is.array(x) && !is.object(x)) return(arrayGrid(x, arg))
  argError("`", arg, "` must be a terra SpatRaster, a stars object or a numeric array, not ",
           describe(x))
}

# Every `spacing`-th cell along each axis from the ((spacing + 1) %/% 2)-th,
# the centre of the first block of spacing cells (or the cell before it for
# an even spacing): the grid of them (grid$thin()), their stored columns ix
# and rows iy, and their positions `keep` among the grid's cells.
thinnedGrid <- function(grid, spacing) {
  # spacing is at most the shorter side, so the first lies on the grid.
  at <- function(n) seq.int((spacing + 1L) %/% 2L, n, by = spacing)
  ix <- at(grid$extents[1])
  iy <- at(grid$extents[2])
  list(grid = grid$thin(ix, iy, spacing), ix = ix, iy = iy,
       keep = rep(ix, length(iy)) + grid$extents[1] * rep(iy - 1L, each = length(ix)))
}

needPackage <- function(pkg, arg) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    argError("`", arg, "` is a ", pkg, " object, but the package ", pkg, " is not installed")
  }
}

# The time stamps as numbers in the unit they name: seconds for dates and
# times, years or months for terra's steps of those. NULL without stamps.
timeScale <- function(grid) {
  t <- grid$time
  if (is.null(t)) return(NULL)
  if (inherits(t, c("POSIXct", "Date"))) return(list(values = as.numeric(as.POSIXct(t)), unit = "s"))
  switch(grid$timeStep,
         years = list(values = as.numeric(t), unit = "year"),
         months = list(values = as.numeric(t), unit = "month"),
         # Decimal years, a twelfth for each month.
         yearmonths = list(values = round(as.numeric(t) * 12), unit = "month"),
         NULL)
}

# The unit of time that velocities are given per.
timeUnit <- function(grid) {
  scale <- timeScale(grid)
  if (is.null(scale)) "frame" else scale$unit
}



# The file of a source with its size and modification time, by which each
# reader checks that it still reads the file the run started with. A name
# that is not a file (a NetCDF subdataset "NETCDF:\"f.nc\":var", a /vsizip/
# path) is whatever GDAL opens; only a plain file can be checked.
fileStamp <- function(file) {
  if (!file.exists(file)) {
    if (grepl("^[A-Za-z0-9_]+:", file) || startsWith(file, "/vsi")) {
      return(list(file = file, stamp = NULL))
    }
    argError("the file of `x`, ", file, ", has gone")
  }
  list(file = file, stamp = fileStat(file))
}

fileStat <- function(file) {
  info <- file.info(file, extra_cols = FALSE)
  c(size = info$size, mtime = as.numeric(info$mtime))
}

# A run that read part of one file and part of another would mix two
# inputs without a sign: stop instead.
checkStamp <- function(source) {
  if (is.null(source$stamp)) return(invisible())
  if (!file.exists(source$file)) {
    stop("the file of the raster, ", source$file, ", has gone", call. = FALSE)
  }
  if (!identical(fileStat(source$file), source$stamp)) {
    stop("the file of the raster, ", source$file, ", changed during the run (its size or ",
         "modification time is not what it was when the run started); run it again on a ",
         "file that stays as it is", call. = FALSE)
  }
}

# A reader of windows [c0..c1, r0..r1] from a file, for the workers: it
# carries the file's name and layers, never a raster object.
readerFor <- function(source) {
  force(source)
  function(c0, c1, r0, r1) {
    checkStamp(source)
    read <- if (source$type == "terra") terraReadWindow else starsReadWindow
    v <- read(source, c0, c1, r0, r1)
    if (!is.double(v)) v <- as.double(v)
    dim(v) <- c(c1 - c0 + 1L, r1 - r0 + 1L, source$nt)
    v
  }
}
