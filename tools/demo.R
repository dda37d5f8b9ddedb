# The demonstration: where the rain of Hurricane Florence moved hour by hour,
# and which neighbour of each land cell has the most similar year of monthly
# temperatures. Writes two pictures into man/figures/ (or the folder given as
# the first argument) and prints what it found.
suppressMessages(library(veltrim))
out <- if (length(commandArgs(TRUE))) commandArgs(TRUE)[1] else "man/figures"
dir.create(out, recursive = TRUE, showWarnings = FALSE)
started <- Sys.time()

# --- Motion of the rain field between consecutive hours -------------------
# Block matching: each cell's "series" is the 5 x 5 patch of (log) rain around
# it, hours form a third grid axis, and every lag ends in 1, so the best lag
# is the patch's displacement from one hour to the next.
data(hurricaneRain)
rain <- log1p(hurricaneRain$precip)
dims <- dim(rain)
reach <- 6
lags <- cbind(lagTable("square", radius = reach, zero = TRUE), d3 = 1)
pad <- ceiling(max(sqrt(rowSums(lags^2))))
patch <- 2
offsets <- as.matrix(expand.grid(-patch:patch, -patch:patch))
# NA padding around the grid and after the last hour: lags that point into it
# score NaN and are never chosen, so the searched box covers every real cell.
big <- dims + 2 * (pad + patch)
z <- array(NA_real_, c(big, nrow(offsets)))
core <- function(shift, k) (pad + patch + shift[k]) + seq_len(dims[k])
for (p in seq_len(nrow(offsets))) {
  z[core(-offsets[p, ], 1), core(-offsets[p, ], 2), core(c(0, 0, 0), 3), p] <- rain
}
# Leave out cells with almost no rain: nothing there to follow.
wet <- rain > log1p(1)
zs <- z
for (p in seq_len(nrow(offsets))) {
  slice <- zs[core(c(0, 0), 1), core(c(0, 0), 2), core(c(0, 0, 0), 3), p]
  slice[!wet] <- NA
  zs[core(c(0, 0), 1), core(c(0, 0), 2), core(c(0, 0, 0), 3), p] <- slice
}
set.seed(1)
t0 <- Sys.time()
best <- argmaxLagIndexSqDiff(zs, lags)
searchSeconds <- as.numeric(Sys.time() - t0, units = "secs")
best <- best[core(c(0, 0), 1), core(c(0, 0), 2), core(c(0, 0, 0), 3)]
moves <- lagDisplacement(best, lags)  # [x, y, hour, d1:d3]
meanMove <- apply(moves[, , , 1:2, drop = FALSE], c(1, 2, 4), mean, na.rm = TRUE)
meanMove[is.nan(meanMove)] <- NA
found <- sum(!is.na(best))

png(file.path(out, "README-rain.png"), width = 900, height = 1000, res = 130)
plotLagField(meanMove, background = apply(hurricaneRain$precip, 1:2, sum), thin = 4,
             col = grDevices::hcl.colors(40, "Blues 3", rev = TRUE), asp = 1,
             xlab = "x (cells of 4 km, west to east)", ylab = "y (south to north)",
             main = "Hurricane Florence: mean hourly motion of the rain\nover total rain, 13-14 Sep 2018")
invisible(dev.off())

# --- Most similar neighbour of each land cell -----------------------------
data(monthlyTemperature)
tas <- monthlyTemperature$tas
queen <- lagTable("queen")
set.seed(1)
similar <- argmaxLagIndexSqDiff(tas, queen)
png(file.path(out, "README-temperature.png"), width = 1100, height = 600, res = 130)
plotLagField(similar, queen, background = apply(tas, 1:2, mean), thin = 2,
             col = grDevices::hcl.colors(40, "Temps"), asp = 1,
             xlab = "longitude cell (1/8 degree)", ylab = "latitude cell",
             main = "Neighbour with the most similar monthly temperatures, 1999\nover the annual mean")
invisible(dev.off())
dirs <- lagDisplacement(similar, queen, what = "polar")
angle <- dirs[, , "angle"] %% pi  # direction regardless of sense
cat(sprintf("rain: %d cell-hours matched in %.1f s (%s cells x %d lags x %d patch values)\n",
            found, searchSeconds, format(prod(big)), nrow(lags), nrow(offsets)))
cat(sprintf("rain: mean motion %.1f cells/hour towards %.0f degrees (0 = east, 90 = north)\n",
            sqrt(mean(meanMove[, , 1], na.rm = TRUE)^2 + mean(meanMove[, , 2], na.rm = TRUE)^2),
            atan2(mean(meanMove[, , 2], na.rm = TRUE), mean(meanMove[, , 1], na.rm = TRUE)) * 180 / pi))
cat(sprintf("temperature: %d land cells searched, %d on the border or without a land neighbour (NA); ",
            sum(!is.na(similar)), sum(is.na(similar) & !is.na(tas[, , 1]))))
cat(sprintf("%.0f%% point within 45 degrees of east-west\n",
            100 * mean(angle < pi / 4 | angle > 3 * pi / 4, na.rm = TRUE)))
cat(sprintf("pictures in %s; %.1f s in all\n", out,
            as.numeric(Sys.time() - started, units = "secs")))
