# The stars adapter: a stars object or proxy as a grid (see grid.R), and
# windows of a plain proxy's file read in the workers.

# Without needSeries, x may be a result: x and y only, layers as attributes.
# With oneLayer, x and y alone are a series of one layer.
starsGrid <- function(x, arg, needSeries = TRUE, oneLayer = FALSE) {
  needPackage("stars", arg)
  d <- stars::st_dimensions(x)
  xy <- attr(d, "raster")$dimensions
  series <- setdiff(names(d), xy)
  alone <- oneLayer && length(series) == 0L
  if (length(series) != 1L && ((needSeries && !alone) || length(series) > 0L)) {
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
  oneFile <- length(x) == 1L && length(file) == 1L
  inputs <- if (oneFile) inputFiles(file)
  if (inherits(x, "stars_proxy") && !(oneFile && plainProxy(x, file))) {
    oneFile <- FALSE
    inputs <- NULL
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
  # The offset is that of index 1, which a subset by index need not hold.
  x0 <- dx$offset + (dx$from - 1 + seq_len(nx) - 0.5) * dx$delta
  y0 <- dy$offset + (dy$from - 1 + seq_len(ny) - 0.5) * dy$delta
  values <- if (length(series)) stars::st_get_dimension_values(x, series)
  # PCICt values carry a model's calendar (read_stars() gives them for one).
  stamps <- if (inherits(values, c("POSIXct", "Date", "PCICt"))) values else NULL
  list(
    kind = "stars", extents = c(nx, ny), nt = nt, res = abs(c(dx$delta, dy$delta)),
    northDown = dy$delta < 0, eastward = dx$delta > 0, fileBacked = inherits(x, "stars_proxy"),
    crs = if (!known) "none" else if (lonlat) "lonlat" else "projected",
    metresPerUnit = metres,
    wkt = if (known) crs$wkt else "",
    x = x0,
    y = y0,
    # A proxy's values, not yet read, have no unit yet.
    valueUnit = if (inherits(x[[1]], "units")) commonUnit(units::deparse_unit(x[[1]])) else "",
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
      if (!identical(perm, seq_along(perm))) v <- aperm(v, perm)
      dim(v) <- c(dim(v)[1:2], nt)
      array(as.double(v[c0:c1, r0:r1, , drop = FALSE]), c(c1 - c0 + 1L, r1 - r0 + 1L, nt))
    },
    # A plain proxy of one file, read whole along the series, with the value
    # it was opened to take as missing (NA_value), which the file does not hold.
    source = if (oneFile) {
      list(type = "stars", file = file, layers = seq_len(nt), nt = nt, inputs = inputs,
           NA_value = attr(x, "NA_value"))
    },
    readLayer = function(k) {
      if (inherits(x, "stars_proxy")) {
        # As in terra's readLayer(): a file replaced between layers stops the run.
        checkInputFiles(inputs, inode = FALSE)
        x <- stars::st_as_stars(x)
        checkInputFiles(inputs)
      }
      v <- unclass(x[[1]])
      perm <- match(c(xy, series), names(stars::st_dimensions(x)))
      if (!identical(perm, seq_along(perm))) v <- aperm(v, perm)
      dim(v) <- c(dim(v)[1:2], nt)
      matrix(as.double(v[, , k]), nx, ny)
    },
    build = function(layers) starsBuild(layers, d[xy], nx, ny),
    # `along`: the name of the dimension the sets lie along.
    buildPairs = function(results, stamps, along = "pair") {
      sets <- lapply(results, starsBuild, d[xy], nx, ny)
      # c() adds no dimension for a single set: two copies of it get one,
      # and the first is kept.
      single <- length(sets) == 1L
      if (single) sets <- rep(sets, 2L)
      out <- do.call(c, c(sets, list(along = along)))
      if (single) out <- out[, , , 1L, drop = FALSE]
      if (!is.null(stamps)) out <- stars::st_set_dimensions(out, along, values = stamps)
      out
    },
    # Written through terra, north up, whichever way the rows are stored.
    openWriter = function(path, names, datatype, about = NULL) {
      if (isNetCDF(path)) {
        return(netcdfWriter(path, names, datatype,
                            list(x = x0, y = y0, wkt = if (known) crs$wkt else "", lonlat = lonlat,
                                 res = abs(c(dx$delta, dy$delta)), unit = lengthUnitName(metres),
                                 metresPerUnit = metres),
                            about))
      }
      geoTiffWriter(terraTemplate(x0, y0, abs(c(dx$delta, dy$delta)), if (known) crs$wkt else "", names),
                    path, datatype, northDown = dy$delta < 0, eastward = dx$delta > 0)
    },
    tiffGeometry = list(ncols = nx, nrows = ny,
                        extent = c(range(x0) + c(-1, 1) * abs(dx$delta) / 2,
                                   range(y0) + c(-1, 1) * abs(dy$delta) / 2),
                        wkt = if (known) crs$wkt else "", northDown = dy$delta < 0,
                        eastward = dx$delta > 0),
    readBack = function(file) {
      out <- quietOnePixel(stars::read_stars(file, proxy = TRUE, quiet = TRUE))
      if (lonlat && isNetCDF(file)) out <- starsOwnLongitudes(out, min(x0) - abs(dx$delta) / 2)
      out
    },
    thin = function(ix, iy, k) {
      thinned <- d[xy]
      at <- list(ix, iy)
      for (a in 1:2) {
        axis <- thinned[[a]]
        # The offset is that of index 1 (see above).
        axis$offset <- axis$offset + (axis$from - 1 + at[[a]][1] - 1 - (k - 1) / 2) * axis$delta
        axis$delta <- k * axis$delta
        axis$from <- 1L
        axis$to <- length(at[[a]])
        thinned[[a]] <- axis
      }
      template <- stars::st_as_stars(list(v = matrix(NA_real_, length(ix), length(iy))),
                                     dimensions = thinned)
      starsGrid(template, arg, needSeries = FALSE)
    }
  )
}

starsBuild <- function(layers, dimensions, nx, ny) {
  grids <- lapply(layers, function(v) {
    dim(v) <- c(nx, ny)
    v
  })
  stars::st_as_stars(grids, dimensions = dimensions)
}

# The window [c0..c1, r0..r1] of a plain proxy's file, as a worker reads it.
starsReadWindow <- function(source, c0, c1, r0, r1) {
  s <- stars::read_stars(source$file, proxy = FALSE,
                         NA_value = if (is.null(source$NA_value)) NA_real_ else source$NA_value,
                         RasterIO = list(nXOff = c0, nYOff = r0, nXSize = c1 - c0 + 1L,
                                         nYSize = r1 - r0 + 1L, bands = source$layers))
  v <- s[[1]]
  if (inherits(v, "units")) v <- units::drop_units(v)
  unclass(v)
}

# A proxy of one file as read from it: nothing still to apply, and the
# file's own dimensions.
plainProxy <- function(x, file) {
  length(attr(x, "call_list")) == 0L &&
    identical(stars::st_dimensions(x), stars::st_dimensions(stars::read_stars(file, proxy = TRUE)))
}

# GDAL reads longitudes east of 180 of a NetCDF file as their equals west
# of 0. A proxy cannot keep other coordinates than its file's (stars reads
# them again from the file), so such a result is read into memory and
# given its grid's own, whose west edge is `west`.
starsOwnLongitudes <- function(out, west) {
  d <- stars::st_dimensions(out)
  x <- attr(d, "raster")$dimensions[1]
  shift <- west - d[[x]]$offset
  if (shift == 0 || abs(shift / 360 - round(shift / 360)) >= 1e-9) return(out)
  crs <- sf::st_crs(out)
  out <- quietOnePixel(stars::st_as_stars(out))
  d <- stars::st_dimensions(out)
  starts <- d[[x]]$offset + shift + d[[x]]$delta * (seq_len(d[[x]]$to - d[[x]]$from + 1L) - 1)
  sf::st_set_crs(stars::st_set_dimensions(out, x, values = starts), crs)
}
