# The terra adapter: a SpatRaster as a grid (see grid.R), windows of its
# file read in the workers, and the GeoTIFF writer that results of terra
# and stars grids alike are written with.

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
  fileBacked <- !all(terra::inMemory(x))
  files <- terra::sources(x)
  # Every file of a stack (one per year, say) is checked, not only the first.
  inputs <- if (fileBacked) inputFiles(files)
  oneFile <- fileBacked && terra::nsrc(x) == 1L && nzchar(files[1])
  list(
    kind = "terra", extents = c(nx, ny), nt = nt, res = res, northDown = TRUE, eastward = TRUE,
    crs = if (!known) "none" else if (lonlat) "lonlat" else "projected",
    metresPerUnit = if (known && !lonlat) terra::linearUnits(x) else NA_real_,
    wkt = if (known) terra::crs(x) else "",
    x = e[1] + (seq_len(nx) - 0.5) * res[1],
    y = e[4] - (seq_len(ny) - 0.5) * res[2],
    valueUnit = commonUnit(terra::units(x)),
    time = stamps, timeStep = if (!is.null(stamps)) info$step[1],
    calendar = modelCalendar(x, stamps),
    fileBacked = fileBacked,
    # GDAL's blocks of the file (cells along x and y), which a read decodes whole.
    blockSize = if (oneFile) rev(as.vector(terra::fileBlocksize(x)[1, ])),
    read = function() {
      # values() gives cells row by row from the north, x fastest: exactly
      # the stored order, so a new dim is all it takes.
      v <- terra::values(x, mat = FALSE)
      dim(v) <- c(nx, ny, nt)
      v
    },
    readLayer = function(k) {
      # Layer by layer, a file replaced between two reads would mix two
      # inputs: checked as readWindow() checks.
      checkInputFiles(inputs, inode = FALSE)
      v <- terra::values(x[[k]], mat = FALSE)
      checkInputFiles(inputs)
      matrix(v, nx, ny)
    },
    readWindow = function(c0, c1, r0, r1) {
      # Read here when workers cannot reopen the files: they are checked all the same.
      checkInputFiles(inputs, inode = FALSE)
      terra::readStart(x)
      on.exit(terra::readStop(x))
      v <- terra::readValues(x, row = r0, nrows = r1 - r0 + 1L, col = c0, ncols = c1 - c0 + 1L,
                             mat = FALSE)
      checkInputFiles(inputs)
      dim(v) <- c(c1 - c0 + 1L, r1 - r0 + 1L, nt)
      v
    },
    source = if (oneFile) terraSource(x, files[1], inputs),
    build = function(layers) {
      names <- names(layers)
      n <- length(layers)
      vals <- unlist(layers, use.names = FALSE)
      # terra copies the values in C++, which does not collect R's garbage
      # when it runs short: the layers, once joined, go first.
      layers <- NULL
      if (length(vals) > 2^21) gc(verbose = FALSE)
      dim(vals) <- c(length(vals) / n, n)
      terra::rast(x, nlyrs = n, names = names, vals = vals)
    },
    # Layers are numbered by set (u_1, u_2, ...), whatever the sets are `along`.
    buildPairs = function(results, stamps, along = "pair") {
      terraPairs(x, results, stamps, info$step[1])
    },
    stampPairs = function(out, stamps, variables) {
      setTerraTime(out, rep(stamps, variables), info$step[1])
    },
    openWriter = function(path, names, datatype, about = NULL) {
      if (isNetCDF(path)) {
        return(netcdfWriter(path, names, datatype,
                            list(x = e[1] + (seq_len(nx) - 0.5) * res[1],
                                 y = e[4] - (seq_len(ny) - 0.5) * res[2], wkt = terra::crs(x),
                                 lonlat = lonlat, res = res,
                                 unit = if (known && !lonlat) lengthUnitName(terra::linearUnits(x)) else "",
                                 metresPerUnit = if (known && !lonlat) terra::linearUnits(x) else NA_real_),
                            about))
      }
      geoTiffWriter(terra::rast(x, nlyrs = length(names), names = names), path, datatype,
                    northDown = TRUE, eastward = TRUE)
    },
    # The file's geometry as plain values, from which a worker makes the
    # writer of its piece of the file (see tiff-blocks.R).
    tiffGeometry = list(ncols = nx, nrows = ny, extent = e, wkt = if (known) terra::crs(x) else "",
                        northDown = TRUE, eastward = TRUE),
    readBack = function(file) {
      out <- quietOnePixel(terra::rast(file))
      # GDAL reads longitudes east of 180 as their equals west of 0: the
      # result keeps the grid's own.
      if (lonlat && isNetCDF(file)) {
        shift <- e[1] - terra::xmin(out)
        if (shift != 0 && abs(shift / 360 - round(shift / 360)) < 1e-9) {
          terra::ext(out) <- terra::ext(x)
        }
      }
      out
    },
    thin = function(ix, iy, k) {
      # Cell (i, j) of x lies (i - 1 + 1/2) cells from the west edge and (j -
      # 1 + 1/2) from the north: the thinned cells take k of x's around it.
      west <- e[1] + (ix[1] - 1 - (k - 1) / 2) * res[1]
      north <- e[4] - (iy[1] - 1 - (k - 1) / 2) * res[2]
      t <- terra::rast(ncols = length(ix), nrows = length(iy), nlyrs = nt, xmin = west,
                       xmax = west + length(ix) * k * res[1], ymin = north - length(iy) * k * res[2],
                       ymax = north, crs = terra::crs(x))
      if (!is.null(stamps)) t <- setTerraTime(t, stamps, info$step[1])
      terraGrid(t, arg)
    }
  )
}

# A SpatRaster whose layers all come from one file, by GDAL's name for it
# (`inputs` as inputFiles() gives them, NULL for a name that is no plain
# file). Workers reopen the file by name, which loses what was set on the
# object in the session (a flag for missing values, scale and offset, a
# window): such a raster has no source, and its windows are read in the
# main process.
terraSource <- function(x, file, inputs) {
  if (!is.nan(terra::NAflag(x)) || any(terra::window(x)) ||
      any(terra::scoff(x) != rep(c(1, 0), each = terra::nlyr(x)))) {
    return(NULL)
  }
  list(type = "terra", file = file, layers = terra::sources(x, bands = TRUE)$bands,
       nt = terra::nlyr(x), inputs = inputs)
}

# The window [c0..c1, r0..r1] of a source's file, as a worker reads it (a
# few rows at a time: see fillWindow()).
terraReadWindow <- function(source, c0, c1, r0, r1) {
  r <- terra::rast(source$file, lyrs = source$layers)
  terra::readStart(r)
  on.exit(terra::readStop(r))
  terra::readValues(r, row = r0, nrows = r1 - r0 + 1L, col = c0, ncols = c1 - c0 + 1L, mat = FALSE)
}

# One set of layers per pair of frames as one SpatRaster: u_1, u_2, ...,
# then v_1, ..., each stamped with the time of its pair's first frame.
terraPairs <- function(x, results, stamps, step) {
  variables <- names(results[[1]])
  n <- length(results)
  layers <- unlist(lapply(variables, function(v) {
    stats::setNames(lapply(results, `[[`, v), paste0(v, "_", seq_len(n)))
  }), recursive = FALSE)
  vals <- unlist(layers, use.names = FALSE)
  dim(vals) <- c(length(vals) / length(layers), length(layers))
  out <- terra::rast(x, nlyrs = length(layers), names = names(layers), vals = vals)
  if (!is.null(stamps)) out <- setTerraTime(out, rep(stamps, length(variables)), step)
  out
}

setTerraTime <- function(out, stamps, step) {
  step <- if (isTRUE(step %in% c("years", "months", "yearmonths"))) step else ""
  if (step == "yearmonths") {
    # terra reads year-months as decimal years but sets them from dates.
    m <- round(as.numeric(stamps) * 12)
    stamps <- as.Date(sprintf("%04d-%02d-01", m %/% 12, m %% 12 + 1))
  }
  terra::time(out, tstep = step) <- stamps
  out
}

# A GeoTIFF of the grid's geometry (`template`, a SpatRaster) written row
# band by row band: write(rows, values) takes whole stored rows `rows`, one
# column of `values` per layer in stored cell order; the file is north up
# and west to east, which the stored rows and columns need not be.
#
# A piece of a file (`piece`: GDAL's SPARSE_OK, strips of `rows` rows)
# holds only the blocks written to it; see tiff-blocks.R. A worker writing
# its piece compresses on the same few threads: the cores the other
# workers leave idle then take much of it.
geoTiffWriter <- function(template, path, datatype, northDown, eastward, piece = FALSE,
                          rows = NULL) {
  nx <- terra::ncol(template)
  ny <- terra::nrow(template)
  # GDAL may open the file and then fail (no room, say): close it then too.
  started <- FALSE
  on.exit(if (!started) try(suppressWarnings(terra::writeStop(template)), silent = TRUE))
  # The main process writes while the workers search: GDAL compresses the
  # blocks of a band on a few threads, so that writing keeps up with them.
  # Strips of 16 rows rather than GDAL's one (for rows of more than 8 KB)
  # give those threads blocks worth compressing apart: a third less time.
  # A strip holds every layer, and GDAL holds a few of them per thread, so
  # strips of many layers (every pair's of lagMotion()) take fewer rows, of
  # at most 4 MB: GDAL cannot recover from failing to allocate one.
  threads <- writerThreads()
  if (is.null(rows)) rows <- stripRows(nx, ny, terra::nlyr(template), datatype)
  terra::writeStart(template, path, overwrite = TRUE, datatype = datatype,
                    gdal = c("COMPRESS=LZW", paste0("NUM_THREADS=", threads),
                             paste0("BLOCKYSIZE=", rows), if (piece) "SPARSE_OK=TRUE"))
  started <- TRUE
  open <- TRUE
  list(
    # values: the layers of whole stored rows `rows`, one after another.
    write = function(rows, values) {
      first <- if (northDown) rows[1] else ny - rows[length(rows)] + 1L
      if (!(northDown && eastward)) {
        cells <- nx * length(rows)
        values <- values[fileOrder(nx, rows, northDown, eastward) +
                           rep(cells * (seq_len(length(values) / cells) - 1), each = cells)]
      }
      terra::writeValues(template, values, first, length(rows))
    },
    finish = function() {
      open <<- FALSE
      terra::writeStop(template)
    },
    close = function() {
      if (open) {
        open <<- FALSE
        try(suppressWarnings(terra::writeStop(template)), silent = TRUE)
      }
    }
  )
}

# The most rows a strip of the file may take (see geoTiffWriter()).
stripRows <- function(nx, ny, layers, datatype) {
  rowBytes <- nx * layers * if (datatype == "FLT8S") 8 else 4
  max(1L, min(16L, ny, as.integer(floor(2^22 / rowBytes))))
}

# The template of a file of the geometry tiffGeometry describes.
geometryTemplate <- function(geometry, names) {
  e <- geometry$extent
  terra::rast(ncols = geometry$ncols, nrows = geometry$nrows, nlyrs = length(names),
              extent = terra::ext(e[1], e[2], e[3], e[4]), crs = geometry$wkt, names = names)
}

# Positions, within a block of whole stored rows `rows` of nx cells, of its
# cells in the order a north-up raster holds them: row by row from the
# north, each from the west.
fileOrder <- function(nx, rows, northDown, eastward) {
  cols <- if (eastward) seq_len(nx) else rev(seq_len(nx))
  ordered <- if (northDown) rows else rev(rows)
  rep(cols, length(rows)) + nx * rep(ordered - min(rows), each = nx)
}

# A SpatRaster of cell-centre coordinates x, y (ascending or not), for
# writing the layers of a grid that terra did not open.
terraTemplate <- function(x, y, res, wkt, names) {
  e <- c(range(x) + c(-1, 1) * res[1] / 2, range(y) + c(-1, 1) * res[2] / 2)
  terra::rast(ncols = length(x), nrows = length(y), nlyrs = length(names),
              extent = terra::ext(e), crs = wkt, names = names)
}

terraUnits <- function(x) terra::units(x)

`terraUnits<-` <- function(x, value) {
  terra::units(x) <- value
  x
}
