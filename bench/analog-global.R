# lagAnalog() on a global longitude/latitude grid, with and without its
# polar caps (the rows beyond 80 degrees north and south): seconds and
# memory per cell of each, and their ratios.
#
#   Rscript bench/analog-global.R [cell size in degrees] [maxDistance km] [reps] [method]
#
# Seconds are the least of `reps` runs (default 3); memory is the most
# R's heap held during the first run beyond what it held before (gc()'s
# "max used", both kinds of cells), so the inputs, made before, do not
# count.
suppressMessages(library(veltrim))
args <- commandArgs(TRUE)
res <- if (length(args)) as.numeric(args[1]) else 1
maxDistance <- if (length(args) > 1) as.numeric(args[2]) else 300
reps <- if (length(args) > 2) as.integer(args[3]) else 3L
method <- if (length(args) > 3) args[4] else "nearest"
K <- 12L

# A smooth climate: warmer at the equator, a seasonal cycle that grows
# towards the poles and turns over at the equator, and smooth relief; the
# future is 1 degree warmer with a little noise.
climate <- function(lat, lon, m) {
  season <- sin(lat * pi / 180) * 12 * cos(2 * pi * (m - 7) / 12)
  relief <- 2 * sin(3 * lon * pi / 180) * cos(2 * lat * pi / 180) + cos(5 * lon * pi / 180 + lat / 20)
  28 - 0.004 * lat^2 + season + relief
}
globe <- function(south, north) {
  nx <- as.integer(round(360 / res))
  ny <- as.integer(round((north - south) / res))
  lon <- -180 + (seq_len(nx) - 0.5) * res
  lat <- north - (seq_len(ny) - 0.5) * res
  set.seed(1)
  present <- array(0, c(ny, nx, K))
  for (m in seq_len(K)) present[, , m] <- outer(lat, lon, function(y, x) climate(y, x, m))
  future <- present + 1 + array(rnorm(length(present), sd = 0.05), dim(present))
  r <- function(a) terra::rast(a, extent = terra::ext(-180, 180, south, north), crs = "EPSG:4326")
  list(present = r(present), future = r(future), cells = nx * ny)
}
heap <- function() sum(gc()[, 2])   # Mb in use
peak <- function() sum(gc()[, 6])   # Mb at most since the last reset

run <- function(south, north) {
  g <- globe(south, north)
  search <- function() {
    set.seed(2)
    lagAnalog(g$present, g$future, tolerance = 0.5, maxDistance = maxDistance, tdiff = 50,
              method = method)
  }
  invisible(gc(reset = TRUE))
  before <- heap()
  out <- search()
  memory <- peak() - before
  seconds <- min(vapply(seq_len(reps), function(k) system.time(search())[["elapsed"]], 1))
  list(cells = g$cells, seconds = seconds, memory = memory,
       none = mean(terra::values(out$analog) == 0, na.rm = TRUE))
}

cat(sprintf("lagAnalog on a global %g-degree grid, %d layers, maxDistance %g km, method %s\n",
            res, K, maxDistance, method))
cat(sprintf("%-22s %9s %9s %12s %9s %13s %10s\n", "grid", "cells", "seconds", "us per cell",
            "MB", "bytes per cell", "no analog"))
cases <- list("without caps (80S-80N)" = c(-80, 80), "whole globe (90S-90N)" = c(-90, 90))
figures <- lapply(names(cases), function(name) {
  f <- run(cases[[name]][1], cases[[name]][2])
  cat(sprintf("%-22s %9d %9.2f %12.1f %9.1f %13.0f %9.1f%%\n", name, f$cells, f$seconds,
              1e6 * f$seconds / f$cells, f$memory, f$memory * 2^20 / f$cells, 100 * f$none))
  f
})
perCell <- function(f, what) f[[what]] / f$cells
cat(sprintf("per cell, whole globe / without caps: time %.2f, memory %.2f\n",
            perCell(figures[[2]], "seconds") / perCell(figures[[1]], "seconds"),
            perCell(figures[[2]], "memory") / perCell(figures[[1]], "memory")))
