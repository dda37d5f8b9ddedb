#' Plot a search result as a field of arrows
#'
#' Draws arrows over an image: one arrow per cell of a thinned grid, centred
#' on the cell and pointing along the displacement (or velocity) it stands
#' for, with a colour legend for the image and an arrow-scale key. Base
#' graphics only.
#'
#' `x` may be
#' * a result of [lagSearch()] or [lagMotion()] of any kind (a terra
#'   `SpatRaster`, a stars object or an array with named layers): arrows are
#'   `dx`, `dy` (or `u`, `v`), the image is the layer `layer`, and the axes
#'   are in map units with north up. A motion result with several pairs of
#'   frames is drawn one pair at a time: choose it with `pair`;
#' * a matrix of best lag indices as [argmaxLagIndexSqDiff()] returns it
#'   (give `lags` too);
#' * an array of displacements with extents `c(nx, ny, 2)`, as
#'   [lagDisplacement()] returns it for two axes (or an average of such
#'   arrays).
#'
#' For plain matrices and arrays (results of arrays included) the first axis
#' runs left to right and the second bottom to top, as [graphics::image()]
#' draws a matrix; `x0` and `y0` give the cell centres (by default the cell
#' numbers).
#'
#' Labels carry the units of what they show, as the result records them
#' (`"m"`, `"m/s"`, `"cells/frame"`, ...): the key the unit of the arrows,
#' the legend's title the layer's name and unit (such as `"speed (m/s)"`),
#' and the axes the map unit (`"x (m)"`, longitude and latitude, or `"first
#' axis (cells)"` where the axes count cells). Arrows of plain matrices and
#' arrays are in cells, even where `x0` and `y0` place the cells on a map.
#'
#' Arrows under about a pixel long are drawn as a dot, as is no motion.
#'
#' The right margin is widened for the legend; the plot's coordinates stay
#' those of the field, so further points or lines can be added.
#'
#' @param x A search result, a matrix of lag indices or an array of
#'   displacements (see Details).
#' @param lags The lag table of the search, when `x` holds lag indices.
#' @param layer For search results: the layer drawn underneath, by default
#'   `"distance"` (`"speed"` for motion results).
#' @param background A matrix the size of the grid to draw underneath instead
#'   (in the orientation of the arrows: first axis east, second north); by
#'   default the chosen layer, or the arrows' lengths.
#' @param thin Draw an arrow at every `thin`-th cell along each axis; by
#'   default about 25 arrows along the longer axis.
#' @param scale Arrow length in plot coordinates per unit of the arrows; by
#'   default the longest arrow drawn spans 0.8 of the spacing between arrows
#'   (`thin` cells), so that no arrow reaches its neighbours.
#' @param col Colours of the background image.
#' @param arrowCol Colour of the arrows.
#' @param legend Draw the colour legend?
#' @param key Length of the arrow in the key, in the arrows' units; by default
#'   a round number near the longest arrow. `NA` draws no key.
#' @param units Unit of the arrows, for the key's label (such as `"km/h"`);
#'   by default the unit of `dx` (or `u`) in `x`, or cells.
#' @param legendTitle Title of the colour legend; by default the layer's
#'   name and unit, and none for a `background` of your own.
#' @param x0,y0 For plain matrices and arrays: increasing cell-centre
#'   coordinates along the first and second axis.
#' @param pair For motion results with several pairs of frames: the number
#'   of the pair to draw. Needed unless `x` holds a single pair or a summary.
#' @param ... Further arguments to [graphics::image()], such as `main`,
#'   `xlab` or `asp`.
#' @return Invisibly, a data frame of the arrows drawn: cell-centre
#'   coordinates `x`, `y` and displacements `dx`, `dy`, with the scale used
#'   as its attribute `"scale"` (each arrow runs from `(x, y) - scale * (dx,
#'   dy) / 2` to `(x, y) + scale * (dx, dy) / 2`).
#' @examples
#' data(monthlyTemperature)
#' tas <- monthlyTemperature$tas
#' lags <- lagTable("queen")
#' best <- argmaxLagIndexSqDiff(tas, lags)
#' plotLagField(best, lags, background = apply(tas, 1:2, mean),
#'              x0 = monthlyTemperature$lon, y0 = monthlyTemperature$lat,
#'              legendTitle = "deg C", asp = 1, xlab = "longitude", ylab = "latitude",
#'              main = "Most similar neighbour, 1999 monthly temperature")
#'
#' found <- lagSearch(tas, lags, border = "partial")
#' plotLagField(found, layer = "score", asp = 1)
#'
#' # Motion: one picture per pair of frames.
#' field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
#' frames <- array(0, c(40, 30, 3))
#' for (t in 1:3) frames[, , t] <- outer(1:40 - 2 * t, 1:30 + t, field)
#' motion <- lagMotion(frames, radius = 3)
#' plotLagField(motion, pair = 2, asp = 1)
#' @importFrom grDevices hcl.colors
#' @importFrom graphics arrows image points par rect segments text strwidth
#' @export
plotLagField <- function(x, lags = NULL, layer = NULL, background = NULL, thin = NULL,
                         scale = NULL, col = grDevices::hcl.colors(32, "YlGnBu", rev = TRUE),
                         arrowCol = "black", legend = TRUE, key = NULL, units = NULL,
                         legendTitle = NULL, x0 = NULL, y0 = NULL, pair = NULL, ...) {
  field <- arrowField(x, lags, layer, x0, y0, pair)
  nx <- length(field$x)
  ny <- length(field$y)
  if (!is.null(units)) {
    if (!is.character(units) || length(units) != 1L || is.na(units)) {
      argError("`units` must be a single string, not ", describe(units))
    }
    field$arrowUnit <- units
  }
  if (!is.null(background)) {
    if (!is.matrix(background) || !identical(dim(background), c(nx, ny))) {
      argError("`background` must be a matrix with the grid's extents ", nx, " x ", ny)
    }
    field$back <- background
    field$backName <- NULL
  }
  if (is.null(field$back)) {
    field$back <- sqrt(field$dx^2 + field$dy^2)
    field$backName <- withUnit("length", unitLabel(field$arrowUnit, 2))
  }
  if (!is.null(legendTitle)) field$backName <- legendTitle
  if (is.null(thin)) thin <- max(1L, round(max(nx, ny) / 25))
  if (!isWhole(thin) || thin < 1) argError("`thin` must be a whole number of at least 1, not ", describe(thin))
  grid <- expand.grid(i = seq(1L, nx, by = thin), j = seq(1L, ny, by = thin))
  at <- cbind(grid$i, grid$j)
  arrowsAt <- data.frame(x = field$x[grid$i], y = field$y[grid$j],
                         dx = field$dx[at], dy = field$dy[at])
  arrowsAt <- arrowsAt[is.finite(arrowsAt$dx) & is.finite(arrowsAt$dy), , drop = FALSE]
  rownames(arrowsAt) <- NULL
  spacing <- thin * min(cellStep(field$x), cellStep(field$y))
  len <- sqrt(arrowsAt$dx^2 + arrowsAt$dy^2)
  longest <- if (length(len)) max(len) else 0
  # Arrows are centred on their cells, so an arrow shorter than the spacing
  # stays clear of its neighbours whichever way they point; at 0.8 of it
  # facing heads keep a gap, and with queen lags a one-cell arrow is still
  # over half the spacing.
  if (is.null(scale)) scale <- if (longest > 0) 0.8 * spacing / longest else 1
  if (!is.numeric(scale) || length(scale) != 1L || !is.finite(scale) || scale <= 0) {
    argError("`scale` must be a positive number, not ", describe(scale))
  }
  attr(arrowsAt, "scale") <- scale

  if (legend) {
    mar <- par("mar")
    if (mar[4] < 5) par(mar = c(mar[1:3], 5.5))
  }
  dots <- list(...)
  if (is.null(dots$xlab)) dots$xlab <- field$axes[1]
  if (is.null(dots$ylab)) dots$ylab <- field$axes[2]
  do.call(graphics::image, c(list(field$x, field$y, field$back, col = col), dots))
  # arrows() warns that it cannot tell the angle of an arrow under 1/1000
  # inch; anything under about a pixel shows as the dot of no motion.
  inches <- inchesLong(scale * arrowsAt$dx, scale * arrowsAt$dy)
  visible <- inches >= 0.01
  with(arrowsAt[visible, , drop = FALSE],
       graphics::arrows(x - scale * dx / 2, y - scale * dy / 2, x + scale * dx / 2,
                        y + scale * dy / 2, length = 0.04, col = arrowCol))
  with(arrowsAt[!visible, , drop = FALSE],
       graphics::points(x, y, pch = 20, cex = 0.3, col = arrowCol))
  if (legend) drawColourLegend(field$back, col, field$backName)
  if (is.null(key) && longest > 0) key <- roundLength(longest)
  if (!is.null(key) && !is.na(key)) drawArrowKey(key, scale, field$arrowUnit)
  invisible(arrowsAt)
}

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

cellStep <- function(centres) {
  if (length(centres) < 2L) 1 else abs(centres[2] - centres[1])
}

# The arrows (east and north components), their cell centres in ascending
# order, the image underneath and the units and axes to label them with,
# from whatever plotLagField() was given.
arrowField <- function(x, lags, layer, x0, y0, pair) {
  isResult <- inherits(x, c("SpatRaster", "stars")) ||
    (is.array(x) && length(dim(x)) %in% 3:4 && !is.null(dimnames(x)[[3]]) &&
       any(c("dx", "u") %in% dimnames(x)[[3]]))
  if (isResult) return(resultField(x, layer, x0, y0, pair))
  if (!is.null(pair)) argError("`pair` is for results of lagMotion(), not ", describe(x))
  if (is.matrix(x) && !is.null(lags)) {
    disp <- lagDisplacement(x, lags)
    if (dim(disp)[3] < 2L) argError("`lags` must have two columns for a direction field")
  } else if (is.array(x) && length(dim(x)) == 3L && dim(x)[3] == 2L && is.numeric(x)) {
    disp <- x
  } else {
    argError("`x` must be a search result, a matrix of lag indices (with `lags`) or an ",
             "array of displacements with extents c(nx, ny, 2), not ", describe(x))
  }
  nx <- dim(disp)[1]
  ny <- dim(disp)[2]
  list(x = centres(x0, nx, "x0"), y = centres(y0, ny, "y0"), dx = disp[, , 1], dy = disp[, , 2],
       back = NULL, arrowUnit = "cells", axes = axisLabels("cells", c(!is.null(x0), !is.null(y0))))
}

centres <- function(at, n, arg) {
  if (is.null(at)) return(seq_len(n))
  if (!is.numeric(at) || length(at) != n || !all(is.finite(at)) || (n > 1L && any(diff(at) <= 0))) {
    argError("`", arg, "` must be ", n, " increasing cell-centre coordinates, not ", describe(at))
  }
  at
}

resultField <- function(x, layer, x0, y0, pair) {
  set <- pairLayers(x, pair)
  grid <- set$grid
  names <- names(set$layers)
  if (grid$kind != "array" && !(is.null(x0) && is.null(y0))) {
    argError("`x0` and `y0` are for matrices and arrays: a raster's cells have their coordinates")
  }
  pick <- function(n) {
    m <- set$layers[[n]]
    if (!grid$eastward) m <- m[nrow(m):1, , drop = FALSE]
    if (grid$northDown) m[, ncol(m):1] else m
  }
  velocity <- all(c("u", "v") %in% names)
  comps <- if (velocity) c("u", "v") else c("dx", "dy")
  if (!all(comps %in% names)) argError("`x` has no layers dx and dy (or u and v) to draw")
  if (is.null(layer)) {
    layer <- if (velocity) "speed" else "distance"
    # Gradient velocities have no speed layer: their magnitude is "velocity".
    if (!(layer %in% names) && "velocity" %in% names) layer <- "velocity"
    if (!(layer %in% names)) layer <- NA
  } else if (!is.character(layer) || length(layer) != 1L || !(layer %in% names)) {
    argError("`layer` must be one of the layers of `x` (", paste(names, collapse = ", "),
             "), not ", describe(layer))
  }
  # Units a result lost (or was built without) follow from its grid.
  known <- if (velocity) motionUnits(grid, timeUnit(grid)) else searchUnits(grid)
  unitOf <- function(n) {
    u <- set$units[n]
    if (is.null(u) || is.na(u) || !nzchar(u)) u <- known[n]
    if (is.na(u)) "" else unname(u)
  }
  y <- if (grid$northDown) rev(grid$y) else grid$y
  x <- if (grid$eastward) grid$x else rev(grid$x)
  list(x = if (grid$kind == "array") centres(x0, length(grid$x), "x0") else x,
       y = if (grid$kind == "array") centres(y0, length(y), "y0") else y,
       dx = pick(comps[1]), dy = pick(comps[2]),
       back = if (!is.na(layer)) pick(layer), backName = if (!is.na(layer)) withUnit(layer, unitOf(layer)),
       arrowUnit = unitOf(comps[1]),
       axes = axisLabels(mapUnit(grid), c(!is.null(x0), !is.null(y0))))
}

# The grid of a result and the layers of one pair of frames (or of the one
# set a search or a summary holds), each a matrix [x, y] in stored order,
# with their units, all named by variable ("u", not "u_2").
pairLayers <- function(x, pair) {
  units <- layerUnits(x)
  if (inherits(x, "stars")) x <- layersAsAttributes(x)
  if (inherits(x, "SpatRaster")) {
    grid <- gridOf(x, needSeries = FALSE)
    names <- names(x)
    numbered <- grepl("_[0-9]+$", names)
    hasPairs <- length(names) > 0L && all(numbered)
    pairs <- if (hasPairs) sort(unique(as.integer(sub("^.*_", "", names)))) else 1L
    k <- choosePair(pair, pairs, hasPairs)
    keep <- if (hasPairs) which(as.integer(sub("^.*_", "", names)) == k) else seq_along(names)
    v <- grid$read()
    layers <- lapply(keep, function(i) slab(v, i))
    names(layers) <- sub("_[0-9]+$", "", names[keep])
  } else if (inherits(x, "stars")) {
    grid <- gridOf(x, needSeries = FALSE)
    hasPairs <- length(dim(x)) > 2L
    k <- choosePair(pair, seq_len(grid$nt), hasPairs)
    # The adapter reads the first attribute: each is read on its own.
    layers <- lapply(names(x), function(n) slab(gridOf(x[n], needSeries = FALSE)$read(), k))
    names(layers) <- names(x)
    keep <- seq_along(names(x))
  } else {
    d <- dim(x)
    hasPairs <- length(d) == 4L
    k <- choosePair(pair, seq_len(if (hasPairs) d[4] else 1L), hasPairs)
    names <- dimnames(x)[[3]]
    set <- if (hasPairs) array(x[, , , k], d[1:3]) else array(x, d[1:3])
    grid <- gridOf(set, needSeries = FALSE)
    v <- grid$read()
    layers <- lapply(seq_along(names), function(i) slab(v, i))
    names(layers) <- names
    keep <- seq_along(names)
  }
  if (!is.null(units)) units <- stats::setNames(unname(units[keep]), names(layers))
  list(grid = grid, layers = layers, units = units)
}

# Layer k of an array [x, y, layer], kept a matrix when x or y has one cell.
slab <- function(v, k) matrix(v[, , k], dim(v)[1], dim(v)[2])

# The pair to draw: `pair` itself, or the only one there is.
choosePair <- function(pair, pairs, hasPairs) {
  if (!hasPairs) {
    if (!is.null(pair)) {
      argError("`x` holds one set of layers, not one per pair of frames: leave out `pair`")
    }
    return(1L)
  }
  listed <- if (length(pairs) <= 10L) paste(pairs, collapse = ", ")
            else paste(c(pairs[1:3], "...", pairs[length(pairs)]), collapse = ", ")
  if (is.null(pair)) {
    if (length(pairs) == 1L) return(pairs)
    argError("`x` holds ", length(pairs), " pairs of frames: give `pair =` one of ", listed)
  }
  if (!isWhole(pair) || !(pair %in% pairs)) {
    argError("`pair` must be one of the pairs of frames in `x` (", listed, "), not ", describe(pair))
  }
  as.integer(pair)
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
