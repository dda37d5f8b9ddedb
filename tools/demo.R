# The demonstration: where the rain of Hurricane Florence moved hour by hour,
# and which neighbour of each land cell has the most similar year of monthly
# temperatures, where April's temperatures are found in May, and where the
# spring's isotherms travel along its gradient velocity, with the classes of
# the cells they make. Writes five pictures in base graphics and, where
# ggplot2 is installed, the velocity with some of its trajectories as ggplot2
# layers into demo-output/ (or the folder given as the first argument;
# `make figures` gives man/figures, the README's pictures) and prints what it
# found.
suppressMessages(library(veltrim))
out <- if (length(commandArgs(TRUE))) commandArgs(TRUE)[1] else "demo-output"
dir.create(out, recursive = TRUE, showWarnings = FALSE)
started <- Sys.time()

# --- Motion of the rain field between consecutive hours -------------------
# Each cell's 9 x 9 patch of (log) rain in one hour is matched against the
# next hour's: a whole-cell search on a grid of half the resolution, then
# refined on the full grid to sub-cell precision; motion is in cells per
# hour.
data(hurricaneRain)
rain <- log1p(hurricaneRain$precip)
set.seed(1)
t0 <- Sys.time()
# Where much of the rain moves near the reach of the search, lagMotion()
# says so: printed here as a note.
reachNote <- NULL
motion <- withCallingHandlers(lagMotion(rain), warning = function(w) {  # [x, y, layer, hour pair]
  reachNote <<- conditionMessage(w)
  invokeRestart("muffleWarning")
})
searchSeconds <- as.numeric(Sys.time() - t0, units = "secs")
# The field judged by what it predicts: each hour moved along its field
# against the next hour, over the cells wet in either, beside the forecast
# that nothing moves.
nowcast <- vapply(seq_len(dim(rain)[3] - 1L), function(h) {
  ahead <- lagAdvect(rain[, , h], motion, pair = h)[, , 1]
  wet <- (hurricaneRain$precip[, , h] > 0 | hurricaneRain$precip[, , h + 1L] > 0) & !is.na(ahead)
  c(moved = sum((ahead - rain[, , h + 1L])[wet]^2), still = sum((rain[, , h] - rain[, , h + 1L])[wet]^2),
    n = sum(wet))
}, numeric(3))
# Only cells with rain in the first hour of a pair: elsewhere there is
# nothing to follow.
wet <- hurricaneRain$precip[, , -dim(rain)[3]] > 1
u <- ifelse(wet, motion[, , "u", ], NA)
v <- ifelse(wet, motion[, , "v", ], NA)
found <- sum(!is.na(u))
# Cells are 4.0 km (3.9 to 4.1) on the ground: from the cell centres.
lon <- hurricaneRain$lon
lat <- hurricaneRain$lat
rad <- pi / 180
cellKm <- function(a, b) 6371.0088 * acos(pmin(1, sin(lat[a] * rad) * sin(lat[b] * rad) +
                          cos(lat[a] * rad) * cos(lat[b] * rad) * cos((lon[b] - lon[a]) * rad)))
idx <- matrix(seq_along(lon), nrow(lon))
km <- median(c(cellKm(idx[-1, ], idx[-nrow(idx), ]), cellKm(idx[, -1], idx[, -ncol(idx)])))
meanMove <- array(c(rowMeans(u, dims = 2, na.rm = TRUE), rowMeans(v, dims = 2, na.rm = TRUE)) * km,
                  c(dim(u)[1:2], 2))  # km/h, east and north along the grid
meanMove[is.nan(meanMove)] <- NA
xKm <- (seq_len(nrow(lon)) - 0.5) * km
yKm <- (seq_len(ncol(lon)) - 0.5) * km

png(file.path(out, "README-rain.png"), width = 820, height = 975, res = 130)
par(mar = c(4, 4, 3.5, 5.5))
plotLagField(meanMove, background = apply(hurricaneRain$precip, 1:2, sum), thin = 4,
             x0 = xKm, y0 = yKm, units = "km/h", legendTitle = "total mm",
             col = grDevices::hcl.colors(40, "Blues 3", rev = TRUE), asp = 1,
             xaxs = "i", yaxs = "i", xlab = "km east (Stage IV grid)", ylab = "km north",
             main = "Hurricane Florence: mean hourly motion of the rain\n13-14 Sep 2018")
# Longitude and latitude: the grid is not aligned with them.
graphics::contour(xKm, yKm, lon, levels = seq(-80, -75, by = 1), add = TRUE, col = "grey40",
                  lty = 3, labcex = 0.7, method = "edge")
graphics::contour(xKm, yKm, lat, levels = seq(33, 37, by = 1), add = TRUE, col = "grey40",
                  lty = 3, labcex = 0.7, method = "edge")
invisible(dev.off())

# --- Most similar neighbour of each land cell -----------------------------
data(monthlyTemperature)
tas <- monthlyTemperature$tas
queen <- lagTable("queen")
set.seed(1)
similar <- argmaxLagIndexSqDiff(tas, queen)
png(file.path(out, "README-temperature.png"), width = 980, height = 560, res = 130)
par(mar = c(4, 4, 3.5, 5.5))
plotLagField(similar, queen, background = apply(tas, 1:2, mean), thin = 2,
             x0 = monthlyTemperature$lon, y0 = monthlyTemperature$lat, legendTitle = "mean deg C",
             col = grDevices::hcl.colors(40, "Temps"), asp = 1 / cos(35 * pi / 180),
             xaxs = "i", yaxs = "i", xlab = "longitude", ylab = "latitude",
             main = "Neighbour with the most similar monthly temperatures, 1999\nover the annual mean")
invisible(dev.off())
# --- Climate velocity: where April's temperatures are found in May --------
# The same field as a longitude/latitude raster (rows from the north), so
# that distances are great-circle km.
lon <- monthlyTemperature$lon
lat <- monthlyTemperature$lat
months <- terra::rast(aperm(tas, c(2, 1, 3))[length(lat):1, , ],
                      extent = terra::ext(range(lon) + c(-1, 1) / 16, range(lat) + c(-1, 1) / 16),
                      crs = "EPSG:4326")
set.seed(1)
t0 <- Sys.time()
spring <- lagAnalog(months[[4]], months[[5]], tolerance = 0.25, maxDistance = 300, tdiff = 1 / 12)
analogSeconds <- as.numeric(Sys.time() - t0, units = "secs")
springValues <- terra::values(spring)
png(file.path(out, "README-velocity.png"), width = 980, height = 560, res = 130)
par(mar = c(4, 4, 3.5, 5.5))
plotLagField(spring, layer = "distance", thin = 3, col = grDevices::hcl.colors(40, "Viridis"),
             asp = 1 / cos(35 * pi / 180), xaxs = "i", yaxs = "i", legendTitle = "km",
             xlab = "longitude", ylab = "latitude",
             main = "Where April's temperature is found in May, 1999\nnearest cell within 0.25 deg C, up to 300 km")
invisible(dev.off())
# --- Trajectories of the spring warming -----------------------------------
# The gradient velocity of March to May (times in years) moves each land
# cell's isotherm; followed over the three months, the trajectories end
# where the field turns back on itself (sinks), at the coast or at the
# grid's edge. The counts per cell mark where they flow through and end.
t0 <- Sys.time()
springVelocity <- gradientVelocity(months[[3:5]], times = (3:5) / 12)
paths <- velocityTrajectories(springVelocity, years = 0.25, points = TRUE)
pathCounts <- trajectoryCounts(springVelocity, years = 0.25)
pathSeconds <- as.numeric(Sys.time() - t0, units = "secs")
# Counts as matrices [lon, lat] (ascending), from the raster's rows (north first).
countOf <- function(layer) {
  matrix(terra::values(pathCounts[[layer]], mat = FALSE), length(lon))[, length(lat):1]
}
through <- countOf("through")
ends <- countOf("end")
land <- !is.na(tas[, , 1])
through[!land] <- NA
png(file.path(out, "README-trajectories.png"), width = 980, height = 560, res = 130)
par(mar = c(4, 4, 3.5, 1))
breaks <- c(-0.5, 0.5, 2.5, 5.5, 10.5, 20.5, max(through, na.rm = TRUE) + 0.5)
image(lon, lat, through, breaks = breaks, col = grDevices::hcl.colors(length(breaks) - 1L, "YlGnBu", rev = TRUE),
      asp = 1 / cos(35 * pi / 180), xaxs = "i", yaxs = "i", xlab = "longitude", ylab = "latitude",
      main = "Trajectories of the spring warming, March to May 1999\nalong its gradient velocity")
pathPoints <- attr(paths, "points")
step <- which(pathPoints$step > 0)
graphics::segments(pathPoints$x[step - 1L], pathPoints$y[step - 1L], pathPoints$x[step], pathPoints$y[step],
                   col = grDevices::adjustcolor("grey15", 0.6), lwd = 0.6)
sinks <- which(ends > 0, arr.ind = TRUE)
graphics::points(lon[sinks[, 1]], lat[sinks[, 2]], pch = 21, bg = "#D7301F", col = "white", lwd = 0.4,
                 cex = 0.25 + 0.25 * sqrt(ends[sinks]))
legend("bottomright", bty = "o", bg = "white", cex = 0.62, inset = 0.01,
       fill = c(grDevices::hcl.colors(length(breaks) - 1L, "YlGnBu", rev = TRUE), NA),
       border = c(rep("grey40", length(breaks) - 1L), NA),
       legend = c("0", "1-2", "3-5", "6-10", "11-20", "> 20 flowing through", "ends (size: count)"),
       pch = c(rep(NA, length(breaks) - 1L), 21), pt.bg = "#D7301F", col = "white")
invisible(dev.off())
# --- Classes of the spring's trajectories ----------------------------------
# Burrows et al. (2014): 16 trajectories seeded in each land cell, each cell
# classed by the first rule it meets (see ?trajectoryClasses).
t0 <- Sys.time()
springClasses <- trajectoryClasses(springVelocity, years = 0.25)
classSeconds <- as.numeric(Sys.time() - t0, units = "secs")
png(file.path(out, "README-classes.png"), width = 980, height = 560, res = 130)
plotTrajectoryClasses(springClasses, main = "Classes of the spring warming, March to May 1999")
invisible(dev.off())
classLevels <- terra::levels(springClasses)[[1]]
classShares <- table(factor(classLevels$class[match(terra::values(springClasses$class, mat = FALSE),
                                                    classLevels$value)], classLevels$class))
# --- The same velocity and trajectories as ggplot2 layers ----------------
if (requireNamespace("ggplot2", quietly = TRUE)) {
  few <- paths[paths$id %% 25 == 0 & paths$length > 0, ]
  # Arrows at the scale of the 90th percentile of the speeds, since a few
  # cells move far faster than the rest (degrees per km/year; 4 cells apart).
  speed90 <- stats::quantile(terra::values(springVelocity$velocity), 0.9, na.rm = TRUE)
  picture <- ggplot2::ggplot() +
    geom_lagfield(springVelocity, layer = "velocity", thin = 4, scale = 0.8 * 4 / 8 / speed90, key = 2000,
                  fill = grDevices::hcl.colors(40, "Viridis")) +
    geom_trajectories(few, colour = "white", linewidth = 0.3) +
    ggplot2::theme_minimal(base_size = 10) +
    ggplot2::labs(title = "Gradient velocity of the spring warming, March to May 1999",
                  subtitle = "with every 25th trajectory (ggplot2 layers)")
  ggplot2::ggsave(file.path(out, "README-ggplot.png"), picture, width = 980 / 130,
                  height = 560 / 130, dpi = 130, bg = "white")
}
dirs <- lagDisplacement(similar, queen, what = "polar")
angle <- dirs[, , "angle"] %% pi  # direction regardless of sense
cat(sprintf("rain: %d wet cell-hours followed, %d hour pairs matched in %.1f s\n",
            found, dim(motion)[4], searchSeconds))
if (!is.null(reachNote)) cat("rain: note from lagMotion():", reachNote, "\n")
cat(sprintf("rain: mean motion %.1f km/h towards %.0f degrees (clockwise from grid north)\n",
            sqrt(mean(u, na.rm = TRUE)^2 + mean(v, na.rm = TRUE)^2) * km,
            (atan2(mean(u, na.rm = TRUE), mean(v, na.rm = TRUE)) * 180 / pi) %% 360))
heavy <- apply(hurricaneRain$precip, 1:2, sum) > 300
speed <- sqrt(u^2 + v^2) * km
cat(sprintf(paste0("rain: median hourly speed %.1f km/h (%.1f where more than 300 mm fell); ",
                   "median length of the mean vector %.1f km/h (%.1f there)\n"),
            median(speed, na.rm = TRUE), median(speed[rep(heavy, dim(u)[3])], na.rm = TRUE),
            median(sqrt(meanMove[, , 1]^2 + meanMove[, , 2]^2), na.rm = TRUE),
            median(sqrt(meanMove[, , 1]^2 + meanMove[, , 2]^2)[heavy], na.rm = TRUE)))
cat(sprintf(paste0("rain: each hour moved along its field predicts the next with a mean squared ",
                   "error of %.3f (log1p mm), against %.3f if nothing moved\n"),
            sum(nowcast["moved", ]) / sum(nowcast["n", ]), sum(nowcast["still", ]) / sum(nowcast["n", ])))
cat(sprintf("temperature: %d land cells searched, %d on the border or without a land neighbour (NA); ",
            sum(!is.na(similar)), sum(is.na(similar) & !is.na(tas[, , 1]))))
cat(sprintf("%.0f%% point within 45 degrees of east-west\n",
            100 * mean(angle < pi / 4 | angle > 3 * pi / 4, na.rm = TRUE)))
cat(sprintf(paste0("climate velocity: %.0f%% of land cells have April's temperature within 0.25 deg C ",
                   "in May within 300 km, at a median %.0f km (%.0f km/year); %.0f%% have none; %.2f s\n"),
            100 * mean(springValues[, "analog"] == 1, na.rm = TRUE),
            median(springValues[, "distance"], na.rm = TRUE),
            median(springValues[, "velocity"], na.rm = TRUE),
            100 * mean(springValues[, "analog"] == 0, na.rm = TRUE), analogSeconds))
cat(sprintf(paste0("trajectories: %d land cells followed over the spring along its gradient velocity ",
                   "(median %.0f km/year): median %.0f km in %.0f days; %s; %d cells with ",
                   "trajectories ending, %d with more than 20 flowing through; %.2f s\n"),
            nrow(paths), median(terra::values(springVelocity$velocity), na.rm = TRUE),
            median(paths$length), 365.25 * median(paths$years),
            paste(table(paths$end), names(table(paths$end)), collapse = ", "),
            sum(ends > 0), sum(through > 20, na.rm = TRUE), pathSeconds))
cat(sprintf("classes: %s; %.2f s\n",
            paste(sprintf("%.0f%% %s", 100 * classShares / sum(classShares), names(classShares)),
                  collapse = ", "), classSeconds))
cat(sprintf("pictures in %s; %.1f s in all\n", out,
            as.numeric(Sys.time() - started, units = "secs")))
