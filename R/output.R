# Result files: checked before a run, written under a name of the run's own
# beside `filename`, and put in place in one step once whole. The sinks take
# a run's layers row band by row band, into memory or into the file.

outputTarget <- function(filename, overwrite, grid, datatype = "FLT4S") {
  checkFlag(overwrite, "overwrite")
  if (!is.character(datatype) || length(datatype) != 1L || !(datatype %in% c("FLT4S", "FLT8S"))) {
    argError("`datatype` must be \"FLT4S\" or \"FLT8S\", not ", describe(datatype))
  }
  if (is.null(filename)) return(NULL)
  if (!is.character(filename) || length(filename) != 1L || is.na(filename) || !nzchar(filename)) {
    argError("`filename` must be the name of a file, not ", describe(filename))
  }
  if (!(grid$kind %in% c("terra", "stars"))) {
    argError("`filename` needs a terra or stars raster, not an array")
  }
  # Results are written band by band as GeoTIFF or CF NetCDF; any other name
  # would get one of them under a name that promises another format.
  if (!grepl("\\.(tiff?|nc)$", filename, ignore.case = TRUE)) {
    argError("`filename` must end in .tif or .tiff (results are written band by band as ",
             "GeoTIFF) or .nc (CF NetCDF), not ", describe(filename), "; for another format, ",
             "write the result with terra::writeRaster()")
  }
  if (isNetCDF(filename) && !requireNamespace("ncdf4", quietly = TRUE)) {
    argError("`filename` ends in .nc, but writing NetCDF needs the package ncdf4, which is not ",
             "installed")
  }
  # A folder cannot be replaced by the finished file: found only at the end
  # of the run otherwise.
  if (dir.exists(filename)) {
    argError("`filename` is a folder: ", filename, "; give the name of a file (in it, say)")
  }
  if (occupied(filename) && !overwrite) {
    argError("`filename` exists: ", filename, "; give overwrite = TRUE to replace it")
  }
  # Through a link, as terra::writeRaster() writes: the file it leads to is
  # replaced, the link kept.
  file <- linkTarget(filename)
  folder <- dirname(file)
  if (!dir.exists(folder) || file.access(folder, 2L) != 0L) {
    argError("cannot write `filename`: the folder ", folder, " does not exist or is not writable")
  }
  # Written under a name of this run's own beside it and put in place at the
  # end, so that a run that fails leaves no file that looks complete. The
  # name is unique without a draw from R's stream (tempfile() draws none),
  # and tells the host and process, by which a later run knows the files of
  # a run that was killed.
  removeStalePartials(folder, basename(file))
  own <- paste0(partialPrefix(basename(file)), Sys.getpid(), "-",
                sub("^file", "", basename(tempfile())), if (isNetCDF(filename)) ".nc" else ".tif")
  list(file = file, name = filename, partial = file.path(folder, own), overwrite = overwrite,
       datatype = datatype)
}

# The file a name leads to through any links (each relative to the folder
# it lies in); the name itself when it is no link.
linkTarget <- function(path) {
  for (hop in seq_len(40L)) {
    to <- Sys.readlink(path)
    if (is.na(to) || !nzchar(to)) return(path)
    path <- if (grepl("^(/|\\\\|[A-Za-z]:)", to)) to else file.path(dirname(path), to)
  }
  argError("cannot write `filename`: it leads through more than 40 links (a loop?)")
}

# The start of the names of this host's partial files of `base`; the
# process id and a unique part follow.
partialPrefix <- function(base) {
  host <- gsub("[^A-Za-z0-9._-]", "_", Sys.info()[["nodename"]])
  paste0(".", base, ".partial-", host, "-")
}

# A run ended by a signal that R cannot catch (SIGTERM from `timeout`, a
# scheduler's time limit, kill) leaves its partial file. Those of `base`
# made on this host by processes that have ended are removed: found by the
# exact form of the names this package makes, never by a pattern built from
# the user's names, and removed by name as given (unlink() would otherwise
# take a folder named like a pattern, "run[1]", for one, and remove the
# files in "run1").
removeStalePartials <- function(folder, base) {
  prefix <- partialPrefix(base)
  names <- list.files(folder, all.files = TRUE, no.. = TRUE)
  names <- names[startsWith(names, prefix)]
  rest <- substring(names, nchar(prefix) + 1L)
  parts <- regmatches(rest, regexec("^([0-9]+)-[0-9a-f]+(-piece[0-9]+)?\\.(tif|nc)(\\.aux\\.(xml|json))?$", rest))
  ours <- lengths(parts) > 0L
  if (!any(ours)) return(invisible())
  pids <- vapply(parts[ours], `[`, "", 2L)
  unlink(file.path(folder, names[ours][!processRuns(pids)]), expand = FALSE)
  invisible()
}

# Whether processes of this host still run: by /proc where there is one
# (whoever owns them), else by ps(1); without either, all count as running.
processRuns <- function(pids) {
  if (dir.exists("/proc/self")) return(dir.exists(file.path("/proc", pids)))
  vapply(pids, function(pid) {
    status <- suppressWarnings(system2("ps", c("-p", pid), stdout = FALSE, stderr = FALSE))
    !identical(as.integer(status), 1L)
  }, NA)
}

# Stops before any work when a result built in memory (`layers` layers of
# the grid's cells as doubles) cannot fit in what this process may still
# allocate: it would otherwise fail only once every tile is searched. At its
# peak a result is held at least three times over: the collected layers,
# their copy into one vector, and terra's or stars' copy of that (terra
# makes two: building it can still run short, see buildingResult()).
checkResultFits <- function(grid, layers, output, available = availableBytes()) {
  if (!is.null(output)) return(invisible())
  bytes <- 8 * prod(as.double(grid$extents)) * layers
  needed <- 3 * bytes
  if (needed <= available) return(invisible())
  stop(sprintf(paste0("%s and about %.0f MB while it is built, but this process may ",
                      "allocate only %.0f MB; %s"),
               resultSize(grid, layers), needed / 2^20, max(0, available) / 2^20,
               resultWayOut(grid)), call. = FALSE)
}

# Evaluates `expr`, which builds a result of `layers` layers in memory once
# every tile is searched: running out of memory there (the copies terra or
# stars make, on top of what the run left in use) says so, with the way out
# that checkResultFits() gives, rather than in the words of the allocator.
buildingResult <- function(grid, layers, expr) {
  # terra allocates its copies in C++, where a failed allocation does not
  # collect R's garbage first: what the tiles left goes before.
  if (8 * prod(as.double(grid$extents)) * layers > 2^24) gc(verbose = FALSE)
  tryCatch(expr, error = function(e) {
    if (!grepl(outOfMemory, conditionMessage(e))) stop(e)
    stop(sprintf("%s, and this process ran out of memory building it (%s); %s",
                 resultSize(grid, layers), conditionMessage(e), resultWayOut(grid)), call. = FALSE)
  })
}

resultSize <- function(grid, layers) {
  sprintf("the result is too large to build in memory: %d layers of %.0f cells take %.0f MB as doubles",
          as.integer(layers), prod(as.double(grid$extents)),
          8 * prod(as.double(grid$extents)) * layers / 2^20)
}

resultWayOut <- function(grid) {
  if (grid$kind %in% c("terra", "stars")) {
    "give `filename` to write it to a GeoTIFF file row band by row band instead"
  } else {
    "search the array as a terra SpatRaster with `filename`, which writes it to a GeoTIFF file row band by row band"
  }
}

# A name that holds a file, or a link (even one whose target is gone);
# Sys.readlink() gives "" for a file that is no link, NA for no file.
occupied <- function(path) {
  link <- Sys.readlink(path)
  file.exists(path) || (!is.na(link) && nzchar(link))
}

# Runs a write to the partial file. GDAL reports a failed write (a full disk,
# an I/O error) as a warning and carries on, so any warning is a failure, as
# is an error, named for `filename`.
writing <- function(output, expr) {
  fail <- function(cause) {
    stop("could not write `filename` (", output$file, "): ", conditionMessage(cause), call. = FALSE)
  }
  withCallingHandlers(tryCatch(expr, error = fail), warning = fail)
}

# The files a run that failed may have made: the partial file and GDAL's
# side file. They are emptied first: GDAL keeps a file open whose closing
# failed (a disk full when the last blocks are flushed), and a removed file
# that is still open would hold its space until R exits. (A finished run
# has put the partial file in place, and removed its name, before.)
removeOwnFiles <- function(output) {
  own <- c(output$partial, sideFiles(output$partial))
  own <- own[file.exists(own)]
  file.create(own, showWarnings = FALSE)
  unlink(own, expand = FALSE)
}

# GDAL's and terra's side files of a file.
sideFiles <- function(path) paste0(path, c(".aux.xml", ".aux.json"))

# The units of a GeoTIFF's layers (`units` named by variable, as
# setLayerUnits() takes them) where terra::writeRaster() keeps them, in
# terra's side file: read whenever terra opens the file. Quotes and
# backslashes, which terra reads back as they are, are left out.
writeTiffUnits <- function(path, units) {
  if (is.null(units) || !any(nzchar(units))) return(invisible())
  layers <- unitsOfLayers(names(terra::rast(path)), units)
  layers <- gsub('["\\\\]', "", layers)
  writeLines(c("{", paste0('"unit":[', paste0('"', layers, '"', collapse = ","), "]"), "}"),
             paste0(path, ".aux.json"))
  invisible()
}

# Puts the whole partial file in place in one step. A rename replaces an
# earlier file atomically; without overwrite, a hard link, which cannot
# replace a name, fails if another run made the file meanwhile. Where the
# file system has no hard links, the check and the rename are two steps.
finishOutput <- function(output, grid) {
  if (!isNetCDF(output$partial)) writing(output, writeTiffUnits(output$partial, output$about$units))
  taken <- function() {
    stop("`filename` was created by another run while this one searched: ", output$file,
         " is left as it is; give overwrite = TRUE to replace it", call. = FALSE)
  }
  if (output$overwrite) {
    placed <- file.rename(output$partial, output$file)
  } else if (suppressWarnings(file.link(output$partial, output$file))) {
    placed <- TRUE
  } else {
    if (occupied(output$file)) taken()
    placed <- file.rename(output$partial, output$file)
  }
  if (!placed) {
    if (!output$overwrite && occupied(output$file)) taken()
    stop("could not write `filename` (", output$file, "): the finished file could not be ",
         "moved there from ", output$partial, call. = FALSE)
  }
  # A hard link leaves the partial name to the same file: remove the name
  # alone, at once, before anything could empty it.
  unlink(output$partial, expand = FALSE)
  # GDAL's and terra's side files belong with the file they describe: an
  # earlier file's (levels, statistics, units) would be read as the new
  # one's, also one beside a link, which is read when the file is opened
  # through the link.
  for (side in c(".aux.xml", ".aux.json")) {
    aux <- paste0(output$file, side)
    own <- paste0(output$partial, side)
    if (file.exists(own)) {
      file.rename(own, aux)
    } else if (file.exists(aux)) {
      unlink(aux, expand = FALSE)
    }
    linkAux <- paste0(output$name, side)
    if (!identical(output$name, output$file) && file.exists(linkAux)) unlink(linkAux, expand = FALSE)
  }
  grid$readBack(output$file)
}

# Positions, over the whole grid (stored order), of the cells of tile t.
tileCells <- function(t, nx, firstRow = 1L) {
  rep(t$c0:t$c1, t$r1 - t$r0 + 1L) + nx * (rep(t$r0:t$r1, each = t$c1 - t$c0 + 1L) - firstRow)
}

# The sinks take a band of tiles with their parts, and expand(tile, part,
# at) to turn the cells `at` (positions in the tile's stored order) of a
# part into its layers; by default a part is its layers. For fileSink,
# expand may give the layers one after another as one vector instead.
partLayers <- function(tile, part, at) lapply(part, `[`, at)

# Collects the tiles' layers into vectors over the whole grid; finish()
# gives them as a named list.
memorySink <- function(grid) {
  cells <- prod(grid$extents)
  layers <- NULL
  list(
    collect = function(tiles, parts, expand = partLayers) {
      for (k in seq_len(nrow(tiles))) {
        t <- tiles[k, ]
        part <- expand(t, parts[[k]], seq_len((t$c1 - t$c0 + 1L) * (t$r1 - t$r0 + 1L)))
        if (is.null(layers)) layers <<- lapply(part, function(v) rep(NA_real_, cells))
        at <- tileCells(t, grid$extents[1])
        for (name in names(layers)) layers[[name]][at] <<- part[[name]]
      }
    },
    # The sink lets go of the layers it hands on, so that building the
    # result from them is not one more copy held.
    finish = function() {
      out <- layers
      layers <<- NULL
      out
    },
    abandon = function() invisible()
  )
}

# Writes each band of tiles as whole rows, in row order, to the partial
# file, which is put in place only once every row is written; finish()
# gives the result that reads it. A band is expanded and written a block of
# rows at a time (about 2^16 cells of six layers), so that beyond the band's
# parts this process holds only one block's layers and terra's copy of
# them. Blocks of a few MB also come from memory freed by the block before,
# where blocks of tens of MB each cost fresh pages and, often, a full
# garbage collection.
fileSink <- function(output, grid, names) {
  writer <- NULL
  abandon <- function() {
    if (!is.null(writer)) writer$close()
    removeOwnFiles(output)
  }
  tryCatch(writer <- writing(output, grid$openWriter(output$partial, names, output$datatype,
                                                     output$about)),
           error = function(e) {
             abandon()
             stop(e)
           })
  nx <- grid$extents[1]
  # Blocks of about 2^16 cells of six layers: a result of more layers (every
  # pair's of lagMotion()) gets fewer rows per block, lest each block and
  # terra's copy of it take tens of MB.
  step <- max(1L, as.integer(floor(2^16 %/% nx * min(1, 6 / length(names)))))
  list(
    collect = function(tiles, parts, expand = partLayers) {
      last <- max(tiles$r1)
      for (from in seq(min(tiles$r0), last, by = step)) {
        rows <- from:min(last, from + step - 1L)
        cells <- nx * length(rows)
        # The block's layers one after another, as terra takes them: a plain
        # vector, which it does not copy on the way in as it does a matrix.
        values <- NULL
        for (k in seq_len(nrow(tiles))) {
          t <- tiles[k, ]
          width <- t$c1 - t$c0 + 1L
          block <- t
          block$r0 <- rows[1]
          block$r1 <- rows[length(rows)]
          # A tile's cells of whole rows are a run of its stored order.
          n <- width * length(rows)
          layers <- expand(block, parts[[k]], (rows[1] - t$r0) * width + seq_len(n))
          if (width == nx) {
            values <- if (is.list(layers)) as.double(unlist(layers[names], use.names = FALSE)) else layers
            next
          }
          if (is.null(values)) values <- rep(NA_real_, cells * length(names))
          at <- tileCells(block, nx, rows[1])
          for (j in seq_along(names)) {
            values[at + (j - 1) * cells] <- if (is.list(layers)) layers[[names[j]]] else layers[(j - 1) * n + seq_len(n)]
          }
        }
        writing(output, writer$write(rows, values))
      }
    },
    finish = function() {
      writing(output, writer$finish())
      finishOutput(output, grid)
    },
    # Always run on the way out: after a finished run nothing of its own is
    # left to remove.
    abandon = abandon
  )
}

# Whole-grid layers (stored order) to the file, or as the grid's own kind.
storeLayers <- function(output, grid, layers) {
  if (is.null(output)) return(buildingResult(grid, length(layers), grid$build(layers)))
  sink <- fileSink(output, grid, names(layers))
  on.exit(sink$abandon())
  whole <- data.frame(c0 = 1L, c1 = grid$extents[1], r0 = 1L, r1 = grid$extents[2])
  sink$collect(whole, list(layers))
  sink$finish()
}
