# Tiles: plans the windows with their halo, maps them over future, and puts
# each tile's cells back (in memory, or row band by row band into a file).
# It knows rasters only through the grid adapters, and the search only
# through searchWindow().

# Tiles of at most tileSize[1] x tileSize[2] cells, in stored order: row
# bands from the first stored row, tiles west to east within a band.
planTiles <- function(extents, tileSize) {
  starts <- function(n, size) seq(1L, n, by = size)
  cols <- starts(extents[1], tileSize[1])
  rows <- starts(extents[2], tileSize[2])
  tiles <- expand.grid(c0 = cols, r0 = rows)
  tiles$c1 <- pmin(tiles$c0 + tileSize[1] - 1L, extents[1])
  tiles$r1 <- pmin(tiles$r0 + tileSize[2] - 1L, extents[2])
  tiles$band <- match(tiles$r0, rows)
  tiles
}

checkTileSize <- function(tileSize, grid) {
  if (is.null(tileSize)) return(defaultTileSize(grid))
  if (!is.numeric(tileSize) || !(length(tileSize) %in% 1:2) || anyNA(tileSize) ||
      any(!is.finite(tileSize)) || any(tileSize < 1) || any(tileSize != round(tileSize))) {
    argError("`tileSize` must be one or two positive whole numbers (cells along x and y), not ",
             describe(tileSize))
  }
  if (length(grid$extents) != 2L) {
    argError("`tileSize` needs a grid of two axes, not ", length(grid$extents))
  }
  as.integer(rep_len(tileSize, 2L))
}

# The whole grid while its values fit comfortably in memory (an eighth of
# what this process may still allocate, as doubles, copies included);
# otherwise square tiles whose values take about 128 MB, or a sixteenth of
# that room where it is smaller.
defaultTileSize <- function(grid, available = availableBytes()) {
  if (length(grid$extents) != 2L || !isTRUE(grid$fileBacked)) return(grid$extents)
  bytes <- prod(as.double(grid$extents)) * grid$nt * 8
  if (bytes * 4 < available / 8) return(grid$extents)
  window <- min(128 * 2^20, available / 16)
  side <- max(64L, as.integer(floor(sqrt(window / (8 * grid$nt)))))
  as.integer(pmin(grid$extents, side))
}

# What this process may still allocate: the least of the memory the system
# has available, the room left under an address-space limit (ulimit -v) and
# the room left under its cgroup's memory limit (as Slurm and containers set
# it). 4 GB where none can be read.
availableBytes <- function() {
  room <- c(memAvailable(), addressSpaceLeft(), cgroupLeft())
  room <- room[is.finite(room)]
  if (length(room)) max(0, min(room)) else 4 * 2^30
}

readLinesQuietly <- function(file) {
  tryCatch(suppressWarnings(readLines(file, warn = FALSE)), error = function(e) character())
}

# A number from the first line of a file; NA for "max", a missing file, or a
# limit so large that it means none.
readLimit <- function(file) {
  v <- suppressWarnings(as.numeric(readLinesQuietly(file)[1]))
  if (length(v) == 0L || is.na(v) || v >= 2^60) NA_real_ else v
}

memAvailable <- function() {
  line <- grep("^MemAvailable:", readLinesQuietly("/proc/meminfo"), value = TRUE)
  if (length(line)) as.numeric(gsub("[^0-9]", "", line)) * 1024 else NA_real_
}

addressSpaceLeft <- function() {
  line <- grep("^Max address space", readLinesQuietly("/proc/self/limits"), value = TRUE)
  soft <- suppressWarnings(as.numeric(strsplit(trimws(sub("^Max address space", "", line)), " +")[[1]][1]))
  if (length(soft) == 0L || is.na(soft)) return(NA_real_)
  size <- grep("^VmSize:", readLinesQuietly("/proc/self/status"), value = TRUE)
  used <- if (length(size)) as.numeric(gsub("[^0-9]", "", size)) * 1024 else 0
  soft - used
}

cgroupLeft <- function() {
  lines <- readLinesQuietly("/proc/self/cgroup")
  v2 <- sub("^0::", "", grep("^0::", lines, value = TRUE))
  v1 <- sub("^[0-9]+:([^:]*,)?memory(,[^:]*)?:", "", grep(":([^:]*,)?memory(,[^:]*)?:", lines, value = TRUE))
  left <- function(limitFile, usageFile) {
    limit <- readLimit(limitFile)
    used <- readLimit(usageFile)
    if (is.na(limit)) NA_real_ else limit - if (is.na(used)) 0 else used
  }
  room <- c(
    unlist(lapply(v2, function(path) {
      folder <- file.path("/sys/fs/cgroup", path)
      left(file.path(folder, "memory.max"), file.path(folder, "memory.current"))
    })),
    unlist(lapply(v1, function(path) {
      folders <- c(file.path("/sys/fs/cgroup/memory", path), "/sys/fs/cgroup/memory")
      vapply(folders, function(folder) left(file.path(folder, "memory.limit_in_bytes"),
                                            file.path(folder, "memory.usage_in_bytes")), 1)
    })))
  room <- room[is.finite(room)]
  if (length(room)) min(room) else NA_real_
}

# One draw from R's stream seeds a L'Ecuyer-CMRG stream per tile, as
# future.seed = TRUE does: the tiles' draws repeat under set.seed() and do not
# depend on the plan, the number of workers or the order tiles finish in.
tileSeeds <- function(n) {
  seed <- sample.int(.Machine$integer.max, 1L)
  keepingStream({
    set.seed(seed, kind = "L'Ecuyer-CMRG")
    streams <- vector("list", n)
    current <- get(".Random.seed", envir = globalenv())
    for (k in seq_len(n)) {
      current <- parallel::nextRNGStream(current)
      streams[[k]] <- current
    }
    streams
  })
}

# Evaluates expr and puts R's stream back as it was, generator kind
# included (RNGkind() first, since it reseeds). future_lapply() draws from
# the stream once per call even when given the seeds, and the calls depend
# on the plan (one per wave), while the stream after a search must not.
keepingStream <- function(expr) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  oldKind <- RNGkind()
  on.exit({
    RNGkind(oldKind[1], oldKind[2], oldKind[3])
    if (is.null(old)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) rm(".Random.seed", envir = globalenv())
    } else {
      assign(".Random.seed", old, envir = globalenv())
    }
  })
  expr
}

# A tile's window: its cells and `halo` more on every side, in stored order.
# Cells beyond the grid are missing, or with wrap taken from across the
# x axis. Read in the worker from `source` when there is one, else `window`
# was read in the main process.
tileWindow <- function(tile, extents, halo, wrap, read) {
  axes <- tileAxes(tile, extents, halo, wrap)
  gridCols <- axes[[1]]
  gridRows <- axes[[2]]
  inside <- range(gridRows, na.rm = TRUE)
  if (!anyNA(gridCols) && !anyNA(gridRows) && all(diff(gridCols) == 1L)) {
    # Wholly inside the grid: the block read is the window, without a copy.
    return(read(gridCols[1], gridCols[length(gridCols)], inside[1], inside[2]))
  }
  pieces <- split(seq_along(gridCols), cumsum(c(TRUE, diff(gridCols) != 1L | is.na(diff(gridCols)))))
  window <- NULL
  for (at in pieces) {
    run <- gridCols[at]
    if (anyNA(run)) next
    block <- read(run[1], run[length(run)], inside[1], inside[2])
    if (is.null(window)) window <- array(NA_real_, c(length(gridCols), length(gridRows), dim(block)[3]))
    window[at, which(!is.na(gridRows)), ] <- block
  }
  window
}

# The grid column and row of each column and row of a tile's window: NA
# beyond the grid, or with wrap the column from across the x axis.
tileAxes <- function(tile, extents, halo, wrap) {
  cols <- (tile$c0 - halo):(tile$c1 + halo)
  rows <- (tile$r0 - halo):(tile$r1 + halo)
  list(if (wrap) (cols - 1L) %% extents[1] + 1L else replace(cols, cols < 1L | cols > extents[1], NA),
       replace(rows, rows < 1L | rows > extents[2], NA))
}

# Searches one tile and returns its layers over its own cells.
searchTile <- function(tile, window, plan) {
  if (is.null(window)) window <- tileWindow(tile, plan$extents, plan$halo, plan$wrap, plan$reader)
  found <- searchWindow(window, plan$lags, plan$scorer,
                        beyondGrid(tileAxes(tile, plan$extents, plan$halo, plan$wrap)))
  nc <- tile$c1 - tile$c0 + 1L
  nr <- tile$r1 - tile$r0 + 1L
  own <- rep(plan$halo + seq_len(nc), nr) + dim(window)[1] * rep(plan$halo + seq_len(nr) - 1L, each = nc)
  index <- found$index[own]
  score <- found$score[own]
  if (!is.null(plan$box)) {
    # Cells the whole-grid search would not reach stay unsearched.
    cols <- tile$c0:tile$c1
    rows <- tile$r0:tile$r1
    keep <- outer(cols >= plan$box$lo[1] & cols <= plan$box$hi[1],
                  rows >= plan$box$lo[2] & rows <= plan$box$hi[2], `&`)
    index[!keep] <- NA_integer_
    score[!keep] <- NA_real_
  }
  sub <- plan$geometry
  sub$extents <- c(nc, nr)
  sub$x <- plan$geometry$x[tile$c0:tile$c1]
  sub$y <- plan$geometry$y[tile$r0:tile$r1]
  lagLayers(sub, index, plan$mapLags, score)
}

# Runs the tiles on the user's future plan, a wave of whole row bands at a
# time (so that a file can be written in row order and memory stays bounded),
# one future per tile (so that a worker holds one tile's window and layers at
# a time), and hands each band's layers to `collect(band rows, layers)`.
runTiles <- function(tiles, plan, inMain, collect) {
  seeds <- tileSeeds(nrow(tiles))
  fun <- plan$scorer$fun
  plan$scorer$fun <- NULL
  progress <- progressr::progressor(steps = nrow(tiles))
  workers <- max(1L, future::nbrOfWorkers())
  bands <- split(seq_len(nrow(tiles)), tiles$band)
  # One future per tile for large tiles, so that a worker holds one tile's
  # window and layers at a time; small tiles go several to a future.
  side <- c(tiles$c1[1] - tiles$c0[1], tiles$r1[1] - tiles$r0[1]) + 1 + 2 * plan$halo
  plan$windowBytes <- 8 * plan$nt * prod(side)
  chunk <- max(1L, as.integer(floor(2^25 / plan$windowBytes)))
  perWave <- max(1L, ceiling(2 * workers / length(bands[[1]])))
  for (wave in split(seq_along(bands), ceiling(seq_along(bands) / perWave))) {
    ids <- unlist(bands[wave], use.names = FALSE)
    work <- lapply(ids, function(k) {
      tile <- tiles[k, ]
      list(tile = tile,
           window = if (is.null(inMain)) NULL else
             tileWindow(tile, plan$extents, plan$halo, plan$wrap, inMain))
    })
    layers <- keepingStream(future.apply::future_lapply(
      work, tileJob(fun), plan = plan, progress = progress, future.seed = seeds[ids],
      future.packages = "veltrim", future.chunk.size = chunk))
    for (b in wave) {
      inBand <- match(bands[[b]], ids)
      collect(tiles[bands[[b]], ], layers[inBand])
    }
  }
}

# The function mapped over the tiles. It is made here, outside the frames
# that hold the data being collected, so that serialising it sends only the
# scoring function (as a global, whose own globals future finds and sends).
tileJob <- function(fun) {
  function(job, plan, progress) {
    if (!is.null(fun)) plan$scorer$fun <- fun
    out <- withTileMemory(job$tile, plan, searchTile(job$tile, job$window, plan))
    # A large window is garbage now: collect it before the next tile is read,
    # so that a worker holds one window at a time.
    job <- NULL
    if (plan$windowBytes > 2^24) gc(verbose = FALSE)
    progress()
    out
  }
}

# Evaluates a tile's work; running out of memory there is an error that
# says which tile, how large its window is and what tileSize to try.
withTileMemory <- function(tile, plan, expr) {
  tryCatch(expr, error = function(e) {
    message <- conditionMessage(e)
    if (!grepl("cannot allocate|bad_alloc|memory exhausted", message)) stop(e)
    side <- c(tile$c1 - tile$c0, tile$r1 - tile$r0) + 1L
    stop(sprintf(paste0("the tile of columns %d to %d and rows %d to %d ran out of memory: its ",
                        "window with the halo holds %.0f MB as doubles, and the search needs ",
                        "a few times that; try a smaller `tileSize`, such as %d (%s)"),
                 tile$c0, tile$c1, tile$r0, tile$r1, plan$windowBytes / 2^20,
                 max(1L, as.integer(floor(max(side) / 2))), message), call. = FALSE)
  })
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
    nc <- c1 - c0 + 1L
    nr <- r1 - r0 + 1L
    if (source$type == "terra") {
      r <- terra::rast(source$file, lyrs = source$layers)
      terra::readStart(r)
      on.exit(terra::readStop(r))
      # terra reads whole rows of every layer before it cuts out the
      # columns, so rows come in chunks of about 32 MB of whole rows.
      step <- max(1L, floor(32 * 2^20 / (8 * terra::ncol(r) * source$nt)))
      if (step >= nr) {
        v <- terra::readValues(r, row = r0, nrows = nr, col = c0, ncols = nc, mat = FALSE)
      } else {
        v <- array(NA_real_, c(nc, nr, source$nt))
        for (from in seq(0L, nr - 1L, by = step)) {
          rows <- min(step, nr - from)
          chunk <- terra::readValues(r, row = r0 + from, nrows = rows, col = c0, ncols = nc,
                                     mat = FALSE)
          v[, from + seq_len(rows), ] <- chunk
        }
      }
    } else {
      s <- stars::read_stars(source$file, proxy = FALSE,
                             RasterIO = list(nXOff = c0, nYOff = r0, nXSize = c1 - c0 + 1L,
                                             nYSize = r1 - r0 + 1L, bands = source$layers))
      v <- s[[1]]
      if (inherits(v, "units")) v <- units::drop_units(v)
      v <- unclass(v)
    }
    if (!is.double(v)) v <- as.double(v)
    dim(v) <- c(nc, nr, source$nt)
    v
  }
}

checkOutput <- function(filename, overwrite, grid) {
  if (!is.logical(overwrite) || length(overwrite) != 1L || is.na(overwrite)) {
    argError("`overwrite` must be TRUE or FALSE, not ", describe(overwrite))
  }
  if (is.null(filename)) return(NULL)
  if (!is.character(filename) || length(filename) != 1L || is.na(filename) || !nzchar(filename)) {
    argError("`filename` must be the name of a file, not ", describe(filename))
  }
  if (!(grid$kind %in% c("terra", "stars"))) {
    argError("`filename` needs a terra or stars raster, not an array")
  }
  # Results are written band by band as GeoTIFF; any other name would get a
  # GeoTIFF under a name that promises another format.
  if (!grepl("\\.tiff?$", filename, ignore.case = TRUE)) {
    argError("`filename` must end in .tif or .tiff (results are written band by band as ",
             "GeoTIFF), not ", describe(filename), "; for another format, write the result ",
             "with terra::writeRaster()")
  }
  if (occupied(filename) && !overwrite) {
    argError("`filename` exists: ", filename, "; give overwrite = TRUE to replace it")
  }
  folder <- dirname(filename)
  if (!dir.exists(folder) || file.access(folder, 2L) != 0L) {
    argError("cannot write `filename`: the folder ", folder, " does not exist or is not writable")
  }
  # Written under a name of this run's own beside it and put in place at the
  # end, so that a run that fails leaves no file that looks complete. The
  # name is unique without a draw from R's stream (tempfile() draws none).
  own <- paste0(".", basename(filename), ".partial-", Sys.getpid(), "-",
                sub("^file", "", basename(tempfile())), ".tif")
  list(file = filename, partial = file.path(folder, own), overwrite = overwrite)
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

# The files this run may have made: the partial file and GDAL's side file.
removeOwnFiles <- function(output) {
  own <- c(output$partial, paste0(output$partial, ".aux.xml"))
  unlink(own[file.exists(own)])
}

# Positions, within a block of whole stored rows `rows`, of its cells in the
# order a north-up raster holds them: row by row from the north, each from
# the west.
mapOrder <- function(grid, rows) {
  nx <- grid$extents[1]
  cols <- if (grid$eastward) seq_len(nx) else rev(seq_len(nx))
  ordered <- if (grid$northDown) rows else rev(rows)
  rep(cols, length(rows)) + nx * rep(ordered - min(rows), each = nx)
}

# A SpatRaster with the grid's geometry, for writing layers to a file.
outputTemplate <- function(grid, names) {
  if (grid$kind == "terra") return(terra::rast(grid$template, nlyrs = length(names), names = names))
  e <- c(range(grid$x) + c(-1, 1) * grid$res[1] / 2, range(grid$y) + c(-1, 1) * grid$res[2] / 2)
  terra::rast(ncols = grid$extents[1], nrows = grid$extents[2], nlyrs = length(names),
              extent = terra::ext(e), crs = grid$wkt, names = names)
}

# Writes whole-grid layers (stored order) to the file.
writeLayers <- function(output, grid, layers) {
  on.exit(removeOwnFiles(output))
  out <- outputTemplate(grid, names(layers))
  terra::values(out) <- do.call(cbind, layers)[mapOrder(grid, seq_len(grid$extents[2])), , drop = FALSE]
  writing(output, terra::writeRaster(out, output$partial, overwrite = TRUE, datatype = "FLT8S"))
  finishOutput(output, grid)
}

# Puts the whole partial file in place in one step. A rename replaces an
# earlier file atomically; without overwrite, a hard link, which cannot
# replace a name, fails if another run made the file meanwhile. Where the
# file system has no hard links, the check and the rename are two steps.
finishOutput <- function(output, grid) {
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
  # GDAL's side file belongs with the file it describes: an earlier file's
  # (levels, statistics) would be read as the new one's.
  aux <- paste0(output$file, ".aux.xml")
  ownAux <- paste0(output$partial, ".aux.xml")
  if (file.exists(ownAux)) file.rename(ownAux, aux) else if (file.exists(aux)) unlink(aux)
  removeOwnFiles(output)
  if (grid$kind == "stars") stars::read_stars(output$file, proxy = TRUE) else terra::rast(output$file)
}

layerNames <- c("index", "dx", "dy", "distance", "bearing", "score")

# Collects the tiles' layers into vectors over the whole grid.
memorySink <- function(grid) {
  cells <- prod(grid$extents)
  layers <- NULL
  list(
    collect = function(tiles, parts) {
      for (k in seq_len(nrow(tiles))) {
        t <- tiles[k, ]
        at <- rep(t$c0:t$c1, t$r1 - t$r0 + 1L) +
          grid$extents[1] * (rep(t$r0:t$r1, each = t$c1 - t$c0 + 1L) - 1L)
        if (is.null(layers)) {
          layers <<- lapply(parts[[k]], function(v) rep(NA_real_, cells))
        }
        for (name in names(layers)) layers[[name]][at] <<- parts[[k]][[name]]
      }
    },
    finish = function() grid$build(layers),
    abandon = function() invisible()
  )
}

# Writes each band of tiles as whole rows, in row order (terra's blocks are
# rows), to the temporary file; renamed only once every row is written.
fileSink <- function(output, grid) {
  out <- outputTemplate(grid, layerNames)
  open <- TRUE
  close <- function() {
    if (open) {
      open <<- FALSE
      try(suppressWarnings(terra::writeStop(out)), silent = TRUE)
    }
  }
  tryCatch(writing(output, terra::writeStart(out, output$partial, overwrite = TRUE,
                                             datatype = "FLT8S")),
           error = function(e) {
             close()
             removeOwnFiles(output)
             stop(e)
           })
  list(
    collect = function(tiles, parts) {
      rows <- min(tiles$r0):max(tiles$r1)
      nx <- grid$extents[1]
      values <- matrix(NA_real_, nx * length(rows), length(layerNames))
      for (k in seq_len(nrow(tiles))) {
        t <- tiles[k, ]
        at <- rep(t$c0:t$c1, t$r1 - t$r0 + 1L) +
          nx * (rep(t$r0:t$r1, each = t$c1 - t$c0 + 1L) - rows[1])
        values[at, ] <- do.call(cbind, parts[[k]][layerNames])
      }
      # The file is north up: its rows, and the band's place in it, may run
      # the other way from the stored ones.
      first <- if (grid$northDown) rows[1] else grid$extents[2] - rows[length(rows)] + 1L
      writing(output, terra::writeValues(out, values[mapOrder(grid, rows), , drop = FALSE], first,
                                         length(rows)))
    },
    finish = function() {
      open <<- FALSE
      writing(output, terra::writeStop(out))
      finishOutput(output, grid)
    },
    # Always run on the way out: after a finished run nothing of its own is
    # left to remove.
    abandon = function() {
      close()
      removeOwnFiles(output)
    }
  )
}
