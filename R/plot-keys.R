# The keys of a plot: axis labels with units, the colour legend and the
# arrow key.

# Length on the device, in inches, of arrows with these components in the
# plot's coordinates.
inchesLong <- function(dx, dy) {
  usr <- par("usr")
  pin <- par("pin")
  sqrt((dx * pin[1] / (usr[2] - usr[1]))^2 + (dy * pin[2] / (usr[4] - usr[3]))^2)
}

# Units written out take the number's grammar ("1 cell", "2 cells", "1
# cell/frame"); symbols such as "m/s" or "km/h" stay as they are.
unitLabel <- function(unit, n) {
  if (is.null(unit) || !nzchar(unit)) return("")
  head <- sub("/.*$", "", unit)
  rest <- substring(unit, nchar(head) + 1L)
  plurals <- c(cell = "cells", degree = "degrees", "map unit" = "map units", pixel = "pixels",
               frame = "frames")
  singular <- if (head %in% plurals) names(plurals)[match(head, plurals)] else head
  if (!(singular %in% names(plurals))) return(unit)
  paste0(if (isTRUE(n == 1)) singular else plurals[[singular]], rest)
}

withUnit <- function(name, unit) {
  if (is.null(unit) || is.na(unit) || !nzchar(unit)) name else paste0(name, " (", unit, ")")
}

axisLabels <- function(mapUnit, given = c(FALSE, FALSE)) {
  switch(mapUnit,
         cells = paste0(c("first axis", "second axis"), ifelse(given, "", " (cells)")),
         degrees = c("longitude", "latitude"),
         c(paste0("x (", mapUnit, ")"), paste0("y (", mapUnit, ")")))
}

# 1, 2 or 5 times a power of ten, near x.
roundLength <- function(x) {
  p <- 10^floor(log10(x))
  m <- x / p
  p * (if (m >= 5) 5 else if (m >= 2) 2 else 1)
}

drawColourLegend <- function(values, col, title) {
  range <- suppressWarnings(range(values, na.rm = TRUE, finite = TRUE))
  if (!all(is.finite(range))) return(invisible())
  usr <- par("usr")
  w <- usr[2] - usr[1]
  h <- usr[4] - usr[3]
  x0 <- usr[2] + 0.04 * w
  x1 <- usr[2] + 0.08 * w
  breaks <- seq(usr[3], usr[3] + 0.8 * h, length.out = length(col) + 1L)
  old <- par(xpd = NA)
  on.exit(par(old))
  rect(x0, breaks[-length(breaks)], x1, breaks[-1], col = col, border = NA)
  rect(x0, breaks[1], x1, breaks[length(breaks)], border = "grey30")
  ticks <- pretty(range)
  ticks <- ticks[ticks >= range[1] & ticks <= range[2]]
  if (range[2] > range[1]) {
    ty <- breaks[1] + (ticks - range[1]) / (range[2] - range[1]) * (breaks[length(breaks)] - breaks[1])
    segments(x1, ty, x1 + 0.01 * w, ty, col = "grey30")
    text(x1 + 0.015 * w, ty, format(ticks), adj = c(0, 0.5), cex = 0.7)
  }
  if (!is.null(title) && nzchar(title)) {
    # A title wider than the margin breaks before its unit, and shrinks if
    # that is not enough, rather than run off the device.
    room <- graphics::grconvertX(1, "ndc", "user") - x0
    if (strwidth(title, cex = 0.8) > room) title <- sub(" (", "\n(", title, fixed = TRUE)
    cex <- min(0.8, 0.8 * room / max(strwidth(strsplit(title, "\n")[[1]], cex = 0.8)))
    text(x0, breaks[length(breaks)] + 0.03 * h, title, adj = c(0, 0), cex = cex)
  }
}

drawArrowKey <- function(length, scale, units) {
  usr <- par("usr")
  h <- usr[4] - usr[3]
  y <- usr[4] + 0.025 * h
  x1 <- usr[2]
  x0 <- x1 - length * scale
  old <- par(xpd = NA)
  on.exit(par(old))
  if (inchesLong(x1 - x0, 0) >= 0.01) graphics::arrows(x0, y, x1, y, length = 0.05)
  label <- trimws(paste(format(length), unitLabel(units, length)))
  text(x0 - 0.01 * (usr[2] - usr[1]), y, label, adj = c(1, 0.5), cex = 0.75)
}
