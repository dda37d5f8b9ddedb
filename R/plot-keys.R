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

isColour <- function(x) {
  !inherits(tryCatch(grDevices::col2rgb(x), error = function(e) e), "error")
}

# The colours of the image and the breaks between them: equal steps over
# the range ("linear"; NULL breaks, as image() draws by default), equal
# shares of the cells ("quantile"), or the caller's breaks. By default the
# quantiles where a few outliers would leave the bulk of the cells in one
# or two colours: where the middle 90% of the values spans under a quarter
# of their range.
colourScale <- function(values, col, breaks) {
  v <- values[is.finite(values)]
  n <- length(col)
  if (is.numeric(breaks)) {
    if (length(breaks) != n + 1L || anyNA(breaks) || any(diff(breaks) <= 0)) {
      argError("`breaks` must be \"linear\", \"quantile\" or ", n + 1L,
               " increasing numbers (one more than the colours), not ", describe(breaks))
    }
    return(list(col = col, breaks = as.double(breaks), kind = "given"))
  }
  if (!is.null(breaks) && !(is.character(breaks) && length(breaks) == 1L &&
                            breaks %in% c("linear", "quantile"))) {
    argError("`breaks` must be \"linear\", \"quantile\" or ", n + 1L,
             " increasing numbers (one more than the colours), not ", describe(breaks))
  }
  linear <- list(col = col, breaks = NULL, kind = "linear")
  if (n < 2L || length(unique(v)) < 2L) return(linear)
  if (is.null(breaks)) {
    middle <- diff(stats::quantile(v, c(0.05, 0.95), names = FALSE))
    breaks <- if (middle < 0.25 * diff(range(v))) "quantile" else "linear"
  }
  if (breaks == "linear") return(linear)
  b <- unique(stats::quantile(v, seq(0, 1, length.out = n + 1L), names = FALSE))
  # Values shared by many cells merge breaks: fewer colours, spread over
  # the whole palette.
  if (length(b) < n + 1L) col <- col[round(seq(1, n, length.out = length(b) - 1L))]
  list(col = col, breaks = b, kind = "quantile")
}

# x in user coordinates `inches` to the right of (or above) `from`.
xInches <- function(from, inches) {
  graphics::grconvertX(graphics::grconvertX(from, "user", "inches") + inches, "inches", "user")
}
yInches <- function(from, inches) {
  graphics::grconvertY(graphics::grconvertY(from, "user", "inches") + inches, "inches", "user")
}

# The legend lies in the right margin, laid out in inches from the plot's
# edge so that it fits the margin whatever the device's size; it shrinks
# where the margin is narrower than it needs.
drawColourLegend <- function(values, colours, title) {
  range <- suppressWarnings(range(values, na.rm = TRUE, finite = TRUE))
  if (!all(is.finite(range))) return(invisible())
  col <- colours$col
  usr <- par("usr")
  h <- usr[4] - usr[3]
  if (colours$kind == "linear") {
    ticks <- pretty(range)
    ticks <- ticks[ticks >= range[1] & ticks <= range[2]]
    at <- if (range[2] > range[1]) (ticks - range[1]) / (range[2] - range[1]) else numeric()
    tickLabels <- format(ticks)
  } else {
    b <- colours$breaks
    pick <- unique(round(seq(1, length(b), length.out = min(length(b), 5L))))
    ticks <- b[pick]
    at <- (pick - 1) / (length(b) - 1)
    tickLabels <- format(signif(ticks, 3), trim = TRUE)
  }
  room <- graphics::grconvertX(1, "nfc", "inches") - graphics::grconvertX(usr[2], "user", "inches")
  labelCex <- 0.7
  labelWidth <- if (length(tickLabels)) max(strwidth(tickLabels, "inches", cex = labelCex)) else 0
  # Gap, bar, tick, space before the labels, the labels and a margin.
  need <- 0.15 + 0.15 + 0.05 + 0.03 + labelWidth + 0.05
  shrink <- min(1, room / need)
  labelCex <- labelCex * shrink
  x0 <- xInches(usr[2], 0.15 * shrink)
  x1 <- xInches(usr[2], 0.3 * shrink)
  breaks <- seq(usr[3], usr[3] + 0.8 * h, length.out = length(col) + 1L)
  old <- par(xpd = NA)
  on.exit(par(old))
  rect(x0, breaks[-length(breaks)], x1, breaks[-1], col = col, border = NA)
  rect(x0, breaks[1], x1, breaks[length(breaks)], border = "grey30")
  if (length(at)) {
    ty <- breaks[1] + at * (breaks[length(breaks)] - breaks[1])
    segments(x1, ty, xInches(usr[2], 0.35 * shrink), ty, col = "grey30")
    text(xInches(usr[2], 0.38 * shrink), ty, tickLabels, adj = c(0, 0.5), cex = labelCex)
  }
  # Text above the bar fits between its left side and the figure's edge.
  width <- graphics::grconvertX(1, "nfc", "inches") - graphics::grconvertX(x0, "user", "inches") - 0.05
  fit <- function(label, cex) {
    min(cex, cex * width / max(strwidth(strsplit(label, "\n")[[1]], "inches", cex = cex)))
  }
  top <- breaks[length(breaks)]
  if (colours$kind != "linear") {
    note <- if (colours$kind == "quantile") "quantile scale" else "uneven scale"
    noteCex <- fit(note, 0.6)
    top <- yInches(top, 0.06)
    text(x0, top, note, adj = c(0, 0), cex = noteCex)
    top <- yInches(top, graphics::strheight(note, "inches", cex = noteCex))
  }
  if (!is.null(title) && nzchar(title)) {
    # A title wider than the margin breaks before its unit, and shrinks if
    # that is not enough, rather than run off the device.
    if (strwidth(title, "inches", cex = 0.8) > width) title <- sub(" (", "\n(", title, fixed = TRUE)
    text(x0, yInches(top, 0.1), title, adj = c(0, 0), cex = fit(title, 0.8))
  }
}

# The key's arrow is `length` at the arrows' own scale, just above the
# plot's top right corner, its label to the left of it.
drawArrowKey <- function(length, scale, units) {
  usr <- par("usr")
  y <- yInches(usr[4], 0.12)
  x1 <- usr[2]
  x0 <- x1 - length * scale
  old <- par(xpd = NA)
  on.exit(par(old))
  if (inchesLong(x1 - x0, 0) >= 0.01) graphics::arrows(x0, y, x1, y, length = 0.05)
  label <- trimws(paste(format(length), unitLabel(units, length)))
  text(xInches(x0, -0.07), y, label, adj = c(1, 0.5), cex = 0.75)
}
