# A tiled search through a real Slurm scheduler (future.batchtools and the
# template the package ships), compared with the same search in memory.
# Run by tools/slurm.sh, which starts the one-node cluster.
suppressMessages(library(veltrim))
library(future)
template <- system.file("templates", "slurm.tmpl", package = "veltrim")
stopifnot(nzchar(template))

set.seed(18)
a <- array(sample(0:3, 40 * 30 * 3, TRUE), c(40, 30, 3))  # with ties
r <- terra::rast(nrows = 30, ncols = 40, nlyrs = 3, crs = "EPSG:32633",
                 extent = terra::ext(0, 4000, 0, 3000))
terra::values(r) <- matrix(a, ncol = 3)
file <- tempfile(fileext = ".tif")
terra::writeRaster(r, file, datatype = "FLT8S")

search <- function(x) {
  set.seed(3)
  lagSearch(x, lagTable("queen"), tileSize = 15)
}
plan(sequential)
inMemory <- terra::values(search(r))

plan(future.batchtools::batchtools_slurm, template = template, workers = 2,
     resources = list(ncpus = 1, walltime = 600))
started <- Sys.time()
onSlurm <- terra::values(search(terra::rast(file)))
seconds <- as.numeric(Sys.time() - started, units = "secs")
plan(sequential)

same <- identical(is.na(onSlurm), is.na(inMemory)) &&
  identical(onSlurm[!is.na(onSlurm)], inMemory[!is.na(inMemory)])
cat(sprintf("Slurm: %d tiles of a file-backed raster searched in %.1f s; identical to the in-memory search: %s\n",
            6L, seconds, same))
if (!same) quit(status = 1)
