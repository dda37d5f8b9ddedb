# lagMotion() of file-backed frames that count as large: the tiles the
# default cut before it followed the halo (each window then the whole grid)
# against the default now, on the same frames, one process.
#
#   Rscript bench/motion-tiles.R        (after R CMD INSTALL .)
#
# MOTION_TILES_N sets the grid's side (512), MOTION_TILES_MB the memory the
# tiles are cut to (64). Prints the tiles, each window's side and seconds.
suppressPackageStartupMessages(library(veltrim))
ns <- asNamespace("veltrim")
n <- as.integer(Sys.getenv("MOTION_TILES_N", "512"))
mb <- as.numeric(Sys.getenv("MOTION_TILES_MB", "64"))
field <- function(x, y) sin(x / 9) * cos(y / 13) + sin((x + y) / 21)
r <- terra::rast(nrows = n, ncols = n, nlyrs = 3, xmin = 0, xmax = n, ymin = 0, ymax = n)
terra::values(r) <- vapply(1:3, function(t) as.vector(outer(1:n - 2 * t, 1:n + t, field)), numeric(n * n))
file <- tempfile(fileext = ".tif")
terra::writeRaster(r, file, datatype = "FLT4S", gdal = c("TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64"))
x <- terra::rast(file)
grid <- ns$gridOf(x, "frames")
half <- 5L
levels <- ns$defaultLevels(grid$extents, half)
radius <- ns$defaultRadius(grid$extents, 3, levels)
halo <- ns$motionHalo(radius, half, levels, TRUE, FALSE)
held <- 8 * n * n * 5 * 2
before <- ns$defaultTileSize(grid, mb * 2^20, halo, held, cache = 0)
now <- ns$defaultTileSize(grid, mb * 2^20, halo, held, cache = 0, haloWork = TRUE)
time <- function(size) {
  t <- system.time(out <- suppressWarnings(lagMotion(x, tileSize = size)))[["elapsed"]]
  list(seconds = t, values = terra::values(out))
}
cat(sprintf("%d x %d x 3 frames, %d levels, halo %d cells, tiles cut to %g MB\n", n, n, levels,
            halo, mb))
old <- time(before)
new <- time(now)
for (run in list(list("before", before, old), list("now", now, new))) {
  size <- run[[2]]
  tiles <- nrow(ns$planTiles(grid$extents, size))
  cat(sprintf("%-7s tiles of %s: %4d tiles, windows up to %d cells across, %.1f s\n", run[[1]],
              paste(size, collapse = " x "), tiles, min(n, max(size) + 2 * halo), run[[3]]$seconds))
}
cat("equal results:", identical(old$values, new$values), "\n")
unlink(file)
