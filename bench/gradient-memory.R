# The memory and time of gradientVelocity() on a 1000 x 1000 x 30 GeoTIFF,
# each run in a fresh R process:
#   Rscript bench/gradient-memory.R [FILE]   (with the package installed)
# makes FILE (a temporary one by default) and prints, per run, R's heap at
# its peak (gc's "max used", MB), the peak resident memory above the level
# before the run (VmHWM, MB) and the elapsed seconds. The runs: the whole
# grid into memory, into a file, and in tiles of 1000 x 100 into a file.
args <- commandArgs(TRUE)
status <- function(key) {
  line <- grep(key, readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
if (length(args) >= 1L && args[1] == "run") {
  suppressMessages(library(veltrim))
  x <- terra::rast(args[2])
  into <- if (args[3] != "memory") list(filename = tempfile(fileext = ".tif"))
  if (args[3] == "tiles") into$tileSize <- c(1000, 100)
  gc(reset = TRUE)
  base <- status("^VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  took <- system.time(out <- do.call(gradientVelocity, c(list(x, times = 1991:2020), into)))
  heap <- sum(gc()[, 6])
  cat(heap, status("^VmHWM") - base, took[["elapsed"]], "\n")
  if (!is.null(into$filename)) unlink(into$filename)
  quit(save = "no")
}
file <- if (length(args)) args[1] else tempfile(fileext = ".tif")
if (!file.exists(file)) {
  set.seed(1)
  r <- terra::rast(nrows = 1000, ncols = 1000, nlyrs = 30, crs = "EPSG:4326",
                   extent = terra::ext(0, 10, 40, 50))
  base <- outer(1:1000, 1:1000, function(i, j) 15 - j / 100 + sin(i / 50))
  terra::values(r) <- vapply(1:30, function(k) as.vector(base) + 0.03 * k + rnorm(1e6, sd = 0.1),
                             numeric(1e6))
  terra::writeRaster(r, file, datatype = "FLT4S")
  rm(r, base)
}
tiles <- "tileSize" %in% names(formals(veltrim::gradientVelocity))
runs <- c("memory", "file", if (tiles) "tiles")
cat(sprintf("%-8s %12s %12s %9s\n", "run", "R heap (MB)", "VmHWM (MB)", "time (s)"))
for (run in runs) {
  got <- scan(text = system2("Rscript", c("bench/gradient-memory.R", "run", shQuote(file), run),
                             stdout = TRUE), quiet = TRUE)
  cat(sprintf("%-8s %12.0f %12.0f %9.1f\n", run, got[1], got[2], got[3]))
}
