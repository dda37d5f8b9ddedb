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
  if (!length(v)) return(linear)
  # Values equal but for rounding (velocities of one analogue distance) would
  # stretch their last digits over the whole palette: one colour, one value.
  if (diff(range(v)) <= sqrt(.Machine$double.eps) * max(abs(v))) {
    pad <- max(abs(v), 1) * 1e-6
    return(list(col = col[ceiling(n / 2)], breaks = range(v) + c(-pad, pad), kind = "constant",
                value = mean(range(v))))
  }
  if (n < 2L) return(linear)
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

# x in user coordinates `inches` to the right of `from`.
xInches <- function(from, inches) {
  graphics::grconvertX(graphics::grconvertX(from, "user", "inches") + inches, "inches", "user")
}

# The legend's ticks and their labels: pretty numbers over a linear scale,
# up to five breaks of the others, the value of a single one. Labels of
# breaks take as many digits as keep them apart.
legendTicks <- function(values, colours) {
  range <- range(values, na.rm = TRUE, finite = TRUE)
  if (colours$kind == "constant") {
    return(list(at = 0.5, labels = format(colours$value, digits = 7)))
  }
  if (colours$kind == "linear") {
    ticks <- pretty(range)
    ticks <- ticks[ticks >= range[1] & ticks <= range[2]]
    at <- if (range[2] > range[1]) (ticks - range[1]) / (range[2] - range[1]) else numeric()
    return(list(at = at, labels = format(ticks)))
  }
  b <- colours$breaks
  pick <- unique(round(seq(1, length(b), length.out = min(length(b), 5L))))
  ticks <- b[pick]
  digits <- 3L
  repeat {
    labels <- format(signif(ticks, digits), digits = max(7L, digits), trim = TRUE)
    if (!anyDuplicated(labels) || digits >= 15L) break
    digits <- digits + 1L
  }
  list(at = (pick - 1) / (length(b) - 1), labels = labels)
}

legendNote <- function(colours) {
  switch(colours$kind, quantile = "quantile scale", given = "uneven scale", constant = "one value",
         NULL)
}

# Heights in inches (at full size) of the parts of the right margin.
textHeight <- function(label, cex) {
  if (is.null(label) || !nzchar(label)) 0 else graphics::strheight(label, "inches", cex = cex)
}

# The right margin, laid out in inches from the plot's edge so that it fits
# whatever the device's size: at the top the arrow key (`key`: its length,
# the scale, unit and clip of the arrows, and whether the length may be
# rounded to fit), under it the colour legend (`legend`: the values, their
# colours and the title), its bar down to the bottom of the plot. Nothing
# rises above the plot, where the title is; where the plot is too short
# for both at full size, text and gaps shrink together.
drawMarginKeys <- function(key, legend) {
  if (is.null(key) && is.null(legend)) return(invisible())
  usr <- par("usr")
  inX <- function(x) graphics::grconvertX(x, "user", "inches")
  inY <- function(y) graphics::grconvertY(y, "user", "inches")
  userX <- function(x) graphics::grconvertX(x, "inches", "user")
  userY <- function(y) graphics::grconvertY(y, "inches", "user")
  right <- inX(usr[2])
  top <- inY(usr[4])
  bottom <- inY(usr[3])
  edge <- graphics::grconvertX(1, "nfc", "inches")
  if (!is.null(key)) {
    unitInches <- inchesLong(key$scale, 0)
    if (key$round) key$length <- roundLength(min(key$length, (edge - right - 0.2) / unitInches))
    keyLabel <- trimws(paste(format(key$length), unitLabel(key$units, key$length)))
    clipNote <- if (!is.na(key$clip)) {
      paste0("dashed: cut at\n", format(signif(key$clip, 3)), " ", unitLabel(key$units, key$clip))
    }
  }
  if (!is.null(legend)) {
    ticks <- legendTicks(legend$values, legend$colours)
    note <- legendNote(legend$colours)
    title <- legend$title
    width <- edge - right - 0.2
    # A title wider than the margin breaks before its unit.
    if (!is.null(title) && nzchar(title) && strwidth(title, "inches", cex = 0.8) > width) {
      title <- sub(" (", "\n(", title, fixed = TRUE)
    }
  }
  keyHeight <- if (is.null(key)) 0 else
    textHeight(keyLabel, 0.75) + 0.1 + if (is.null(clipNote)) 0 else 0.08 + textHeight(clipNote, 0.6)
  headHeight <- if (is.null(legend)) 0 else
    (if (is.null(note)) 0 else 0.06 + textHeight(note, 0.6)) +
      (if (is.null(title) || !nzchar(title)) 0 else 0.1 + textHeight(title, 0.8))
  gap <- if (is.null(key) || is.null(legend)) 0 else 0.15
  bar <- if (is.null(legend)) 0 else 0.3
  s <- max(0.4, min(1, (top - bottom) / (keyHeight + gap + headHeight + bar)))
  old <- par(xpd = NA)
  on.exit(par(old))
  x0 <- right + 0.15
  # Text fits between x0 and the figure's edge.
  fit <- function(label, cex) {
    min(cex, cex * (edge - x0 - 0.05) / max(strwidth(strsplit(label, "\n")[[1]], "inches", cex = cex)))
  }
  below <- top
  if (!is.null(key)) {
    text(userX(x0), userY(top), keyLabel, adj = c(0, 1), cex = fit(keyLabel, 0.75 * s))
    y <- top - s * (textHeight(keyLabel, 0.75) + 0.06)
    if (key$length * unitInches >= 0.01) {
      graphics::arrows(userX(x0), userY(y), userX(x0) + key$length * key$scale, userY(y), length = 0.05)
    }
    if (!is.null(clipNote)) {
      text(userX(x0), userY(y - s * 0.08), clipNote, adj = c(0, 1), cex = fit(clipNote, 0.6 * s))
    }
    below <- top - s * (keyHeight + gap)
  }
  if (is.null(legend)) return(invisible())
  barTop <- min(bottom + 0.8 * (top - bottom), below - s * headHeight)
  drawLegendBar(legend$colours$col, ticks, userX(x0), userY(bottom), userY(barTop), s)
  at <- barTop
  if (!is.null(note)) {
    at <- at + s * 0.06
    text(userX(x0), userY(at), note, adj = c(0, 0), cex = fit(note, 0.6 * s))
    at <- at + s * textHeight(note, 0.6)
  }
  if (!is.null(title) && nzchar(title)) {
    text(userX(x0), userY(at + s * 0.1), title, adj = c(0, 0), cex = fit(title, 0.8 * s))
  }
}

# The colour bar from y0 to y1 (user coordinates) at x0, its ticks and
# their labels, which shrink with s and where the margin is narrower than
# they need.
drawLegendBar <- function(col, ticks, x0, y0, y1, s) {
  usr <- par("usr")
  room <- graphics::grconvertX(1, "nfc", "inches") - graphics::grconvertX(usr[2], "user", "inches")
  labelCex <- 0.7 * s
  labelWidth <- if (length(ticks$labels)) max(strwidth(ticks$labels, "inches", cex = labelCex)) else 0
  # Gap, bar, tick, space before the labels, the labels and a margin.
  need <- 0.15 + 0.15 + 0.05 + 0.03 + labelWidth + 0.05
  shrink <- min(1, room / need)
  labelCex <- labelCex * shrink
  x1 <- xInches(usr[2], 0.3 * shrink)
  x0 <- xInches(usr[2], 0.15 * shrink)
  breaks <- seq(y0, y1, length.out = length(col) + 1L)
  rect(x0, breaks[-length(breaks)], x1, breaks[-1], col = col, border = NA)
  rect(x0, y0, x1, y1, border = "grey30")
  # Every other label goes while labels would touch on a short bar.
  tall <- graphics::grconvertY(y1, "user", "inches") - graphics::grconvertY(y0, "user", "inches")
  h <- graphics::strheight("0", "inches", cex = labelCex)
  while (length(ticks$at) > 1L && min(diff(ticks$at)) * tall < 1.3 * h) {
    keep <- seq(1L, length(ticks$at), by = 2L)
    ticks <- list(at = ticks$at[keep], labels = ticks$labels[keep])
  }
  if (length(ticks$at)) {
    ty <- y0 + ticks$at * (y1 - y0)
    segments(x1, ty, xInches(usr[2], 0.35 * shrink), ty, col = "grey30")
    text(xInches(usr[2], 0.38 * shrink), ty, ticks$labels, adj = c(0, 0.5), cex = labelCex)
  }
}
