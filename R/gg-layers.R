#' ggplot2 layers of an arrow field and of trajectories
#'
#' `geom_lagfield()` draws a result the way [plotLagField()] does, as layers
#' that `ggplot() + ...` takes: the chosen layer as a raster underneath, an
#' arrow per cell of a thinned grid, centred on the cell, and a key arrow
#' above the grid's top right corner at the arrows' scale.
#' `geom_trajectories()` draws the trajectories of [velocityTrajectories()]
#' as lines, with their starts and their ends (coloured by how each ended).
#' Both need the package ggplot2; each returns a list of layers, scales and
#' a coordinate system that can be combined with layers, scales and themes
#' of one's own (a scale or `labs()` added after them takes their place).
#'
#' The arrows follow [plotLagField()]'s rules, since they are the arrows it
#' would draw with the same arguments: the same thinning, the same scale,
#' and the same reading of the field's units, which label the key and the
#' fill legend. The colours step evenly over the layer's values unless a
#' few outliers would leave most cells in one or two colours; then each
#' colour covers an equal share of the cells, and the legend's title says
#' "quantile scale" (as [plotLagField()] decides it). Arrows too short to
#' see (under 1/200 of the grid's longer side) are drawn as dots.
#'
#' Rasters with a CRS are drawn in [ggplot2::coord_sf()] in that CRS, so that
#' sf layers of one's own (coasts, borders) in any CRS are projected onto
#' them; a trajectory's lines and points are sf objects in the CRS of their
#' field. That coordinate system gives way to one added later (as
#' [ggplot2::geom_sf()]'s does): add `coord_sf()` last to choose the axes'
#' graticule, but keep the raster's CRS, since the raster and the arrows are
#' drawn in its coordinates. Plain arrays are drawn in cells (add
#' [ggplot2::coord_equal()] for square cells).
#'
#' @param x For `geom_lagfield()`, what [plotLagField()] takes: a search or
#'   motion result (a terra `SpatRaster`, a stars object or an array with
#'   named layers), a matrix of lag indices (with `lags`) or an array of
#'   displacements. For `geom_trajectories()`, a result of
#'   [velocityTrajectories()] (an sf object).
#' @inheritParams plotLagField
#' @param fill Colours of the raster underneath.
#' @param key Length of the key's arrow in the arrows' units; by default a
#'   round number near the longest arrow drawn. `NA` draws no key.
#' @param coord Add [ggplot2::coord_sf()] in the raster's CRS (where it has
#'   one)? `FALSE` leaves the coordinate system to you.
#' @param colour Colour of the lines.
#' @param linewidth Width of the lines.
#' @param ends Draw the starts (hollow) and the ends (coloured by `end`)?
#' @return A list of ggplot2 layers, scales and labels to add to a plot.
#' @seealso [plotLagField()] for the same picture in base graphics.
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   library(ggplot2)
#'   field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
#'   frames <- array(0, c(40, 30, 2))
#'   for (t in 1:2) frames[, , t] <- outer(1:40 - 2 * t, 1:30 + t, field)
#'   motion <- lagMotion(frames, radius = 3)
#'   print(ggplot() + geom_lagfield(motion) + coord_equal() + theme_minimal())
#' }
#' if (requireNamespace("ggplot2", quietly = TRUE) &&
#'     requireNamespace("terra", quietly = TRUE) && requireNamespace("sf", quietly = TRUE)) {
#'   # Isotherms moving north on a projected grid (km), and their paths.
#'   years <- 1991:2020
#'   x <- array(0, c(12, 10, 30))
#'   for (k in seq_along(years)) {
#'     x[, , k] <- outer(1:12, 1:10, function(i, j) 15 - 0.5 * j - 0.1 * i) +
#'       0.03 * (years[k] - 1991)
#'   }
#'   r <- terra::rast(aperm(x, c(2, 1, 3))[10:1, , ], crs = "EPSG:32617",
#'                    extent = terra::ext(5e5, 5.6e5, 4e6, 4.05e6))
#'   g <- gradientVelocity(r, times = years)
#'   tr <- velocityTrajectories(g, years = 200)
#'   print(ggplot() + geom_lagfield(g, thin = 2) + geom_trajectories(tr))
#' }
#' @export
geom_lagfield <- function(x, lags = NULL, layer = NULL, thin = NULL, scale = NULL,
                          fill = grDevices::hcl.colors(32, "YlGnBu", rev = TRUE),
                          arrowCol = "black", halo = "white", key = NULL, units = NULL,
                          breaks = NULL, x0 = NULL, y0 = NULL, pair = NULL, coord = TRUE) {
  needGgplot2()
  drawn <- fieldArrows(x, lags, layer, thin, scale, units, x0, y0, pair, arrowCol, halo)
  field <- arrowField(x, lags, layer, x0, y0, pair)
  if (!is.null(units)) field$arrowUnit <- units
  scale <- attr(drawn, "scale")
  extent <- max(diff(range(field$x)), diff(range(field$y)), cellStep(field$x), cellStep(field$y))
  seen <- scale * sqrt(drawn$dx^2 + drawn$dy^2) >= extent / 200
  tips <- data.frame(x = drawn$x - scale * drawn$dx / 2, y = drawn$y - scale * drawn$dy / 2,
                     xend = drawn$x + scale * drawn$dx / 2, yend = drawn$y + scale * drawn$dy / 2)
  head <- ggplot2::arrow(length = ggplot2::unit(0.04, "inches"))
  out <- list(
    backgroundLayers(field, fill, breaks),
    arrowLayers(tips[seen, , drop = FALSE], drawn[!seen, , drop = FALSE], head, arrowCol, halo),
    arrowKey(drawn, scale, key, field, head))
  wkt <- if (inherits(x, c("SpatRaster", "stars"))) gridOf(x, needSeries = FALSE)$wkt else ""
  c(out, coordLayers(wkt, coord, field$axes))
}

#' @rdname geom_lagfield
#' @export
geom_trajectories <- function(x, colour = "grey20", linewidth = 0.4, ends = TRUE) {
  needGgplot2()
  if (!inherits(x, "sf") || !requireNamespace("sf", quietly = TRUE)) {
    argError("`x` must be a result of velocityTrajectories() as an sf object (the package sf ",
             "makes it one), not ", describe(x))
  }
  if (!all(c("x0", "y0", "x1", "y1", "end") %in% names(x))) {
    argError("`x` has no columns x0, y0, x1, y1 and end: it is not a result of velocityTrajectories()")
  }
  crs <- sf::st_crs(x)
  lines <- x[!sf::st_is_empty(x), ]
  out <- list(ggplot2::geom_sf(data = lines, colour = colour, linewidth = linewidth,
                               inherit.aes = FALSE))
  if (isTRUE(ends)) {
    table <- sf::st_drop_geometry(x)
    starts <- sf::st_as_sf(table, coords = c("x0", "y0"), crs = crs)
    stops <- sf::st_as_sf(table, coords = c("x1", "y1"), crs = crs)
    out <- c(out, list(
      ggplot2::geom_sf(data = starts, shape = 21, fill = "white", colour = colour, size = 0.8,
                       inherit.aes = FALSE),
      ggplot2::geom_sf(aesOf(colour = "end"), data = stops, size = 1.2,
                       inherit.aes = FALSE)))
  }
  out
}

# The coordinate system of a raster with a CRS (`wkt`), or the axes'
# labels of one without. A map's graticule names its own axes; a default
# coord_sf() gives way to one of the user's, or to that of a later
# geom_sf(), without a word.
coordLayers <- function(wkt, coord, axes) {
  if (isTRUE(coord) && nzchar(wkt) && requireNamespace("sf", quietly = TRUE)) {
    return(list(ggplot2::coord_sf(crs = sf::st_crs(wkt), default = TRUE, expand = FALSE),
                ggplot2::labs(x = NULL, y = NULL)))
  }
  list(ggplot2::labs(x = axes[1], y = axes[2]))
}

# A mapping from aesthetics to the columns named, free of the data-masking
# names that R CMD check cannot see defined.
aesOf <- function(...) do.call(ggplot2::aes, lapply(list(...), as.name))

needGgplot2 <- function() {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    argError("drawing with ggplot2 needs the package ggplot2, which is not installed")
  }
}

# The arrows plotLagField() draws with these arguments, with its scale as
# the attribute "scale": asked of plotLagField() itself, on a device that
# shows nothing, so that both follow one set of rules for thinning and
# scaling.
fieldArrows <- function(x, lags, layer, thin, scale, units, x0, y0, pair, arrowCol, halo) {
  current <- grDevices::dev.cur()
  grDevices::pdf(NULL)
  on.exit({
    grDevices::dev.off()
    if (current > 1L) grDevices::dev.set(current)
  })
  plotLagField(x, lags = lags, layer = layer, thin = thin, scale = scale, units = units,
               x0 = x0, y0 = y0, pair = pair, arrowCol = arrowCol, halo = halo,
               legend = FALSE, key = NA)
}

# The raster underneath: the chosen layer, or the arrows' lengths, with
# the colours plotLagField() would give it.
backgroundLayers <- function(field, fill, breaks) {
  back <- field$back
  name <- field$backName
  if (is.null(back)) {
    back <- sqrt(field$dx^2 + field$dy^2)
    name <- withUnit("length", unitLabel(field$arrowUnit, 2))
  }
  cells <- expand.grid(x = field$x, y = field$y)
  cells$value <- as.vector(back)
  colours <- colourScale(back, fill, breaks)
  cells$shade <- shade(cells$value, colours)
  note <- legendNote(colours)
  if (!is.null(note)) name <- paste0(name, "\n(", note, ")")
  list(ggplot2::geom_raster(aesOf(x = "x", y = "y", fill = "shade"), data = cells, inherit.aes = FALSE),
       fillScale(colours, name))
}

# Quantile colours step evenly along the cells' ranks, as plotLagField()'s
# legend shows them: the raster is shaded by its value's place among the
# breaks, and the legend labels that place with the values.
fillScale <- function(colours, name) {
  if (is.null(colours$breaks)) {
    return(ggplot2::scale_fill_gradientn(colours = colours$col, name = name, na.value = "transparent"))
  }
  b <- colours$breaks
  pick <- unique(round(seq(1, length(b), length.out = min(length(b), 5L))))
  ggplot2::scale_fill_gradientn(colours = colours$col, name = name, na.value = "transparent",
                                limits = c(0, 1), breaks = (pick - 1) / (length(b) - 1),
                                labels = format(signif(b[pick], 3), trim = TRUE))
}

shade <- function(values, colours) {
  b <- colours$breaks
  if (is.null(b)) return(values)
  stats::approx(b, seq(0, 1, length.out = length(b)), values, rule = 2, ties = "ordered")$y
}

# Each arrow over a wider one in the halo's colour, as plotLagField() draws
# them; dots for arrows too short to see.
arrowLayers <- function(tips, dots, head, arrowCol, halo) {
  segment <- function(col, lwd) {
    ggplot2::geom_segment(aesOf(x = "x", y = "y", xend = "xend", yend = "yend"),
                          data = tips, colour = col, linewidth = lwd, arrow = head,
                          inherit.aes = FALSE)
  }
  dot <- function(col, size) {
    ggplot2::geom_point(aesOf(x = "x", y = "y"), data = dots, colour = col,
                        size = size, inherit.aes = FALSE)
  }
  c(if (!is.na(halo)) list(segment(halo, 1.2), dot(halo, 1.4)),
    list(segment(arrowCol, 0.45), dot(arrowCol, 0.7)))
}

# The key: an arrow `key` long at the arrows' scale, ending above the grid's
# top right corner, its length and unit to its left.
arrowKey <- function(drawn, scale, key, field, head) {
  len <- sqrt(drawn$dx^2 + drawn$dy^2)
  longest <- if (length(len)) max(len) else 0
  if (is.null(key)) key <- if (longest > 0) roundLength(longest) else NA
  if (!is.numeric(key) || length(key) != 1L || (!is.na(key) && (!is.finite(key) || key <= 0))) {
    argError("`key` must be a positive number or NA, not ", describe(key))
  }
  if (is.na(key)) return(list())
  half <- cellStep(field$y) / 2
  y <- max(field$y) + half + 0.6 * max(abs(diff(range(field$y))) / 25, half)
  x1 <- max(field$x) + cellStep(field$x) / 2
  at <- data.frame(x = x1 - key * scale, xend = x1, y = y,
                   label = paste0(trimws(paste(format(key), unitLabel(field$arrowUnit, key))), "  "))
  list(ggplot2::geom_segment(aesOf(x = "x", y = "y", xend = "xend", yend = "y"),
                             data = at, arrow = head, linewidth = 0.45, inherit.aes = FALSE),
       ggplot2::geom_text(aesOf(x = "x", y = "y", label = "label"), data = at,
                          hjust = 1, size = 3, inherit.aes = FALSE))
}
