# The machine's ceiling for a tiled search: the tiles of lagSearch(x,
# tileSize = tileSize) read and searched, each process its share (every
# workers-th tile), by independent R processes started, with the packages
# loaded, before the clock; the results are thrown away. run() gives the
# seconds until the last process is done, stop() ends the processes.
ceilingCluster <- function(workers, file, tileSize) {
  cluster <- parallel::makePSOCKcluster(workers)
  parallel::clusterCall(cluster, function() {
    suppressMessages(library(veltrim))
    loadNamespace("terra")
    invisible()
  })
  share <- function(i, workers, file, tileSize) {
    x <- terra::rast(file)
    grid <- veltrim:::gridOf(x)
    lags <- lagTable("queen")
    stored <- veltrim:::storedLags(lags, grid)
    r <- veltrim:::lagRadius(stored)
    tiles <- veltrim:::planTiles(grid$extents, tileSize)
    context <- list(extents = grid$extents, halo = as.integer(ceiling(r)) + 1L, wrap = FALSE,
                    lags = stored, scorer = list(kind = "sqdiff", minimize = TRUE),
                    box = veltrim:::interiorBox(grid$extents, r, FALSE),
                    reader = veltrim:::readerFor(grid$source))
    times <- NULL
    for (k in seq(i, nrow(tiles), by = workers)) {
      started <- proc.time()[["elapsed"]]
      window <- veltrim:::readTileWindow(tiles[k, ], context, context$reader)
      read <- proc.time()[["elapsed"]]
      found <- veltrim:::searchTile(tiles[k, ], window, context)
      window <- NULL
      times <- rbind(times, c(read = read - started, search = proc.time()[["elapsed"]] - read))
    }
    times
  }
  last <- NULL
  list(
    run = function() {
      started <- proc.time()[["elapsed"]]
      last <<- do.call(rbind, parallel::clusterApply(cluster, seq_len(workers), share, workers, file, tileSize))
      proc.time()[["elapsed"]] - started
    },
    # Per tile of the last run: seconds to read its window and to search it.
    timeline = function() last,
    stop = function() parallel::stopCluster(cluster)
  )
}

# Every worker of the plan with veltrim and terra loaded, as in a session
# that has run a search before.
warmWorkers <- function(workers) {
  invisible(future.apply::future_lapply(seq_len(workers), function(i) {
    suppressMessages(library(veltrim))
    loadNamespace("terra")
    Sys.sleep(0.2)
    # (terra draws random numbers as it loads.)
  }, future.scheduling = 1, future.seed = TRUE))
}

# What a tiled run's time is made of, from its timeline: per tile (medians
# and the sum over the tiles), reading, searching, freeing the window (a
# full garbage collection) and storing in the worker,
# from stored to received here, and writing here; and for the run, when the
# first tile started and the last was stored, received and written,
# relative to the earliest start; `call`, when lagSearch() was called and
# when it returned.
printTimeline <- function(timeline, title, call = NULL) {
  if (is.null(timeline)) return(invisible())
  t <- timeline
  zero <- min(t$started)
  # Writing here starts once the band is received and the one before written.
  t <- t[order(t$tile), ]
  begin <- pmax(t$received, c(-Inf, t$written[-nrow(t)]))
  phases <- data.frame(read = t$read - t$started, search = t$searched - t$read,
                       free = if (is.null(t$freed)) NA else t$freed - t$searched,
                       store = t$stored - if (is.null(t$freed)) t$searched else t$freed,
                       `to main (after its batch)` = t$received - t$stored,
                       `write in main` = t$written - begin, check.names = FALSE)
  cat(title, ":\n", sep = "")
  cat(sprintf("      per tile, median (sum over %d tiles, s): %s\n", nrow(t),
              paste(sprintf("%s %.2f (%.1f)", names(phases), apply(phases, 2, median), colSums(phases)),
                    collapse = ", ")))
  cat(sprintf("      first start %.2f s after the earliest; last stored %.2f, received %.2f, written %.2f; worker busy %.0f%% of the span to the last stored\n",
              max(tapply(t$started, t$pid, min)) - zero, max(t$stored) - zero, max(t$received) - zero,
              max(t$written) - zero,
              100 * sum(t$stored - t$started) / (length(unique(t$pid)) * (max(t$stored) - zero))))
  if (!is.null(call)) {
    cat(sprintf("      lagSearch() called %.2f s before the earliest start, returned %.2f s after the last written\n",
                zero - call[1], call[2] - max(t$written)))
  }
}
