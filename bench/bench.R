# Benchmark of the lag searches. Run from the repository root:
#   make bench        (or: Rscript bench/bench.R after installing the package)
# In one R process it interleaves the contenders, checks that they agree and
# prints medians, throughput (cell x lag x series position per second), ratios
# and the peak extra memory of each.
suppressMessages(library(veltrim))
source("bench/pure-r.R")

reps <- as.integer(Sys.getenv("VELTRIM_BENCH_REPS", "5"))
# VELTRIM_BENCH_PARTS picks parts by name (comma-separated; default all):
# kernel, function, raster, motion, tiles, memory.
parts <- strsplit(Sys.getenv("VELTRIM_BENCH_PARTS", "kernel,function,raster,motion,tiles,memory"), ",")[[1]]
wanted <- function(part) part %in% parts

# The per-cell traversal (copy each cell's series and its neighbours', score,
# select), built from the same sources with VELTRIM_PER_CELL defined and
# loaded beside the package.
buildPerCell <- function() {
  dir <- file.path(tempdir(), "percell")
  dir.create(dir, showWarnings = FALSE)
  file.copy(list.files("src", pattern = "\\.(cpp|h)$", full.names = TRUE), dir, overwrite = TRUE)
  rcpp <- system.file("include", package = "Rcpp")
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", "veltrim_percell.so", list.files(pattern = "\\.cpp$")),
                    env = sprintf("PKG_CPPFLAGS='-I%s -DVELTRIM_PER_CELL'", rcpp),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("could not build the per-cell variant")
  dyn.load(file.path(dir, "veltrim_percell.so"), local = TRUE)
}
buildPerCell()
perCell <- function(z, lags) {
  .Call("_veltrim_argmaxLagIndexSqDiffCpp", z, lags, TRUE, PACKAGE = "veltrim_percell")
}

# Peak resident memory above the level before `expr`, via the kernel's
# high-water mark (reset through clear_refs where the kernel allows it).
peakExtraMB <- function(expr) {
  status <- function(key) {
    line <- grep(key, readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  gc()
  canReset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                       error = function(e) FALSE, warning = function(w) FALSE)
  if (!canReset) return(NA)
  base <- status("^VmRSS")
  force(expr)
  status("^VmHWM") - base
}

# Seconds per call; short calls are repeated so that one measurement lasts
# at least 0.2 s and the clock's resolution does not matter.
timeOnce <- function(f) {
  gc()
  calls <- 0
  start <- proc.time()[["elapsed"]]
  repeat {
    f()
    calls <- calls + 1
    elapsed <- proc.time()[["elapsed"]] - start
    if (elapsed >= 0.2) break
  }
  elapsed / calls
}

runWorkload <- function(name, extents, nt, lags, contenders) {
  set.seed(1)
  z <- array(rnorm(prod(extents) * nt), c(extents, nt))
  D <- length(extents)
  r <- max(sqrt(rowSums(lags^2)))
  interior <- prod(pmax(0, floor(extents - r) - ceiling(r)))
  work <- interior * nrow(lags) * nt
  fs <- lapply(contenders, function(g) function() g(z, lags))
  # Agreement: every contender gives the built-in search's result.
  results <- lapply(fs, function(f) { set.seed(2); f() })
  agree <- vapply(results, identical, TRUE, results[[1]])
  times <- matrix(NA_real_, reps, length(fs), dimnames = list(NULL, names(fs)))
  for (k in seq_len(reps)) for (j in seq_along(fs)) times[k, j] <- timeOnce(fs[[j]])
  med <- apply(times, 2, median)
  mem <- vapply(fs, function(f) peakExtraMB(f()), 0)
  cat(sprintf("\n%s: %s x %d series, %d lags, %.3g cell-lag-positions\n", name,
              paste(extents, collapse = " x "), nt, nrow(lags), work))
  cat(sprintf("  %-14s %10s %14s %10s %14s %6s\n", "contender", "median s", "G/s", "vs built-in",
              "peak extra MB", "agree"))
  for (j in seq_along(fs)) {
    cat(sprintf("  %-14s %10.4f %14.3f %10.1f %14.1f %6s\n", names(fs)[j], med[j],
                work / med[j] / 1e9, med[j] / med[1], mem[j], agree[j]))
  }
  cat(sprintf("  built-in: %.2f G/s, %.1f times pure R, %.1f times the per-cell traversal\n",
              work / med[[1]] / 1e9, med[["pure R"]] / med[[1]], med[["per-cell"]] / med[[1]]))
  invisible(med)
}

contenders <- list(
  "built-in" = function(z, lags) argmaxLagIndexSqDiff(z, lags),
  "per-cell" = perCell,
  "pure R" = function(z, lags) pureRSearch(z, lags)
)
cat(sprintf("veltrim benchmark, %d repetitions, R %s, %s\n", reps,
            getRversion(), Sys.info()[["machine"]]))
if (wanted("kernel")) {
  cat(sprintf("kernel variant: %s\n", veltrim:::kernelVariant()))
  runWorkload("queen", c(1000, 1000), 20, lagTable("queen"), contenders)
  runWorkload("long series", c(100, 100), 2000, lagTable("queen"), contenders)
  runWorkload("5 x 5 square", c(150, 150), 100, lagTable("square", radius = 2), contenders)
  runWorkload("three axes", c(40, 40, 40), 20, lagTable("queen", axes = 3), contenders)
  # Shaped like the motion search: 5 x 5 patches as series, a 7 x 7 square of
  # displacements with the zero one.
  runWorkload("many lags", c(1000, 1000), 25, rbind(0, lagTable("square", radius = 3)), contenders)
}

# The function-scored search against a bare R loop of the same calls on
# preallocated arguments: the difference is what the search adds per cell.
if (wanted("function")) local({
  set.seed(1)
  extents <- c(300, 300)
  nt <- 20
  lags <- lagTable("queen")
  z <- array(rnorm(prod(extents) * nt), c(extents, nt))
  cells <- prod(extents - 4)
  z0 <- numeric(nt)
  zLagged <- matrix(0, nrow(lags), nt)
  funs <- list("rowSums(zLagged)" = function(z0, zLagged) rowSums(zLagged),
               "a constant" = function(z0, zLagged) 1)
  cat(sprintf("\nfunction-scored search, %d cells, %d lags, series of %d:\n", cells, nrow(lags), nt))
  for (name in names(funs)) {
    fun <- funs[[name]]
    loop <- function() for (k in seq_len(cells)) fun(z0, zLagged)
    search <- function() argmaxLagIndex(z, fun, lags)
    times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("search", "loop")))
    for (k in seq_len(reps)) {
      times[k, "search"] <- timeOnce(search)
      times[k, "loop"] <- timeOnce(loop)
    }
    med <- apply(times, 2, median)
    cat(sprintf("  fun = %-18s search %.4f s, loop of the calls %.4f s: %+.3f us per cell over the loop (%.2f us per call)\n",
                name, med[["search"]], med[["loop"]], (med[["search"]] - med[["loop"]]) / cells * 1e6,
                med[["loop"]] / cells * 1e6))
  }
})

# lagSearch() on an in-memory raster against what it cannot avoid: reading
# the values (terra::values()) and the compiled search on them.
if (wanted("raster") && requireNamespace("terra", quietly = TRUE)) local({
  set.seed(1)
  r <- terra::rast(nrows = 1000, ncols = 1000, nlyrs = 20, crs = "EPSG:32633",
                   extent = terra::ext(0, 1e6, 0, 1e6), vals = rnorm(2e7))
  lags <- lagTable("queen")
  flipped <- lags
  flipped[, 2] <- -flipped[, 2]
  bare <- function() {
    v <- terra::values(r)
    dim(v) <- c(1000, 1000, 20)
    argmaxLagIndexSqDiff(v, flipped)
  }
  full <- function() lagSearch(r, lags)
  times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, c("values + search", "lagSearch")))
  for (k in seq_len(reps)) {
    times[k, 1] <- timeOnce(bare)
    times[k, 2] <- timeOnce(full)
  }
  med <- apply(times, 2, median)
  cat(sprintf("\nlagSearch() on a 1000 x 1000 x 20 SpatRaster, 8 lags:\n"))
  cat(sprintf("  values() + argmaxLagIndexSqDiff() %.3f s, lagSearch() %.3f s (%.2f times), peak extra %.0f MB against %.0f MB\n",
              med[1], med[2], med[2] / med[1], peakExtraMB(full()), peakExtraMB(bare())))
})

# lagMotion() on 24 frames of 1000 x 1000: time, and the memory it needs
# beyond the frames (read a pair at a time, matched in bands of rows).
if (wanted("motion")) local({
  set.seed(1)
  n <- 1000
  frames <- array(0, c(n, n, 24))
  base <- matrix(rnorm(n * n), n, n)
  for (t in 1:24) frames[, , t] <- base[(seq_len(n) - t) %% n + 1, ]
  patchArrayMB <- n * n * 25 * 8 / 2^20
  started <- proc.time()[["elapsed"]]
  peak <- peakExtraMB(motion <- lagMotion(frames, radius = 3, patch = 5, summary = "mean"))
  seconds <- proc.time()[["elapsed"]] - started
  cat(sprintf("\nlagMotion(): 24 frames of %d x %d, radius 3 (29 lags), 5 x 5 patches, refined, mean over the pairs:\n", n, n))
  cat(sprintf("  %.1f s (%.2f s per pair), peak extra %.0f MB; one frame's patch array is %.0f MB, the frames %.0f MB\n",
              seconds, seconds / 23, peak, patchArrayMB, object.size(frames) / 2^20))
  cat(sprintf("  motion found: u = 1 on %.1f%% of cells\n", 100 * mean(abs(motion[, , "u"] - 1) < 0.01, na.rm = TRUE)))
})

source("bench/worker-peaks.R")

# A file-backed GeoTIFF of n x n cells and nt layers of uniform noise.
noiseFile <- function(n, nt) {
  file <- tempfile(fileext = ".tif")
  big <- terra::rast(nrows = n, ncols = n, nlyrs = nt, crs = "EPSG:32633",
                     extent = terra::ext(0, 100 * n, 0, 100 * n))
  terra::writeStart(big, file, datatype = "FLT4S", overwrite = TRUE)
  set.seed(1)
  for (r0 in seq(1, n, by = 500)) terra::writeValues(big, matrix(runif(n * 500 * nt), ncol = nt), r0, 500)
  terra::writeStop(big)
  file
}

# GDAL's block cache (5% of the RAM by default) would come on top of each
# process's own memory; the workers inherit this setting when they start.
if (wanted("tiles") || wanted("memory")) {
  if (!nzchar(Sys.getenv("GDAL_CACHEMAX"))) Sys.setenv(GDAL_CACHEMAX = "64")
}

# Tiles on future at the machine's ceiling: a file-backed raster of 4000 x
# 4000 cells and 24 layers (FLT4S, LZW, strips of one row) searched with 8
# lags in tiles of 4000 x 250 into a result file under multisession, against
# the same tiles read and searched by as many independent R processes,
# their results thrown away: what the machine itself gives. Both have their
# processes started and the packages loaded before the clock, and run
# alternately, VELTRIM_BENCH_REPS times each. The last package run at each
# number of workers is timed tile by tile (see veltrim:::tileTimeline()).
source("bench/ceiling.R")
if (wanted("tiles") && requireNamespace("terra", quietly = TRUE)) local({
  n <- 4000
  file <- noiseFile(n, 24)
  out <- tempfile(fileext = ".tif")
  on.exit(unlink(c(file, out)))
  backed <- terra::rast(file)
  tileSize <- rep_len(as.integer(strsplit(Sys.getenv("VELTRIM_BENCH_TILE", "4000,250"), ",")[[1]]), 2)
  tileMB <- prod(tileSize + 4) * 24 * 8 / 2^20
  cat(sprintf("\ntiled search of a file-backed %d x %d x 24 raster into a file, 8 lags, tiles of %d x %d (%.0f MB with the halo, as doubles), file blocks of %s, %d cores, %d repetitions:\n",
              n, n, tileSize[1], tileSize[2], tileMB,
              paste(rev(terra::fileBlocksize(backed)[1, ]), collapse = " x "), parallel::detectCores(), reps))
  cat(sprintf("  %-9s %-22s %-22s %-18s %s\n", "processes", "ceiling s (median)", "lagSearch s (median)",
              "ratio (medians)", "peak MB per worker"))
  reference <- NULL
  for (workers in as.integer(strsplit(Sys.getenv("VELTRIM_BENCH_WORKERS", "1,4,8"), ",")[[1]])) {
    ceiling <- ceilingCluster(workers, file, tileSize)
    old <- future::plan(future::multisession, workers = workers)
    warmWorkers(workers)
    times <- matrix(NA_real_, reps, 2L, dimnames = list(NULL, c("ceiling", "package")))
    for (k in seq_len(reps)) {
      times[k, "ceiling"] <- ceiling$run()
      workerPeaks(workers, reset = TRUE)
      options(veltrim.timeline = k == reps)
      called <- as.numeric(Sys.time())
      started <- proc.time()[["elapsed"]]
      result <- lagSearch(backed, tileSize = tileSize, filename = out, overwrite = TRUE)
      times[k, "package"] <- proc.time()[["elapsed"]] - started
      call <- c(called, as.numeric(Sys.time()))
      options(veltrim.timeline = NULL)
      peaks <- workerPeaks(workers)
    }
    # (Versions of the package before the timeline have none.)
    timeline <- if (exists("tileTimeline", asNamespace("veltrim"))) veltrim:::tileTimeline()
    future::plan(old)
    ceiling$stop()
    index <- terra::values(result$index)
    if (is.null(reference)) reference <- index
    med <- apply(times, 2L, median)
    range <- function(v) sprintf("%.1f-%.1f (%.1f)", min(v), max(v), median(v))
    cat(sprintf("  %-9d %-22s %-22s %-18s %.0f (at most %.0f)%s\n", workers, range(times[, "ceiling"]),
                range(times[, "package"]), sprintf("%.2f (%.2f-%.2f)", med[2] / med[1],
                                                   min(times[, 2] / times[, 1]), max(times[, 2] / times[, 1])),
                median(peaks), max(peaks), if (identical(index, reference)) "" else "  INDICES DIFFER"))
    printTimeline(timeline, sprintf("    timeline of the last run at %d worker%s", workers,
                                    if (workers == 1) "" else "s"), call)
    own <- ceiling$timeline()
    cat(sprintf("      the ceiling's last run, per tile, median (sum, s): read %.2f (%.1f), search %.2f (%.1f)\n",
                median(own[, "read"]), sum(own[, "read"]), median(own[, "search"]), sum(own[, "search"])))
  }
  started <- proc.time()[["elapsed"]]
  inMemory <- terra::rast(file)
  terra::values(inMemory) <- terra::values(inMemory)
  loaded <- proc.time()[["elapsed"]] - started
  started <- proc.time()[["elapsed"]]
  whole <- lagSearch(inMemory)
  seconds <- proc.time()[["elapsed"]] - started
  index <- terra::values(whole$index)
  # Missing values come back from the file as NaN.
  same <- identical(is.na(index), is.na(reference)) && identical(index[!is.na(index)], reference[!is.na(reference)])
  cat(sprintf("  in memory, whole grid, one process: %.1f s to read, %.1f s to search; same indices as the tiles: %s\n",
              loaded, seconds, same))
})

# Memory of a tiled run into a file: the peak resident memory of the main
# process and of each worker against the tile size, on a file-backed
# 3000 x 3000 x 30 raster, with one band of results (tile rows x 3000 cells x
# 6 layers as doubles) and one window (with the halo, as doubles) beside it.
# Each run is a fresh R process (bench/tile-memory.R): in one session, later
# runs reuse memory that earlier ones left to the process, and their peaks
# look smaller than they are.
if (wanted("memory") && requireNamespace("terra", quietly = TRUE)) local({
  n <- 3000
  file <- noiseFile(n, 30)
  on.exit(unlink(file))
  cat(sprintf("\nmemory of a tiled search of a file-backed %d x %d x 30 raster into a file (8 lags; peak resident MB):\n", n, n))
  cat(sprintf("  %-12s %9s %8s %8s %8s %10s %8s %14s\n", "plan", "tile", "band MB", "window", "main",
              "main/band", "worker", "worker/window"))
  # Squares, written by the main process, and bands of whole rows (3000 x
  # 250), written in pieces by the workers.
  for (size in list(c(500L, 500L), c(1000L, 1000L), c(3000L, 250L))) {
    tileSize <- size[2]
    bandMB <- size[2] * n * 6 * 8 / 2^20
    windowMB <- prod(size + 4) * 30 * 8 / 2^20
    for (workers in c(0L, 2L, 4L)) {
      got <- system2(file.path(R.home("bin"), "Rscript"),
                     c("bench/tile-memory.R", shQuote(file), paste(size, collapse = ","), workers),
                     stdout = TRUE)
      peaks <- as.numeric(strsplit(trimws(got[length(got)]), " +")[[1]])
      main <- peaks[1]
      worker <- if (workers > 0L) peaks[2]
      cat(sprintf("  %-12s %9s %8.0f %8.0f %8.0f %10.2f %8s %14s\n",
                  if (workers == 0L) "sequential" else sprintf("%d workers", workers),
                  paste(size, collapse = "x"), bandMB,
                  windowMB, main, main / bandMB, if (is.null(worker)) "-" else sprintf("%.0f", worker),
                  if (is.null(worker)) "-" else sprintf("%.2f", worker / windowMB)))
    }
  }
  cat("  peaks above each process's level before its run, in a fresh R process per run (main: R,\n",
      "  terra and the open raster; a worker: R, veltrim and terra loaded); sequential runs the\n",
      "  tiles in the main process\n")
})
