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
#' Where a few arrows are far longer than the rest (the longest over three
#' times the 90th percentile of the lengths that show, as gradient
#' velocities often are), the default scale fits that percentile instead of the
#' longest, so that the rest do not shrink to dots: longer arrows are cut
#' to that length and drawn dashed, and the key says where they are cut.
#'
#' Each arrow is drawn over a wider one in `halo` (white by default), so that
#' it shows on dark and busy backgrounds alike.
#'
#' The colours of the image step evenly over its range, unless a few
#' outliers would leave most cells in one or two colours (the middle 90% of
#' the values spans under a quarter of the range, as often for gradient
#' velocities): then each colour covers an equal share of the cells, and the
#' legend says "quantile scale" and labels the quartiles, with as many
#' digits as keep the labels apart. `breaks` chooses either, or gives
#' breaks of one's own. A layer whose values are equal but for rounding (to
#' about 8 significant digits) is drawn in one colour, and the legend gives
#' that value. A result without any values draws an empty map that says
#' so.
#'
#' The key and the legend lie in the right margin, the key at the top and
#' the legend under it, below the top of the plot so that they stay clear
#' of the title; they are laid out in inches from the plot's edge, so that
#' they fit the margin at any size of device, and shrink where the plot is
#' too short for them. The key's arrow is drawn at the scale of the arrows.
#' Unless `...` or `par()` set how axes are drawn, a label of the y axis
#' that would run into the first label of the x axis (large coordinates
#' with a tick at the corner) is left out, its tick kept.
#'
#' The right margin is widened for the legend and the key; the plot's coordinates stay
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
#'   (`thin` cells), so that no arrow reaches its neighbours (or, with a few
#'   far longer than the rest, the 90th percentile does: see Details). A
#'   scale given is used as it is, and no arrow is cut.
#' @param col Colours of the background image.
#' @param arrowCol Colour of the arrows.
#' @param legend Draw the colour legend?
#' @param key Length of the arrow in the key, in the arrows' units; by default
#'   a round number near the longest arrow (or the length arrows are cut
#'   at), no longer than the margin holds. `NA` draws no key.
#' @param units Unit of the arrows, for the key's label (such as `"km/h"`);
#'   by default the unit of `dx` (or `u`) in `x`, or cells.
#' @param legendTitle Title of the colour legend; by default the layer's
#'   name and unit, and none for a `background` of your own.
#' @param x0,y0 For plain matrices and arrays: increasing cell-centre
#'   coordinates along the first and second axis.
#' @param pair For motion results with several pairs of frames: the number
#'   of the pair to draw. Needed unless `x` holds a single pair or a summary.
#' @param breaks How the colours map to the image's values: `"linear"`
#'   (equal steps over the range), `"quantile"` (equal shares of the cells)
#'   or one more increasing number than there are colours; by default
#'   `"quantile"` where a few outliers would wash out the rest, else
#'   `"linear"` (see Details).
#' @param halo Colour drawn wider under each arrow, or `NA` for none.
#' @param ... Further arguments to [graphics::image()], such as `main`,
#'   `xlab` or `asp`.
#' @return Invisibly, a data frame of the arrows drawn: cell-centre
#'   coordinates `x`, `y` and displacements `dx`, `dy`, with the scale used
#'   as its attribute `"scale"` (each arrow runs from `(x, y) - scale * (dx,
#'   dy) / 2` to `(x, y) + scale * (dx, dy) / 2`) and the length arrows are
#'   cut at as its attribute `"clip"` (`NA` for none; a cut arrow is drawn
#'   that long, in its own direction).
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
                         legendTitle = NULL, x0 = NULL, y0 = NULL, pair = NULL,
                         breaks = NULL, halo = "white", ...) {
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
  if (length(halo) != 1L || (!is.na(halo) && !isColour(halo))) {
    argError("`halo` must be a single colour or NA, not ", describe(halo))
  }
  colours <- colourScale(field$back, col, breaks)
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
  sized <- arrowScale(len, spacing, scale)
  scale <- sized$scale
  attr(arrowsAt, "scale") <- scale
  attr(arrowsAt, "clip") <- sized$clip
  hasBack <- any(is.finite(field$back))
  legend <- checkFlag(legend, "legend") && hasBack
  keyGiven <- !is.null(key)
  if (!keyGiven && sized$reach > 0) key <- sized$reach
  showKey <- !is.null(key) && !is.na(key)
  if (legend || showKey) {
    mar <- par("mar")
    if (mar[4] < 5) par(mar = c(mar[1:3], 5.5))
  }
  dots <- list(...)
  if (is.null(dots$xlab)) dots$xlab <- field$axes[1]
  if (is.null(dots$ylab)) dots$ylab <- field$axes[2]
  ownAxes <- takeAxes(dots)
  if (ownAxes) dots <- c(dots, list(axes = FALSE, frame.plot = TRUE))
  if (!hasBack && is.null(dots$zlim)) dots$zlim <- c(0, 1)
  do.call(graphics::image, c(list(field$x, field$y, field$back, col = colours$col),
                             if (!is.null(colours$breaks)) list(breaks = colours$breaks), dots))
  if (ownAxes) drawAxesApart()
  if (!hasBack && !nrow(arrowsAt)) {
    usr <- par("usr")
    text(mean(usr[1:2]), mean(usr[3:4]), "no values to draw", col = "grey30")
  }
  drawArrowField(arrowsAt, scale, sized$clip, arrowCol, halo)
  drawMarginKeys(if (showKey) list(length = key, scale = scale, units = field$arrowUnit,
                                   clip = sized$clip, round = !keyGiven),
                 if (legend) list(values = field$back, colours = colours, title = field$backName))
  invisible(arrowsAt)
}

# The scale of the arrows, and the length beyond which they are cut (NA
# for none). By default the longest arrow spans 0.8 of the spacing; where a
# few are far longer than the rest (the longest over three times the 90th
# percentile of the lengths over 1% of it: about 5 on gradient velocities,
# 2.4 on the demonstration's rain) the rest would shrink to dots, so that
# percentile spans it instead and longer arrows are drawn at its length. A
# scale of the caller's is kept as given.
arrowScale <- function(len, spacing, scale) {
  longest <- if (length(len)) max(len) else 0
  clip <- NA_real_
  reach <- longest
  if (is.null(scale)) {
    # Of the arrows that show beside the longest: a field mostly still is
    # drawn to the arrows that move.
    moving <- len[len > longest / 100]
    high <- if (length(moving)) stats::quantile(moving, 0.9, names = FALSE) else 0
    if (high > 0 && longest > 3 * high) {
      clip <- high
      reach <- high
    }
    # Arrows are centred on their cells, so an arrow shorter than the
    # spacing stays clear of its neighbours whichever way they point; at 0.8
    # of it facing heads keep a gap, and with queen lags a one-cell arrow is
    # still over half the spacing.
    scale <- if (reach > 0) 0.8 * spacing / reach else 1
  }
  if (!is.numeric(scale) || length(scale) != 1L || !is.finite(scale) || scale <= 0) {
    argError("`scale` must be a positive number, not ", describe(scale))
  }
  list(scale = scale, clip = clip, reach = reach)
}


# The arrows, each over a wider one in the halo's colour so that it shows
# on dark and busy backgrounds alike; those longer than `clip` drawn at its
# length, dashed. arrows() warns that it cannot tell the angle of an arrow
# under 1/1000 inch: anything under about a pixel shows as the dot of no
# motion.
drawArrowField <- function(arrowsAt, scale, clip, arrowCol, halo) {
  dx <- arrowsAt$dx
  dy <- arrowsAt$dy
  len <- sqrt(dx^2 + dy^2)
  cut <- !is.na(clip) & len > clip
  dx[cut] <- dx[cut] * clip / len[cut]
  dy[cut] <- dy[cut] * clip / len[cut]
  inches <- inchesLong(scale * dx, scale * dy)
  visible <- inches >= 0.01
  x <- arrowsAt$x
  y <- arrowsAt$y
  draw <- function(col, lwd, cex, lty) {
    v <- visible
    if (any(v)) graphics::arrows(x[v] - scale * dx[v] / 2, y[v] - scale * dy[v] / 2, x[v] + scale * dx[v] / 2,
                     y[v] + scale * dy[v] / 2, length = 0.04, col = col, lwd = lwd, lty = lty[v])
    graphics::points(x[!v], y[!v], pch = 20, cex = cex, col = col)
  }
  if (!is.na(halo)) draw(halo, 4, 0.7, rep("solid", length(x)))
  draw(arrowCol, 1.5, 0.35, ifelse(cut, "22", "solid"))
}

# Axis arguments of the caller's that plotLagField() leaves to base graphics
# to draw the axes with.
axisArguments <- c("axes", "xaxt", "yaxt", "las", "log", "cex.axis", "col.axis", "font.axis",
                   "mgp", "tck", "tcl", "frame.plot", "ann")

# Whether plotLagField() draws the axes itself: unless the caller set how.
takeAxes <- function(dots) {
  !any(names(dots) %in% axisArguments) && par("las") == 0 && par("xaxt") != "n" && par("yaxt") != "n"
}

# The axes as plot() draws them, but for the labels of the y axis that
# would run into the first label of the x axis at the corner (large
# coordinates of a projected grid, with a tick at the corner): those are
# left out, their ticks kept. Labels run along their axis, centred on the
# tick, mgp[2] lines out.
drawAxesApart <- function() {
  graphics::axis(1)
  at <- graphics::axTicks(2)
  labels <- format(at, trim = TRUE)
  line <- par("mai")[1] / par("mar")[1]
  gap <- par("mgp")[2] * line
  xAt <- graphics::axTicks(1)
  xLeft <- graphics::grconvertX(xAt, "user", "inches") -
    strwidth(format(xAt, trim = TRUE), "inches", cex = par("cex.axis")) / 2
  usr <- par("usr")
  left <- graphics::grconvertX(usr[1], "user", "inches")
  bottom <- graphics::grconvertY(usr[3], "user", "inches")
  low <- graphics::grconvertY(at, "user", "inches") -
    strwidth(labels, "inches", cex = par("cex.axis")) / 2
  clash <- low < bottom - gap & any(xLeft < left - gap)
  if (!any(clash)) return(graphics::axis(2))
  graphics::axis(2, at = at, labels = ifelse(clash, "", labels))
}
