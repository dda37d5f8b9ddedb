# Tiles: plans the windows with their halo, maps them over future, and puts
# each tile's cells back (in memory, or row band by row band into a file).
# It knows rasters only through the grid adapters, and a tile's work only as
# the function it is given.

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

# `halo`: the cells a tile's window reads beyond the tile on every side;
# `held`: the bytes of a result that this process builds in memory while the
# tiles run (0 for a file). Both take their share of the memory the default
# tiles are cut to.
# `haloWork`: the tile's work covers its whole window, halo included (as
# motion's pyramid does), not only its own cells; see defaultTileSize().
resolveTileSize <- function(tileSize, grid, halo = 0L, held = 0, available = availableBytes(),
                            haloWork = FALSE) {
  if (is.null(tileSize)) return(defaultTileSize(grid, available, halo, held, haloWork = haloWork))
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
# otherwise tiles whose windows, halo included, take about 128 MB, or a
# sixteenth of that room where it is smaller, shaped to the file's blocks,
# which GDAL decodes whole: bands of whole rows for a file of strips (each
# strip then read once), else square tiles of whole blocks. The room is what
# is left once a result built in memory (`held` bytes) is set aside, with
# GDAL's block cache, which fills as the file is read, and a sixteenth of
# the rest for what the main process allocates besides (R's own growth, the
# writer's threads). Bands whose halo would take more rows than their own
# cells give way to squares.
#
# With `haloWork`, each tile's work is that of its whole window, so tiles
# narrower than the halo do each cell's work many times over: tiles are
# then at least five halos across, so that their own cells are at least
# half the window (bands at least two halos high), where such a window
# takes at most an eighth of the room; and the whole grid where that
# window would be the whole grid anyway (one run then does the work once,
# and holds no more).
defaultTileSize <- function(grid, available = availableBytes(), halo = 0L, held = 0,
                            cache = gdalCacheBytes(), haloWork = FALSE) {
  if (length(grid$extents) != 2L || !isTRUE(grid$fileBacked)) return(grid$extents)
  room <- available - held - min(cache, available / 2)
  room <- room - max(0, room) / 16
  perCell <- 8 * grid$nt
  bytes <- prod(as.double(grid$extents)) * perCell
  if (bytes * 4 < room / 8) return(grid$extents)
  window <- max(0, min(128 * 2^20, room / 16))
  follow <- FALSE
  if (haloWork) {
    span <- pmin(grid$extents, 7 * halo)
    if (all(span >= grid$extents)) return(grid$extents)
    follow <- prod(as.double(span)) * perCell <= room / 8
    if (follow) window <- max(window, (7 * halo)^2 * perCell)
  }
  block <- grid$blockSize
  if (length(block) != 2L || any(!is.finite(block)) || any(block < 1)) block <- c(1L, 1L)
  whole <- function(n, size) max(size, n %/% size * size)
  if (block[1] >= grid$extents[1]) {
    rows <- floor(window / (perCell * (grid$extents[1] + 2 * halo))) - 2 * halo
    if (rows >= 2 * halo || (rows >= 16 && !haloWork)) {
      rows <- whole(max(16, rows), block[2])
      return(as.integer(c(grid$extents[1], min(grid$extents[2], rows))))
    }
  }
  # Squares of a file of strips need not be whole strips across.
  if (block[1] >= grid$extents[1]) block[1] <- 1L
  # A halo wider than the tiles the budget leaves makes each cell's work be
  # done many times over, in the windows around it: slow, but it fits (a
  # sixth of the room did not, for lagMotion() of 30 frames).
  side <- max(64, floor(sqrt(window / perCell)) - 2 * halo)
  size <- c(whole(side, block[1]), whole(side, block[2]))
  # Whole blocks, but no fewer cells than five halos.
  if (follow) size <- pmax(size, ceiling(5 * halo / block) * block)
  as.integer(pmin(grid$extents, size))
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
# included (RNGkind() first, since it reseeds). Futures seeded for the
# tiles, evaluated here on a sequential plan, leave R's stream where their
# last tile left it, elsewhere where it was: the stream after a search must
# not depend on the plan.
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
  fillWindow(axes[[1]], axes[[2]], extents[1], read)
}

# The window over grid columns `cols` and rows `rows` (NA: beyond the grid,
# left missing) of a grid nx cells wide, read with read(c0, c1, r0, r1) a
# few rows at a time, straight into the window: terra reads whole rows of
# every layer before it cuts out the columns, so those rows take at most an
# eighth of the window as doubles (and 32 MB), however narrow it is. The
# first read, of one row, tells the layers.
fillWindow <- function(cols, rows, nx, read) {
  pieces <- split(seq_along(cols), cumsum(c(TRUE, diff(cols) != 1L | is.na(diff(cols)))))
  inside <- which(!is.na(rows))
  window <- NULL
  step <- 1L
  for (at in pieces) {
    run <- cols[at]
    if (anyNA(run)) next
    done <- 0L
    while (done < length(inside)) {
      these <- inside[done + seq_len(min(step, length(inside) - done))]
      block <- read(run[1], run[length(run)], rows[these[1]], rows[these[length(these)]])
      if (is.null(window)) window <- array(NA_real_, c(length(cols), length(rows), dim(block)[3]))
      window[at, these, ] <- block
      done <- done + length(these)
      budget <- min(2^25, max(2^20, length(window)))
      step <- max(1L, as.integer(floor(budget / (8 * nx * dim(block)[3]))))
      # The rows read are garbage once copied, and still young: a quick
      # collection of the young frees them, where R would let a window's
      # worth of them pile up.
      block <- NULL
      if (length(window) > 2^21) gc(verbose = FALSE, full = FALSE)
    }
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

# The window of a tile clipped to the grid: columns c0..c1, rows r0..r1.
tileBox <- function(tile, extents, halo) {
  c(c0 = max(1L, tile$c0 - halo), c1 = min(extents[1], tile$c1 + halo),
    r0 = max(1L, tile$r0 - halo), r1 = min(extents[2], tile$r1 + halo))
}

# The tile engine: maps work(tile, window, context) over the tiles on the
# user's future plan and hands each row band's results to collect(tiles of
# the band, their results) as soon as the band is whole, in band order, so
# that a file is written in row order while later bands are still searched.
#
# - context: what every tile needs (lags, geometry, ...), with windowBytes,
#   the size of one tile's window as doubles; context$reader(c0, c1, r0, r1)
#   reads a window in the worker, or readInMain does so in this process (a
#   raster the workers cannot reopen) just before the tile is sent.
# - context$clip: windows clipped to the grid (tileBox()) rather than padded
#   with missing values, or wrapped, beyond it (tileWindow()); or
#   context$windowOf(tile, context, read) reads each tile's window.
# - fun: the caller's scoring function, sent as a global of its own so that
#   future finds and sends what it needs.
#
# At most one future per worker is out at a time, and no tile is sent while
# a band and a worker's share beyond the oldest unfinished band are held:
# whatever the plan, the main process holds about one band of results
# beyond the one it writes, and windows only for tiles on their way.
# - context$store(tile, result, context, k), where given, is run where the
#   tile ran, on its result, and what it gives is sent back instead.
mapTiles <- function(tiles, context, work, collect, readInMain = NULL, fun = NULL) {
  n <- nrow(tiles)
  tiles$id <- seq_len(n)
  # A timeline of the tiles, for the benchmark: see tileTimeline().
  timed <- isTRUE(getOption("veltrim.timeline"))
  context$timed <- timed
  timeline <- NULL
  clock <- function() as.numeric(Sys.time())
  seeds <- tileSeeds(n)
  progress <- progressr::progressor(steps = n)
  perBand <- sum(tiles$band == tiles$band[1])
  workers <- future::nbrOfWorkers()
  # A scheduler that takes any number of jobs gets two bands' worth.
  if (!is.finite(workers)) workers <- 2L * perBand
  workers <- as.integer(max(1L, min(workers, n)))
  # Small tiles go several to a future, so that sending one does not cost
  # more than searching it, but no more than a band: windows read here are
  # read a batch at a time.
  per <- max(1L, min(as.integer(floor(2^25 / context$windowBytes)), perBand, ceiling(n / workers)))
  # Results that the tiles store where they run (context$store: pieces of
  # a file) take next to nothing here, nor do windows the workers read:
  # tiles then go up to 4 to a future, which saves the round trip between
  # futures (a tenth of a second or more, the worker waiting), and run two
  # rounds ahead of the band being written, so that one slow tile does not
  # hold the other workers back.
  stores <- is.function(context$store)
  if (stores && is.null(readInMain)) per <- max(per, min(4L, ceiling(n / workers)))
  batches <- split(seq_len(n), ceiling(seq_len(n) / per))
  ahead <- perBand + workers * per * if (stores) 2L else 1L
  bands <- split(seq_len(n), tiles$band)
  here <- inherits(future::plan("next"), "uniprocess")
  runBatch <- batchRunner(work)
  # A future sends each global to its worker in a round trip of its own
  # (tens of milliseconds over a socket, this process waiting), and a
  # function of this package brings the package's functions it calls as
  # globals too. So the task goes inside the future's expression, where
  # future looks for no globals; only the caller's scoring function goes as
  # a global, so that future finds and sends the globals it needs.
  send <- function(ids) {
    jobs <- lapply(ids, function(k) {
      tile <- tiles[k, ]
      list(tile = tile, seed = seeds[[k]],
           window = if (!is.null(readInMain)) readTileWindow(tile, context, readInMain))
    })
    task <- list(jobs = jobs, context = context, progress = progress)
    call <- if (is.null(fun)) bquote(.(runBatch)(.(task))) else bquote(.(runBatch)(.(task), fun))
    env <- new.env(parent = globalenv())
    env$fun <- fun
    # Without a function of the caller's, the call holds all it needs: a
    # search for globals would walk the whole task and find one or two of
    # base R's, each sent in a round trip of its own (measured: 60 ms per
    # future against 3, the workers started one after another).
    list(ids = ids,
         future = future::future(call, substitute = FALSE, envir = env, seed = seeds[[ids[1]]],
                                 packages = "veltrim", globals = !is.null(fun)))
  }
  keepingStream({
    held <- vector("list", n)
    pending <- list()
    nextBatch <- 1L
    band <- 1L
    # Keeps every worker busy: called whenever a future is in or a band is
    # handed on, so that no worker waits while this process writes.
    topUp <- function() {
      while (nextBatch <= length(batches) && length(pending) < workers &&
             band <= length(bands) && max(batches[[nextBatch]]) < bands[[band]][1] + ahead) {
        pending[[length(pending) + 1L]] <<- send(batches[[nextBatch]])
        nextBatch <<- nextBatch + 1L
      }
    }
    # Hands on every band that is whole, in order.
    handOn <- function() {
      while (band <= length(bands) && !any(vapply(held[bands[[band]]], is.null, NA))) {
        ids <- bands[[band]]
        collect(tiles[ids, ], held[ids])
        if (timed) timeline$written[match(ids, timeline$tile)] <<- clock()
        held[ids] <<- list(NULL)
        band <<- band + 1L
      }
    }
    wait <- 0.005
    while (band <= length(bands)) {
      topUp()
      done <- FALSE
      k <- 1L
      while (k <= length(pending)) {
        if (future::resolved(pending[[k]]$future)) {
          ids <- pending[[k]]$ids
          held[ids] <- future::value(pending[[k]]$future)
          if (timed) {
            times <- do.call(rbind, lapply(held[ids], attr, "timeline"))
            timeline <- rbind(timeline, data.frame(tile = ids, times, received = clock(),
                                                   written = NA_real_))
          }
          pending[[k]] <- NULL
          done <- TRUE
          # A freed worker gets its next tiles before this process writes
          # (unless the tiles run here, where that would hold more results).
          if (!here) topUp()
          handOn()
          topUp()
        } else {
          k <- k + 1L
        }
      }
      if (done) {
        wait <- 0.005
      } else if (band <= length(bands)) {
        # Nothing finished yet: poll again soon. A worker whose tile is done
        # waits until it is seen here, so the pause stays short: at 0.2 s,
        # two workers lost a tenth of their time.
        Sys.sleep(wait)
        wait <- min(0.02, wait * 2)
      }
    }
  })
  if (timed) timelines$last <- timeline
  invisible()
}

# The timeline of the last tiled run in this process that had
# options(veltrim.timeline = TRUE): per tile, the worker's process id and,
# in seconds of the clock, when it started, had read its window, had
# searched it, had freed the window's memory (a full garbage collection)
# and had stored its result (written its piece of the file),
# when this process received the result and when it had written it.
timelines <- new.env(parent = emptyenv())
tileTimeline <- function() timelines$last

# A tile's window as its work expects it, read with `read(c0, c1, r0, r1)`.
readTileWindow <- function(tile, context, read) {
  # A work whose tiles have halos of their own reads them itself.
  if (is.function(context$windowOf)) return(context$windowOf(tile, context, read))
  if (isTRUE(context$clip)) {
    box <- tileBox(tile, context$extents, context$halo)
    return(fillWindow(box[["c0"]]:box[["c1"]], box[["r0"]]:box[["r1"]], context$extents[1], read))
  }
  tileWindow(tile, context$extents, context$halo, context$wrap, read)
}

# The function each future runs over its task's tiles. It is made here,
# outside the frames that hold the data being collected, so that serialising
# it sends only `work`.
batchRunner <- function(work) {
  force(work)
  function(task, fun = NULL) {
    jobs <- task$jobs
    context <- task$context
    progress <- task$progress
    task <- NULL
    if (!is.null(fun)) context$fun <- fun
    lapply(seq_along(jobs), function(k) {
      # Each tile draws from its own stream, whichever future runs it.
      assign(".Random.seed", jobs[[k]]$seed, envir = globalenv())
      tile <- jobs[[k]]$tile
      window <- jobs[[k]]$window
      jobs[[k]] <<- list(tile = tile)
      started <- as.numeric(Sys.time())
      read <- NA_real_
      out <- withTileMemory(tile, context, {
        if (is.null(window)) window <- readTileWindow(tile, context, context$reader)
        read <- as.numeric(Sys.time())
        work(tile, window, context)
      })
      searched <- as.numeric(Sys.time())
      # A large window is garbage now: collect it before the next tile is
      # read, so that a process holds one window at a time.
      window <- NULL
      if (context$windowBytes > 2^24) gc(verbose = FALSE)
      freed <- as.numeric(Sys.time())
      # A result that goes to a file may be written here, in parallel.
      if (is.function(context$store)) out <- context$store(tile, out, context, tile$id)
      if (isTRUE(context$timed)) {
        attr(out, "timeline") <- c(pid = Sys.getpid(), started = started, read = read,
                                   searched = searched, freed = freed, stored = as.numeric(Sys.time()))
      }
      progress()
      out
    })
  }
}

# What R, C++ and GDAL say when an allocation fails.
outOfMemory <- "cannot allocate|bad_alloc|memory exhausted|[Oo]ut of memory"

# Evaluates a tile's work; running out of memory there is an error that
# says which tile, how large its window is and what tileSize to try. GDAL
# reports a failed allocation as a warning, and then that it could not read.
withTileMemory <- function(tile, context, expr) {
  short <- FALSE
  tryCatch(withCallingHandlers(expr, warning = function(w) {
    if (grepl(outOfMemory, conditionMessage(w))) short <<- TRUE
  }), error = function(e) {
    message <- conditionMessage(e)
    if (!short && !grepl(outOfMemory, message)) stop(e)
    side <- c(tile$c1 - tile$c0, tile$r1 - tile$r0) + 1L
    stop(sprintf(paste0("the tile of columns %d to %d and rows %d to %d ran out of memory: its ",
                        "window with the halo holds %.0f MB as doubles, and the search needs ",
                        "a few times that; try a smaller `tileSize`, such as %d (%s)"),
                 tile$c0, tile$c1, tile$r0, tile$r1, context$windowBytes / 2^20,
                 max(1L, as.integer(floor(max(side) / 2))), message), call. = FALSE)
  })
}

# The geometry of a tile's own cells, for the layers computed from it.
tileGeometry <- function(geometry, tile) {
  geometry$extents <- c(tile$c1 - tile$c0 + 1L, tile$r1 - tile$r0 + 1L)
  geometry$x <- geometry$x[tile$c0:tile$c1]
  geometry$y <- geometry$y[tile$r0:tile$r1]
  geometry
}
