# One run of the memory benchmark in a fresh R process (see bench.R), so that
# the main process's peak does not reuse memory that earlier runs left to it:
#   Rscript bench/tile-memory.R FILE TILESIZE WORKERS   (TILESIZE: N or NX,NY)
# prints the peak resident memory (MB) above the level before the run of the
# main process and of the busiest worker (NA on a sequential plan).
args <- commandArgs(TRUE)
file <- args[1]
tileSize <- as.integer(strsplit(args[2], ",")[[1]])
workers <- as.integer(args[3])
suppressMessages(library(veltrim))
status <- function(key) {
  line <- grep(key, readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
source("bench/worker-peaks.R")
backed <- terra::rast(file)
out <- tempfile(fileext = ".tif")
if (workers == 0L) future::plan(future::sequential) else future::plan(future::multisession, workers = workers)
before <- if (workers > 0L) workerPeaks(workers, reset = TRUE)
gc()
base <- status("^VmRSS")
writeLines("5", "/proc/self/clear_refs")
invisible(lagSearch(backed, tileSize = tileSize, filename = out, overwrite = TRUE))
main <- status("^VmHWM") - base
worker <- if (workers > 0L) max(workerPeaks(workers) - before) else NA
future::plan(future::sequential)
unlink(out)
cat(main, if (is.na(worker)) -1 else worker, "\n")
