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
#   wkt: the coordinate reference system's WKT ("" where none is known);
# - x, y: cell-centre coordinates of the stored columns and rows;
# - time: the series' time stamps (POSIXct or Date; PCICt for stars; for
#   terra also numbers in the unit timeStep names, "years", "months" or
#   "yearmonths") or NULL; calendar (terra): a model calendar's stamps (see
#   modelCalendar()); valueUnit: the unit all layers share, "" for none;
# - fileBacked: whether reading the values means reading a file;
# - read(): the values as an array [x, y, series] in stored order;
# - readLayer(k): series position k alone, a matrix [x, y] in stored order;
# - readWindow(c0, c1, r0, r1): the columns c0..c1 and rows r0..r1 (stored
#   order) as an array [x, y, series];
# - source: for a raster backed by one file, what a worker needs to read
#   windows of it itself (the file's name and layers, and its files to
#   check: see inputFiles()), else NULL;
# - build(layers): a result of x's own kind from a named list of layers,
#   each a vector over the grid's cells in stored order; buildPairs(results,
#   stamps, along) one from a set of layers per pair of frames (for stars,
#   along a dimension named `along`, "pair" by default);
# - openWriter(path, names, datatype), readBack(file) (rasters only): a
#   GeoTIFF writer of layers by row band (see geoTiffWriter()), and the
#   result of x's kind that reads a finished file;
# - thin(ix, iy, k): the grid of x's kind whose cells, k times the size of
#   x's, are centred on x's stored columns ix and rows iy (every k-th), for
#   building and writing results on it.

# With `oneLayer`, a stars object of x and y alone is a series of one, as a
# one-layer SpatRaster is.
gridOf <- function(x, arg = "x", needSeries = TRUE, oneLayer = FALSE) {
  if (inherits(x, "SpatRaster")) return(terraGrid(x, arg))
  if (inherits(x, "stars")) return(starsGrid(x, arg, needSeries, oneLayer))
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

# Values read from a grid with infinite values made missing, as the user
# functions take them: an infinite value is no measurement, and the
# compiled search would score it (Inf, or NaN against another). Copies only
# when there is one; the least and greatest values tell, without a vector
# as long as x on the way (a window's worth, for a tile, that R would have
# to collect again).
infiniteAsMissing <- function(x) {
  lo <- suppressWarnings(min(x, na.rm = TRUE))
  hi <- suppressWarnings(max(x, na.rm = TRUE))
  # All missing: lo is Inf and hi -Inf.
  if (lo > hi || (is.finite(lo) && is.finite(hi))) return(x)
  x[is.infinite(x)] <- NA
  x
}

needPackage <- function(pkg, arg) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    argError("`", arg, "` is a ", pkg, " object, but the package ", pkg, " is not installed")
  }
}

# How `other` (argument `arg`) is not on the grid of `grid` (argument
# `ref`), for an error that says so: list(what, text), with `what` one of
# "kind", "cells", "res", "crs", "extent" and "orientation", the first
# that differs; NULL where both have the same cells at the same places.
gridDifference <- function(grid, other, arg, ref) {
  differ <- function(what, ...) list(what = what, text = paste0(...))
  kinds <- c(array = "an array", terra = "a terra SpatRaster", stars = "a stars object")
  if ((grid$kind == "array") != (other$kind == "array")) {
    # An array's cells are numbered, a raster's placed on the Earth.
    return(differ("kind", "`", arg, "` is ", kinds[[other$kind]], " and `", ref, "` ",
                  kinds[[grid$kind]], "; give both as rasters, or both as arrays [x, y, layer]"))
  }
  if (length(grid$extents) != length(other$extents) || any(grid$extents != other$extents)) {
    return(differ("cells", "`", arg, "` has ", paste(other$extents, collapse = " x "), " cells and `",
                  ref, "` ", paste(grid$extents, collapse = " x ")))
  }
  onGrid <- "onto the grid of the other first"
  if (!all(abs(grid$res - other$res) <= 1e-9 * pmax(abs(grid$res), abs(other$res)))) {
    return(differ("res", "`", arg, "` has cells of ", paste(format(other$res), collapse = " x "),
                  " and `", ref, "` of ", paste(format(grid$res), collapse = " x "),
                  "; resample one ", onGrid, " (terra::resample(), stars::st_warp())"))
  }
  if (grid$crs != other$crs || !sameCrs(grid$wkt, other$wkt)) {
    fix <- if (nzchar(grid$wkt) && nzchar(other$wkt)) {
      paste0("project one ", onGrid, " (terra::project(), stars::st_warp())")
    } else {
      # One of them has lost its CRS, or never had one.
      paste0("set the one of ", if (nzchar(grid$wkt)) paste0("`", arg, "`") else paste0("`", ref, "`"),
             " (terra::crs(x) <- , sf::st_crs(x) <- ) if both are on one")
    }
    return(differ("crs", "`", arg, "` is in ", crsLabel(other$wkt), " and `", ref, "` in ",
                  sub("^the coordinate reference system ", "", crsLabel(grid$wkt)), "; ", fix))
  }
  # Within a millionth of a cell, or rounding of the coordinates.
  near <- function(a, b, res) {
    length(a) == length(b) && all(abs(a - b) <= pmax(1e-6 * res, 1e-9 * pmax(1, abs(a))))
  }
  if (!near(grid$x, other$x, grid$res[1]) || !near(grid$y, other$y, grid$res[2])) {
    return(differ("extent", "`", arg, "` covers ", extentText(other), " and `", ref, "` ",
                  extentText(grid), " (xmin, xmax, ymin, ymax); resample one ", onGrid,
                  " (terra::resample(), stars::st_warp())"))
  }
  if (!identical(grid$northDown, other$northDown) || !identical(grid$eastward, other$eastward)) {
    order <- function(g) {
      paste0("rows from the ", if (g$northDown) "north" else "south", " and columns from the ",
             if (g$eastward) "west" else "east")
    }
    return(differ("orientation", "`", arg, "` stores its ", order(other), ", `", ref, "` its ",
                  order(grid), "; flip one to the order of the other first"))
  }
  NULL
}

# Whether two WKT strings name one coordinate reference system, as PROJ
# judges it (terra and sf may write the same one differently).
sameCrs <- function(a, b) {
  if (identical(a, b)) return(TRUE)
  if (!nzchar(a) || !nzchar(b)) return(FALSE)
  if (requireNamespace("sf", quietly = TRUE)) return(isTRUE(sf::st_crs(a) == sf::st_crs(b)))
  FALSE
}

# A coordinate reference system by its name in its WKT.
crsLabel <- function(wkt) {
  if (!nzchar(wkt)) return("no coordinate reference system")
  name <- sub('^\\s*[A-Z]+\\["([^"]*)".*$', "\\1", wkt)
  paste("the coordinate reference system", if (identical(name, wkt)) "given" else name)
}

extentText <- function(grid) {
  e <- c(range(grid$x) + c(-1, 1) * grid$res[1] / 2, range(grid$y) + c(-1, 1) * grid$res[2] / 2)
  paste(vapply(e, function(v) format(v, digits = 10), ""), collapse = ", ")
}

# The files a raster's values come from, each stamped with what a file put
# in its place cannot keep (see fileStat()), by which each reader checks
# that it still reads the files the run started with; NULL when none is a
# plain file. A name that is not a file (a NetCDF subdataset
# "NETCDF:\"f.nc\":var", a /vsizip/ path) is whatever GDAL opens; only a
# plain file can be checked.
inputFiles <- function(files) {
  files <- unique(files[!is.na(files) & nzchar(files)])
  there <- file.exists(files)
  gone <- !there & !(grepl("^[A-Za-z0-9_]+:", files) | startsWith(files, "/vsi"))
  if (any(gone)) argError("the file of `x`, ", files[gone][1], ", has gone")
  files <- files[there]
  if (length(files)) list(files = files, stat = fileStat(files))
}

# Size and modification time can both be kept by a replacement (cp -p,
# touch -r); the change time cannot, for a file written in place, nor the
# inode, for one renamed onto the name. The inode is NA where it cannot be
# read.
fileStat <- function(files, inode = TRUE) {
  info <- file.info(files, extra_cols = FALSE)
  list(size = info$size, mtime = as.numeric(info$mtime), ctime = as.numeric(info$ctime),
       inode = if (inode) fileInodes(files) else rep(NA_character_, length(files)))
}

# Inodes by stat(1), GNU or BSD, whichever this system has (found once per
# process); NA without either.
statFlavour <- new.env(parent = emptyenv())

fileInodes <- function(files) {
  none <- rep(NA_character_, length(files))
  run <- function(flag) {
    out <- tryCatch(suppressWarnings(system2("stat", c("-L", flag, "%i", "--", shQuote(files)),
                                             stdout = TRUE, stderr = FALSE)),
                    error = function(e) NULL)
    ok <- !is.null(out) && is.null(attr(out, "status")) && length(out) == length(files) &&
      all(grepl("^[0-9]+$", out))
    if (ok) out else NULL
  }
  if (.Platform$OS.type != "unix" || !length(files)) return(none)
  if (is.null(statFlavour$flag)) {
    statFlavour$flag <- ""
    for (flag in c("-c", "-f")) {
      if (!is.null(run(flag))) {
        statFlavour$flag <- flag
        break
      }
    }
  }
  if (!nzchar(statFlavour$flag)) return(none)
  out <- run(statFlavour$flag)
  if (is.null(out)) none else out
}

# A run that read part of one file and part of another would mix two
# inputs without a sign: stop instead. Checked before a read (without the
# inode, which takes a process) and after it, so that a file replaced while
# it is read is caught too.
checkInputFiles <- function(inputs, inode = TRUE) {
  if (is.null(inputs)) return(invisible())
  gone <- !file.exists(inputs$files)
  if (any(gone)) {
    stop("the file of the raster, ", inputs$files[gone][1], ", has gone", call. = FALSE)
  }
  now <- fileStat(inputs$files, inode)
  # An inode that could not be read, then or now, is no sign of a change.
  changed <- Reduce(`|`, Map(function(a, b) !is.na(a) & !is.na(b) & a != b, now, inputs$stat))
  if (any(changed)) {
    stop("the file of the raster, ", inputs$files[changed][1], ", changed during the run (its ",
         "size, times or inode are not what they were when the run started); run it again on ",
         "files that stay as they are", call. = FALSE)
  }
  invisible()
}

# A reader of windows [c0..c1, r0..r1] from a file, for the workers: it
# carries the file's name and layers, never a raster object.
readerFor <- function(source) {
  force(source)
  function(c0, c1, r0, r1) {
    checkInputFiles(source$inputs, inode = FALSE)
    read <- if (source$type == "terra") terraReadWindow else starsReadWindow
    v <- read(source, c0, c1, r0, r1)
    checkInputFiles(source$inputs)
    if (!is.double(v)) v <- as.double(v)
    dim(v) <- c(c1 - c0 + 1L, r1 - r0 + 1L, source$nt)
    v
  }
}

# A stars result read back from a file (a proxy) holds its layers along a
# band dimension named by layer (u_1, u_2, ... for a motion result with
# pairs): as attributes, like a result in memory. Without `read`, only the
# layer names (as those of a list).
layersAsAttributes <- function(x, read = TRUE) {
  d <- stars::st_dimensions(x)
  bands <- if (length(x) == 1L && "band" %in% names(d)) stars::st_get_dimension_values(x, "band")
  if (!is.character(bands) || !any(c("dx", "u") %in% sub("_[0-9]+$", "", bands))) return(x)
  if (!read) return(stats::setNames(vector("list", length(bands)), bands))
  units <- attr(x, "units", exact = TRUE)
  out <- split(stars::st_as_stars(x), "band")
  attr(out, "units") <- units
  out
}
