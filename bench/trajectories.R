# Trajectories from every cell of a 1000 x 1000 gradient-velocity field
# over 50 years, on one core: trajectoryCounts() (the counts per cell) and
# velocityTrajectories() (the lines, without the table of their points),
# and trajectoryClasses() (the classes of the cells, with 1 and 16 seeds per
# cell).
#
#   Rscript bench/trajectories.R [cells along each axis] [years]
#
# VELTRIM_TRAJECTORY_PARTS picks parts while iterating, for example
# "counts,classes16" (all of counts, classes1, classes16, lines, globe by
# default). VELTRIM_TRAJECTORY_WORKERS=8 traces the counts and classes on a
# multisession plan of 8 workers (one core, sequential, by default); the
# memory printed for each is then that of this process, and the workers'
# largest is printed after the classes.
#
# Prints the seconds of each, the most memory R held meanwhile (gc()'s
# "max used"; for the lines also per point of the lines), the steps taken
# (all trajectories under way cross one cell border per step) and the cell
# borders crossed in all.
suppressMessages(library(veltrim))
args <- commandArgs(TRUE)
n <- if (length(args)) as.integer(args[1]) else 1000L
years <- if (length(args) > 1) as.numeric(args[2]) else 50
parts <- strsplit(Sys.getenv("VELTRIM_TRAJECTORY_PARTS", "counts,classes1,classes16,lines,globe"),
                  ",", fixed = TRUE)[[1]]

# 1 km cells: a south-north gradient of 0.6 deg C per 100 km, smooth relief
# (a sum of a few hundred bumps) and a warming of 0.02 to 0.04 deg C a year;
# the sea (a tenth of the cells) has no values.
set.seed(1)
bumps <- function(n, k = 300, width = 25, sd = 1.5) {
  f <- matrix(0, n, n)
  for (b in seq_len(k)) {
    cx <- runif(1, 1, n)
    cy <- runif(1, 1, n)
    f <- f + rnorm(1, sd = sd) * outer(exp(-((1:n) - cx)^2 / (2 * width^2)),
                                       exp(-((1:n) - cy)^2 / (2 * width^2)))
  }
  f
}
mean <- outer(rep(0, n), seq_len(n), function(x, y) 20 - 0.006 * y) + bumps(n)
trend <- 0.03 + bumps(n, k = 50, width = 100, sd = 0.005)
sea <- bumps(n, k = 40, width = 60) > 2
climate <- array(c(mean - 10 * trend, mean + 10 * trend), c(n, n, 2))
climate[c(sea, sea)] <- NA
r <- terra::rast(aperm(climate, c(2, 1, 3))[n:1, , ], crs = "+proj=laea +lat_0=45 +lon_0=10 +units=km",
                 extent = terra::ext(0, n, 0, n))
field <- gradientVelocity(r, times = c(-10, 10))
speed <- terra::values(field$velocity, mat = FALSE)
cat(sprintf("%d x %d cells, %d with a velocity (median %.2f km/year), %g years\n", n, n,
            sum(is.finite(speed)), stats::median(speed, na.rm = TRUE), years))

workers <- as.integer(Sys.getenv("VELTRIM_TRAJECTORY_WORKERS", "1"))
if (workers > 1L) future::plan(future::multisession, workers = workers)
cat(sprintf("counts and classes on %d %s\n", workers, if (workers > 1L) "workers" else "core"))

# The value of `expr`, with the seconds it took and the most megabytes R
# held meanwhile (gc()'s "max used" since a reset).
measured <- function(expr) {
  invisible(gc(reset = TRUE))
  t0 <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, seconds = proc.time()[["elapsed"]] - t0, mb = sum(gc()[, 6L]))
}
if ("counts" %in% parts) {
  run <- measured(trajectoryCounts(field, years))
  counts <- run$value
  countSeconds <- run$seconds
  countMb <- run$mb
  cat(sprintf("trajectoryCounts(): %.1f s for %d trajectories, at most %.0f MB\n", countSeconds,
              sum(terra::values(counts$start)), countMb))
  # Every trajectory starts once and ends once.
  stopifnot(sum(terra::values(counts$start)) == sum(is.finite(speed)),
            sum(terra::values(counts$end)) == sum(is.finite(speed)))
}
# The classes of the same field (Burrows et al. 2014), with 16 seeds per
# cell (the default) and with one; the seeds are traced in batches of a
# few hundred thousand. Measured before the lines, whose garbage would
# count in R's peak.
for (seeds in c(1, 16)[c("classes1", "classes16") %in% parts]) {
  run <- measured(trajectoryClasses(field, years, seeds = seeds))
  classes <- run$value
  classSeconds <- run$seconds
  classMb <- run$mb
  levels <- terra::levels(classes)[[1]]
  shares <- table(factor(levels$class[match(terra::values(classes$class, mat = FALSE), levels$value)],
                         levels$class))
  cat(sprintf("trajectoryClasses(seeds = %d): %.1f s for %d trajectories, at most %.0f MB\n",
              seeds, classSeconds, sum(terra::values(classes$start)), classMb))
  cat("  cells per class:", paste(names(shares), shares, sep = " ", collapse = ", "), "\n")
  stopifnot(sum(terra::values(classes$start)) == seeds * sum(is.finite(speed)))
  rm(classes, run)
}
if (workers > 1L) {
  # One future on each (idle) worker: the most its R held since it started.
  peaks <- future::value(lapply(seq_len(workers), function(k) future::future(sum(gc()[, 6L]))))
  cat(sprintf("  workers held at most %.0f MB each\n", max(unlist(peaks))))
}

future::plan(future::sequential)

if ("lines" %in% parts) {
  run <- measured(velocityTrajectories(field, years))
  tr <- run$value
  lineSeconds <- run$seconds
  lineMb <- run$mb
  rm(run)

  # The points of the lines (LINESTRINGs: each a matrix of two columns).
  points <- sum(lengths(sf::st_geometry(tr))) / 2
  cat(sprintf("velocityTrajectories(): %.1f s, %.0f points, %s, at most %.0f MB (%.1f bytes a point)\n",
              lineSeconds, points, class(tr)[1], lineMb, lineMb * 2^20 / points))
  cat(sprintf("steps: %d; cell borders crossed: %d (%.1f per trajectory); ends: %s\n",
              max(tr$cells) + 1L, sum(tr$cells), mean(tr$cells),
              paste(names(table(tr$end)), table(tr$end), sep = " ", collapse = ", ")))
}

# A global 1-degree field over the same years: isotherms moving polewards
# and, with the relief, east and west, across the seam and over the poles.
# Only where a grid really ends does a trajectory end at the edge: here none.
if ("globe" %in% parts) {
  lon <- seq(0.5, 359.5)
  lat <- seq(-89.5, 89.5)
  wave <- outer(lon, lat, function(x, y) sin(3 * x * pi / 180) * cos(y * pi / 180))
  u <- 20 * wave + 10
  v <- outer(lon, lat, function(x, y) 15 * sin(y * pi / 90)) + 10 * wave
  globe <- terra::rast(nrows = 180, ncols = 360, nlyrs = 2, crs = "EPSG:4326", names = c("u", "v"),
                       extent = terra::ext(0, 360, -90, 90))
  terra::values(globe) <- cbind(as.vector(u[, 180:1]), as.vector(v[, 180:1]))
  t0 <- proc.time()[["elapsed"]]
  ends <- table(velocityTrajectories(globe, years)$end)
  cat(sprintf("global 1-degree field, %d trajectories: %.1f s; ends: %s\n", sum(ends),
              proc.time()[["elapsed"]] - t0, paste(names(ends), ends, sep = " ", collapse = ", ")))
}
