# Grid adapters: what the searches know of a raster. They describe terra,
# stars and array grids alike; the tiles, the result files and the plots
# still call terra and stars themselves in places.
#
# gridOf(x) describes a raster (or a plain array) by a few facts and two
# functions, so that the searches above never ask what class x has:
# - extents (grid cells per axis, in stored order) and nt (series length);
# - res: cell size per axis in map units (1 for arrays);
# - northDown: TRUE when stored rows run north to south, so that a lag north
#   is a step back along the second stored axis; eastward: FALSE when stored
#   columns run east to west;
# - crs: "lonlat", "projected" or "none"; metresPerUnit for projected grids;
# - x, y: cell-centre coordinates of the stored columns and rows;
# - time: the series' time stamps (POSIXct or Date; for terra also numbers
#   in the unit timeStep names, "years", "months" or "yearmonths") or NULL;
# - read(): the values as an array [x, y, series] in stored order;
# - readLayer(k): series position k alone, a matrix [x, y] in stored order;
# - readWindow(c0, c1, r0, r1): the columns c0..c1 and rows r0..r1 (stored
#   order) as an array [x, y, series];
# - source: for a raster backed by one file, what a worker needs to read
#   windows of it itself (the file's name and layers), else NULL;
# - build(layers): a result of x's own kind from a named list of layers,
#   each a vector over the grid's cells in stored order.

gridOf <- function(x, arg = "x", needSeries = TRUE) {
  if (inherits(x, "SpatRaster")) return(terraGrid(x, arg))
  if (inherits(x, "stars")) return(starsGrid(x, arg, needSeries))
  if (is.array(x) && !is.object(x)) return(arrayGrid(x, arg))
  argError("`", arg, "` must be a terra SpatRaster, a stars object or a numeric array, not ",
           describe(x))
}

needPackage <- function(pkg, arg) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    argError("`", arg, "` is a ", pkg, " object, but the package ", pkg, " is not installed")
  }
}

terraGrid <- function(x, arg) {
  needPackage("terra", arg)
  if (any(terra::is.factor(x))) {
    argError("`", arg, "` is a categorical SpatRaster (layers with factor levels), whose class ",
             "codes are labels, not measurements; to search the codes on purpose, give ",
             "as.numeric(", arg, ")")
  }
  nx <- terra::ncol(x)
  ny <- terra::nrow(x)
  nt <- terra::nlyr(x)
  res <- terra::res(x)
  e <- as.vector(terra::ext(x))
  known <- nzchar(terra::crs(x))
  lonlat <- known && isTRUE(terra::is.lonlat(x, perhaps = FALSE, warn = FALSE))
  info <- terra::timeInfo(x)
  stamps <- if (isTRUE(info$time[1])) terra::time(x) else NULL
  file <- terra::sources(x)[1]
  stamp <- if (!all(terra::inMemory(x)) && terra::nsrc(x) == 1L && nzchar(file)) fileStamp(file)
  list(
    kind = "terra", extents = c(nx, ny), nt = nt, res = res, northDown = TRUE, eastward = TRUE,
    crs = if (!known) "none" else if (lonlat) "lonlat" else "projected",
    metresPerUnit = if (known && !lonlat) terra::linearUnits(x) else NA_real_,
    x = e[1] + (seq_len(nx) - 0.5) * res[1],
    y = e[4] - (seq_len(ny) - 0.5) * res[2],
    time = stamps, timeStep = if (!is.null(stamps)) info$step[1],
    fileBacked = !all(terra::inMemory(x)),
    read = function() {
      # values() gives cells row by row from the north, x fastest: exactly
      # the stored order, so a new dim is all it takes.
      v <- terra::values(x, mat = FALSE)
      dim(v) <- c(nx, ny, nt)
      v
    },
    readLayer = function(k) matrix(terra::values(x[[k]], mat = FALSE), nx, ny),
    readWindow = function(c0, c1, r0, r1) {
      # Read here when workers cannot reopen the file: it is checked all the same.
      checkStamp(stamp)
      terra::readStart(x)
      on.exit(terra::readStop(x))
      v <- terra::readValues(x, row = r0, nrows = r1 - r0 + 1L, col = c0, ncols = c1 - c0 + 1L,
                             mat = FALSE)
      dim(v) <- c(c1 - c0 + 1L, r1 - r0 + 1L, nt)
      v
    },
    source = terraSource(x, stamp),
    template = x,
    build = function(layers) {
      vals <- unlist(layers, use.names = FALSE)
      dim(vals) <- c(length(vals) / length(layers), length(layers))
      terra::rast(x, nlyrs = length(layers), names = names(layers), vals = vals)
    }
  )
}

# Without needSeries, x may be a result: x and y only, layers as attributes.
starsGrid <- function(x, arg, needSeries = TRUE) {
  needPackage("stars", arg)
  d <- stars::st_dimensions(x)
  xy <- attr(d, "raster")$dimensions
  series <- setdiff(names(d), xy)
  if (length(series) != 1L && (needSeries || length(series) > 0L)) {
    argError("`", arg, "` must have the dimensions ", xy[1], ", ", xy[2],
             " and one more (the series), not ", paste(names(d), collapse = ", "))
  }
  if (length(x) > 1L && needSeries) {
    warning("`", arg, "` has ", length(x), " attributes: only the first, ", names(x)[1],
            ", is searched", call. = FALSE)
  }
  dx <- d[[xy[1]]]
  dy <- d[[xy[2]]]
  if (is.na(dx$delta) || is.na(dy$delta) || !is.null(attr(d, "raster")$curvilinear) &&
      isTRUE(attr(d, "raster")$curvilinear)) {
    argError("`", arg, "` must be a regular grid (fixed cell size along x and y)")
  }
  # On a rotated grid the stored axes are not east and north, so lags,
  # bearings and distances in map units would all be wrong.
  affine <- attr(d, "raster")$affine
  if (!is.null(affine) && any(!is.na(affine) & affine != 0)) {
    argError("`", arg, "` is a rotated grid (its affine parameters are ",
             paste(format(affine), collapse = ", "), "): its axes are not east and north; ",
             "warp it to a grid that is not rotated first, for example with stars::st_warp()")
  }
  # A proxy whose windows the file alone cannot give (a cut, a band
  # selection, operations still to apply) is read whole, as stars applies
  # them; a plain proxy is read window by window.
  file <- if (inherits(x, "stars_proxy")) unlist(x[[1]])
  stamp <- if (length(x) == 1L && length(file) == 1L) fileStamp(file)
  if (inherits(x, "stars_proxy") && !(length(stamp) && plainProxy(x, stamp$file))) {
    stamp <- NULL
    x <- stars::st_as_stars(x)
    d <- stars::st_dimensions(x)
    dx <- d[[xy[1]]]
    dy <- d[[xy[2]]]
  }
  nx <- dx$to - dx$from + 1L
  ny <- dy$to - dy$from + 1L
  nt <- if (length(series)) d[[series]]$to - d[[series]]$from + 1L else 1L
  crs <- sf::st_crs(x)
  known <- !is.na(crs)
  lonlat <- known && isTRUE(sf::st_is_longlat(x))
  metres <- NA_real_
  if (known && !lonlat && !is.null(crs$ud_unit)) {
    metres <- as.numeric(units::set_units(crs$ud_unit, "m", mode = "standard"))
  }
  values <- if (length(series)) stars::st_get_dimension_values(x, series)
  stamps <- if (inherits(values, c("POSIXct", "Date"))) values else NULL
  list(
    kind = "stars", extents = c(nx, ny), nt = nt, res = abs(c(dx$delta, dy$delta)),
    northDown = dy$delta < 0, eastward = dx$delta > 0, fileBacked = inherits(x, "stars_proxy"),
    crs = if (!known) "none" else if (lonlat) "lonlat" else "projected",
    metresPerUnit = metres,
    # The offset is that of index 1, which a subset by index need not hold.
    x = dx$offset + (dx$from - 1 + seq_len(nx) - 0.5) * dx$delta,
    y = dy$offset + (dy$from - 1 + seq_len(ny) - 0.5) * dy$delta,
    time = stamps,
    read = function() {
      if (inherits(x, "stars_proxy")) x <- stars::st_as_stars(x)
      v <- x[[1]]
      if (!identical(names(stars::st_dimensions(x)), c(xy, series))) {
        v <- aperm(v, match(c(xy, series), names(stars::st_dimensions(x))))
      }
      if (inherits(v, "units")) v <- units::drop_units(v)
      if (is.factor(v) || !(is.numeric(v) || is.logical(v))) {
        argError("`", arg, "` must hold numbers, not ", class(v)[1L], " values")
      }
      v <- unclass(v)
      dim(v) <- c(nx, ny, nt)
      v
    },
    readWindow = function(c0, c1, r0, r1) {
      if (inherits(x, "stars_proxy")) x <- stars::st_as_stars(x)
      v <- unclass(x[[1]])
      perm <- match(c(xy, series), names(stars::st_dimensions(x)))
      if (!identical(perm, 1:3)) v <- aperm(v, perm)
      array(as.double(v[c0:c1, r0:r1, , drop = FALSE]), c(c1 - c0 + 1L, r1 - r0 + 1L, nt))
    },
    # A plain proxy of one file, read whole along the series.
    source = if (!is.null(stamp)) c(list(type = "stars", layers = seq_len(nt), nt = nt), stamp),
    wkt = if (known) crs$wkt else "",
    readLayer = function(k) {
      if (inherits(x, "stars_proxy")) x <- stars::st_as_stars(x)
      v <- unclass(x[[1]])
      perm <- match(c(xy, series), names(stars::st_dimensions(x)))
      if (!identical(perm, 1:3)) v <- aperm(v, perm)
      matrix(as.double(v[, , k]), nx, ny)
    },
    build = function(layers) {
      grids <- lapply(layers, function(v) {
        dim(v) <- c(nx, ny)
        v
      })
      stars::st_as_stars(grids, dimensions = d[xy])
    }
  )
}

# A stars result read back from a file (a proxy) holds its layers along a
# band dimension named by layer: as attributes, like a result in memory.
# Without `read`, only the layer names (as those of a list).
layersAsAttributes <- function(x, read = TRUE) {
  d <- stars::st_dimensions(x)
  bands <- if (length(x) == 1L && "band" %in% names(d)) stars::st_get_dimension_values(x, "band")
  if (!is.character(bands) || !any(c("dx", "u") %in% bands)) return(x)
  if (!read) return(stats::setNames(vector("list", length(bands)), bands))
  units <- attr(x, "units", exact = TRUE)
  out <- split(stars::st_as_stars(x), "band")
  attr(out, "units") <- units
  out
}

arrayGrid <- function(x, arg) {
  z <- checkValueArray(x)
  d <- dim(z)
  D <- length(d) - 1L
  list(
    kind = "array", extents = d[seq_len(D)], nt = d[D + 1L], res = rep(1, D),
    northDown = FALSE, eastward = TRUE, crs = "none", metresPerUnit = NA_real_,
    x = seq_len(d[1]), y = if (D > 1L) seq_len(d[2]) else NULL,
    time = NULL,
    read = function() z,
    readWindow = function(c0, c1, r0, r1) z[c0:c1, r0:r1, , drop = FALSE],
    source = NULL,
    readLayer = function(k) {
      if (D != 2L) argError("`", arg, "` must be an array [x, y, series] here, not ", describe(z))
      z[, , k]
    },
    build = function(layers) {
      out <- array(unlist(layers, use.names = FALSE), c(d[seq_len(D)], length(layers)))
      dimnames(out) <- c(rep(list(NULL), D), list(names(layers)))
      out
    }
  )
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

# A SpatRaster whose layers all come from one file (`stamp`, as fileStamp()
# gives it, or NULL). Workers reopen the file by name, which loses what was
# set on the object in the session (a flag for missing values, scale and
# offset, a window): such a raster has no source, and its windows are read
# in the main process.
terraSource <- function(x, stamp) {
  if (is.null(stamp) || !is.nan(terra::NAflag(x)) || any(terra::window(x)) ||
      any(terra::scoff(x) != rep(c(1, 0), each = terra::nlyr(x)))) {
    return(NULL)
  }
  c(list(type = "terra", layers = terra::sources(x, bands = TRUE)$bands, nt = terra::nlyr(x)), stamp)
}

# A proxy of one file as read from it: nothing still to apply, and the
# file's own dimensions.
plainProxy <- function(x, file) {
  length(attr(x, "call_list")) == 0L &&
    identical(stars::st_dimensions(x), stars::st_dimensions(stars::read_stars(file, proxy = TRUE)))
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
