# Peak resident memory (MB) of each worker of the current plan since the
# last reset, and the reset: one short future per worker, spread by a pause.
workerPeaks <- function(workers, reset = FALSE) {
  unlist(future.apply::future_lapply(seq_len(workers), function(i) {
    Sys.sleep(0.5)
    # terra loaded before the clock, as in a session that has used it.
    loadNamespace("terra")
    gc()
    if (reset) try(writeLines("5", "/proc/self/clear_refs"), silent = TRUE)
    line <- grep(if (reset) "^VmRSS" else "^VmHWM", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }, future.scheduling = 1, future.seed = TRUE))
}
