#' Draw the classes of trajectories
#'
#' Draws a result of [trajectoryClasses()] as a map of its classes, with a
#' legend of every class in the customary order (non-moving first,
#' convergence last) in the right margin. The legend is laid out in inches
#' from the plot's edge and shrinks to fit the device, however small; the
#' plot's coordinates stay those of the map, so that points or lines can be
#' added. Base graphics only.
#'
#' @param x A result of [trajectoryClasses()] (a `SpatRaster`, a stars
#'   object or an array).
#' @param col Colours of the classes, nine in their order; by default greys
#'   for the non-moving and slow-moving, blues for the sinks, red for the
#'   sources, yellow for the corridors, orange for divergence and green for
#'   convergence.
#' @param main Title.
#' @param asp Aspect ratio of the map; by default 1, or on
#'   longitude/latitude grids the one that keeps distances at the middle
#'   latitude.
#' @param ... Further arguments to [graphics::image()].
#' @return Invisibly, the legend as [graphics::legend()] gives it (its
#'   `rect` and `text` positions, in the plot's coordinates).
#' @seealso [trajectoryClasses()]
#' @examples
#' u <- matrix(0.02 * (1:12 - 6.5), 12, 12)
#' field <- array(c(-u, -t(u)), c(12, 12, 2), dimnames = list(NULL, NULL, c("u", "v")))
#' plotTrajectoryClasses(trajectoryClasses(field, years = 10, nonMoving = 0, slowMoving = 0))
#' @export
plotTrajectoryClasses <- function(x, col = NULL, main = "Trajectory classes", asp = NULL, ...) {
  map <- classMap(x)
  col <- classColours(col)
  grid <- map$grid
  if (is.null(asp)) {
    asp <- if (grid$crs == "lonlat") 1 / cos(mean(range(grid$y)) * pi / 180) else 1
  }
  cex <- classLegendRoom()
  xs <- grid$x
  ys <- grid$y
  z <- map$codes
  if (is.unsorted(xs)) {
    xs <- rev(xs)
    z <- z[rev(seq_len(nrow(z))), , drop = FALSE]
  }
  if (is.unsorted(ys)) {
    ys <- rev(ys)
    z <- z[, rev(seq_len(ncol(z))), drop = FALSE]
  }
  labels <- axisLabels(mapUnit(grid))
  graphics::image(xs, ys, z, col = col, breaks = seq_len(length(col) + 1L) - 0.5, asp = asp,
                  xlab = labels[1], ylab = labels[2], main = main, ...)
  # The legend's top left corner, a tenth of an inch right of the plot.
  mai <- graphics::par("mai")
  left <- graphics::grconvertX(mai[2] + graphics::par("pin")[1] + 0.1, "inches", "user")
  top <- graphics::grconvertY(mai[1] + graphics::par("pin")[2], "inches", "user")
  invisible(graphics::legend(left, top, legend = trajectoryClassNames, fill = col, bty = "n",
                             xpd = NA, cex = cex, title = "class", title.adj = 0))
}

# The default colours of the classes, in their order.
trajectoryClassColours <- c("non-moving" = "#D9D9D9", "slow-moving" = "#A6A6A6",
                            "internal sink" = "#08306B", "boundary sink" = "#2171B5",
                            "source" = "#CB181D", "relative sink" = "#6BAED6",
                            "corridor" = "#FEC44F", "divergence" = "#FD8D3C",
                            "convergence" = "#41AB5D")

# The colours of the classes in their order: given, or the defaults.
classColours <- function(col) {
  if (is.null(col)) return(unname(trajectoryClassColours))
  if (!is.character(col) || length(col) != length(trajectoryClassNames) || !all(isColour(col))) {
    argError("`col` must be ", length(trajectoryClassNames), " colours, one per class, not ",
             describe(col))
  }
  col
}

# The class codes of a result of trajectoryClasses() as a matrix [x, y] in
# stored order, with the grid of its counts.
classMap <- function(x) {
  wrong <- function() {
    argError("`x` must be a result of trajectoryClasses(), with the layers class, start, end, ",
             "through and touched, not ", describe(x))
  }
  names <- if (inherits(x, c("SpatRaster", "stars")) || is.array(x)) layerNamesOf(x)
  if (!all(c("class", "start") %in% names)) wrong()
  if (inherits(x, "SpatRaster")) {
    grid <- gridOf(x[["start"]], needSeries = FALSE)
    codes <- terra::values(x[["class"]], mat = FALSE)
  } else if (inherits(x, "stars")) {
    grid <- gridOf(x["start"], needSeries = FALSE)
    codes <- as.integer(x[["class"]])
  } else {
    if (!identical(attr(x, "levels"), trajectoryClassNames)) wrong()
    grid <- gridOf(x[, , "start", drop = FALSE], needSeries = FALSE)
    codes <- x[, , "class"]
  }
  list(grid = grid, codes = matrix(as.integer(codes), grid$extents[1], grid$extents[2]))
}

# Widens the right margin for the legend of the classes and gives the
# legend's cex: at most 1, smaller where the device is too short for its
# lines or too narrow for its labels beside the map.
classLegendRoom <- function() {
  din <- graphics::par("din")
  mai <- graphics::par("mai")
  line <- graphics::par("csi")
  # The title and nine classes, each about 1.3 lines high.
  tall <- 10 * 1.3 * line
  wide <- max(graphics::strwidth(c(trajectoryClassNames, "class"), units = "inches")) + 2.5 * line
  room <- max(din[2] - mai[1] - mai[3], line)
  cex <- min(1, room / tall, 0.3 * din[1] / wide)
  mai[4] <- cex * wide + 0.2
  graphics::par(mai = mai)
  cex
}
