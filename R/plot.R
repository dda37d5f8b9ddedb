#' Plot a search result as a field of arrows
#'
#' Draws arrows over an image: one arrow per cell of a thinned grid, from the
#' cell towards the displacement (or velocity) it stands for, with a colour
#' legend for the image and an arrow-scale key. Base graphics only.
#'
#' `x` may be
#' * a result of [lagSearch()] or [lagMotion()] of any kind (a terra
#'   `SpatRaster`, a stars object or an array with named layers): arrows are
#'   `dx`, `dy` (or `u`, `v`), the image is the layer `layer`, and the axes
#'   are in map units with north up;
#' * a matrix of best lag indices as [argmaxLagIndexSqDiff()] returns it
#'   (give `lags` too);
#' * an array of displacements with extents `c(nx, ny, 2)`, as
#'   [lagDisplacement()] returns it for two axes (or an average of such
#'   arrays).
#'
#' For plain matrices and arrays the first axis runs left to right and the
#' second bottom to top, as [graphics::image()] draws a matrix; `x` and `y`
#' give the cell centres (by default the cell numbers).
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
#' @param scale Arrow length in map units per unit of displacement; by
#'   default the longest arrow spans `thin` cells.
#' @param col Colours of the background image.
#' @param arrowCol Colour of the arrows.
#' @param legend Draw the colour legend?
#' @param key Length of the arrow in the key, in the arrows' units; by default
#'   a round number near the longest arrow. `NA` draws no key.
#' @param units Unit of the arrows, for the key's label.
#' @param legendTitle Title of the colour legend.
#' @param x0,y0 For plain matrices and arrays: cell-centre coordinates along
#'   the first and second axis.
#' @param ... Further arguments to [graphics::image()], such as `main`,
#'   `xlab` or `asp`.
#' @return Invisibly, a data frame of the arrows drawn: cell-centre
#'   coordinates `x`, `y` and displacements `dx`, `dy`.
#' @examples
#' data(monthlyTemperature)
#' tas <- monthlyTemperature$tas
#' lags <- lagTable("queen")
#' best <- argmaxLagIndexSqDiff(tas, lags)
#' plotLagField(best, lags, background = apply(tas, 1:2, mean),
#'              x0 = monthlyTemperature$lon, y0 = monthlyTemperature$lat,
#'              legendTitle = "deg C", units = "cells", asp = 1,
#'              main = "Most similar neighbour, 1999 monthly temperature")
#'
#' found <- lagSearch(tas, lags, border = "partial")
#' plotLagField(found, layer = "score", asp = 1)
#' @importFrom grDevices hcl.colors
#' @importFrom graphics arrows image points par rect segments text strwidth
#' @export
plotLagField <- function(x, lags = NULL, layer = NULL, background = NULL, thin = NULL,
                         scale = NULL, col = grDevices::hcl.colors(32, "YlGnBu", rev = TRUE),
                         arrowCol = "black", legend = TRUE, key = NULL, units = NULL,
                         legendTitle = NULL, x0 = NULL, y0 = NULL, ...) {
  field <- arrowField(x, lags, layer, x0, y0)
  nx <- length(field$x)
  ny <- length(field$y)
  if (!is.null(background)) {
    if (!is.matrix(background) || !identical(dim(background), c(nx, ny))) {
      argError("`background` must be a matrix with the grid's extents ", nx, " x ", ny)
    }
    field$back <- background
    field$backName <- legendTitle
  }
  if (is.null(field$back)) {
    field$back <- sqrt(field$dx^2 + field$dy^2)
    field$backName <- "length"
  }
  if (!is.null(legendTitle)) field$backName <- legendTitle
  if (is.null(units)) units <- field$units
  if (is.null(thin)) thin <- max(1L, round(max(nx, ny) / 25))
  grid <- expand.grid(i = seq(1L, nx, by = thin), j = seq(1L, ny, by = thin))
  at <- cbind(grid$i, grid$j)
  arrowsAt <- data.frame(x = field$x[grid$i], y = field$y[grid$j],
                         dx = field$dx[at], dy = field$dy[at])
  arrowsAt <- arrowsAt[!is.na(arrowsAt$dx) & !is.na(arrowsAt$dy), , drop = FALSE]
  step <- thin * min(cellStep(field$x), cellStep(field$y))
  longest <- suppressWarnings(max(sqrt(arrowsAt$dx^2 + arrowsAt$dy^2)))
  if (is.null(scale)) {
    scale <- if (is.finite(longest) && longest > 0) 0.9 * step / longest else 1
  }

  if (legend) {
    mar <- par("mar")
    if (mar[4] < 5) par(mar = c(mar[1:3], 5.5))
  }
  labels <- axisLabels(field$units)
  dots <- list(...)
  if (is.null(dots$xlab)) dots$xlab <- labels[1]
  if (is.null(dots$ylab)) dots$ylab <- labels[2]
  do.call(graphics::image, c(list(field$x, field$y, field$back, col = col), dots))
  moving <- arrowsAt$dx != 0 | arrowsAt$dy != 0
  with(arrowsAt[moving, , drop = FALSE],
       graphics::arrows(x, y, x + scale * dx, y + scale * dy, length = 0.04, col = arrowCol))
  with(arrowsAt[!moving, , drop = FALSE],
       graphics::points(x, y, pch = 20, cex = 0.3, col = arrowCol))
  if (legend) drawColourLegend(field$back, col, field$backName)
  if (is.null(key) && is.finite(longest) && longest > 0) key <- roundLength(longest)
  if (!is.null(key) && !is.na(key)) drawArrowKey(key, scale, units)
  invisible(arrowsAt)
}

axisLabels <- function(units) {
  switch(units,
         cells = c("first axis (cells)", "second axis (cells)"),
         degrees = c("longitude", "latitude"),
         c(paste0("x (", units, ")"), paste0("y (", units, ")")))
}

cellStep <- function(centres) {
  if (length(centres) < 2L) 1 else abs(centres[2] - centres[1])
}

# The arrows (east and north components), their cell centres in ascending
# order and the image underneath, from whatever plotLagField() was given.
arrowField <- function(x, lags, layer, x0, y0) {
  isResult <- inherits(x, c("SpatRaster", "stars")) ||
    (is.array(x) && length(dim(x)) == 3L && !is.null(dimnames(x)[[3]]) &&
       any(c("dx", "u") %in% dimnames(x)[[3]]))
  if (isResult) return(resultField(x, layer))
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
  list(x = if (is.null(x0)) seq_len(nx) else x0, y = if (is.null(y0)) seq_len(ny) else y0,
       dx = disp[, , 1], dy = disp[, , 2], back = NULL, units = "cells")
}

resultField <- function(x, layer) {
  grid <- gridOf(x, needSeries = FALSE)
  names <- if (inherits(x, c("SpatRaster", "stars"))) names(x) else dimnames(x)[[3]]
  v <- if (inherits(x, "stars")) {
    array(unlist(lapply(names, function(n) as.vector(unclass(x[[n]]))), use.names = FALSE),
          c(grid$extents, length(names)))
  } else {
    grid$read()
  }
  pick <- function(n) {
    k <- match(n, names)
    m <- v[, , k]
    if (grid$northDown) m[, ncol(m):1] else m
  }
  velocity <- all(c("u", "v") %in% names)
  comps <- if (velocity) c("u", "v") else c("dx", "dy")
  if (!all(comps %in% names)) argError("`x` has no layers dx and dy (or u and v) to draw")
  if (is.null(layer)) layer <- if (velocity) "speed" else "distance"
  if (!(layer %in% names)) {
    argError("`layer` must be one of the layers of `x` (", paste(names, collapse = ", "),
             "), not ", describe(layer))
  }
  y <- if (grid$northDown) rev(grid$y) else grid$y
  list(x = grid$x, y = y, dx = pick(comps[1]), dy = pick(comps[2]), back = pick(layer),
       backName = layer,
       units = if (grid$kind == "array") "cells" else if (grid$crs == "lonlat") "degrees"
               else if (isTRUE(grid$metresPerUnit == 1)) "m" else "map units")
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
  if (!is.null(title)) text(x0, usr[3] + 0.86 * h, title, adj = c(0, 0.5), cex = 0.8)
}

drawArrowKey <- function(length, scale, units) {
  usr <- par("usr")
  h <- usr[4] - usr[3]
  y <- usr[4] + 0.025 * h
  x1 <- usr[2]
  x0 <- x1 - length * scale
  old <- par(xpd = NA)
  on.exit(par(old))
  graphics::arrows(x0, y, x1, y, length = 0.05)
  text(x0 - 0.01 * (usr[2] - usr[1]), y, paste(format(length), units), adj = c(1, 0.5), cex = 0.75)
}
