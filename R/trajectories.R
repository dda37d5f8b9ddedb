#' Trajectories along a climate velocity field
#'
#' Follows climate isopleths along a velocity field, such as the one
#' [gradientVelocity()] gives, over a period of years (Burrows et al. 2014):
#' where the climate of each starting point travels, and where it ends.
#'
#' A trajectory moves from its position along its cell's velocity, in a
#' straight line in the grid's coordinates, to the point where it leaves the
#' cell, taking the time that this distance needs at the cell's speed; then
#' on with the velocity of the cell it enters, and so on until the period is
#' used up. It ends early
#' * where the next cell has no velocity (a coast, a lake, missing data):
#'   `end = "coast"`;
#' * where it would leave the grid: `"edge"`;
#' * where it would go back into the cell it came from, as between two cells
#'   whose velocities point at each other, or where it circles a corner of
#'   cells without moving on (four steps in a row of less than a billionth
#'   of a cell each): `"sink"`;
#'
#' and otherwise runs the whole period: `"period"`. A trajectory that meets
#' a coast, an edge or a sink stops on the border of its last cell. In a cell
#' whose velocity is zero it stays for the rest of the period. A point given
#' in a cell without velocity does not move (`"coast"`, 0 years), nor does
#' one beyond the grid (`"outside"`).
#'
#' A longitude/latitude grid whose columns span 360 degrees goes round the
#' globe (as for [lagAnalog()]): a trajectory that reaches its last column's
#' outer border goes on in the first column, and the other way round. Where
#' the outer border of its first or last row is a pole (90 degrees north or
#' south, within half a cell), a trajectory that reaches it goes over the
#' pole onto the meridian half-way round, in the same row, and on with the
#' velocity of the cell it finds there; where that velocity points back at
#' the pole, as the velocities on both sides do where they converge on it,
#' it ends at the pole as a `"sink"`. On such a grid `"edge"` is only where
#' the grid ends short of a pole, and a starting longitude outside the grid's
#' own range stands for the meridian it names. Positions stay within the
#' grid's own range of longitudes (0 to 360, -180 to 180 or whatever it
#' spans).
#'
#' On longitude/latitude grids the velocity of a cell, in km per year, is
#' turned into degrees per year at its row's latitude (with the
#' great-circle km of a degree of latitude, 111.195, as
#' [gradientVelocity()] takes it), positions stay in degrees, and lengths
#' are the sums of the great-circle distances between the points of a
#' trajectory, in km. On projected grids positions are in map units and
#' lengths in km where the unit is known (map units otherwise); on arrays
#' positions are cell numbers (x east, y north, cell `[i, j]` centred at
#' `(i, j)`) and velocities and lengths are in cells.
#'
#' All trajectories advance together: each step takes every trajectory
#' still under way across one cell border.
#'
#' @param x A velocity field: a result of [gradientVelocity()] (a terra
#'   `SpatRaster`, a stars object or an array `[x, y, layer]`), whose layers
#'   `u` and `v` are used, or any field with two layers, the east and the
#'   north component of the velocity, in km per year (in the unit of
#'   distances of the grid, as [gradientVelocity()] gives them, per year);
#'   a plain array `[x, y, 2]` needs no layer names.
#' @param years The period to follow, in years: a positive number.
#' @param start Where the trajectories start: by default the centre of
#'   every cell with a velocity (in stored cell order: for a `SpatRaster`
#'   row by row from the north); or points, as a matrix or data frame of
#'   two columns (x and y: longitude and latitude on longitude/latitude
#'   grids, map coordinates on projected grids, cell numbers on arrays) or
#'   sf points (transformed to the grid's CRS where both have one).
#' @param points `TRUE` to attach the table of the points of every step as
#'   the attribute `"points"` (see Value); by default only the lines hold
#'   the points, once each.
#' @return `velocityTrajectories()`: one row per trajectory, in the order of
#'   the starting points: an sf object of LINESTRINGs (in the grid's CRS)
#'   when the package sf is installed, else a data frame, with the columns
#'   `id`, `x0`, `y0` (the start), `x1`, `y1` (the end), `years` (the years
#'   travelled), `length` (km, or the grid's unit of distance), `cells`
#'   (the cells it entered after its first) and `end` (how it ended, a
#'   factor: `"period"`, `"edge"`, `"coast"`, `"sink"` or `"outside"`). A
#'   trajectory with no move has an empty LINESTRING. On a grid round the
#'   globe the lines are MULTILINESTRINGs instead, with a part for each
#'   stretch between one crossing of the seam or a pole and the next, so that
#'   no line is drawn across the whole map (`sf::st_cast(tr, "LINESTRING")`
#'   gives the parts). With `points = TRUE` the points of every step are
#'   the attribute `"points"`, a data frame with the columns `id`, `step` (0
#'   at the start), `x`, `y` and `years` (elapsed at that point):
#'   `attr(tr, "points")`; a subset of the rows keeps it whole, so pick its
#'   points by `id`. Where a trajectory crosses the seam or a pole its path
#'   has two points there, the same place on the Earth written on each side
#'   (360 and 0 degrees, say), and none of its length lies between them.
#' @references
#' Burrows, M. T. et al. (2014). Geographical limits to species-range shifts
#' are suggested by climate velocity. Nature 507, 492-495.
#' @seealso [trajectoryCounts()] for the trajectories starting, ending and
#'   passing through each cell.
#' @examples
#' # Isotherms moving 0.06 cells a year north (see ?gradientVelocity), with
#' # a coast (no values) from row 9 northwards.
#' years <- 1991:2020
#' x <- array(0, c(10, 12, 30))
#' for (k in seq_along(years)) {
#'   x[, , k] <- outer(1:10, 1:12, function(i, j) 15 - 0.5 * j) + 0.03 * (years[k] - 1991)
#' }
#' x[, 9:12, ] <- NA
#' g <- gradientVelocity(x, times = years)
#' tr <- velocityTrajectories(g, years = 50, start = cbind(c(2, 5), c(2, 7)))
#' as.data.frame(tr)[, c("x0", "y0", "x1", "y1", "years", "length", "end")]
#' # The points of every step, with the time elapsed at each.
#' withPoints <- velocityTrajectories(g, years = 50, start = cbind(c(2, 5), c(2, 7)),
#'                                    points = TRUE)
#' head(attr(withPoints, "points"))
#' @export
velocityTrajectories <- function(x, years, start = NULL, points = FALSE) {
  field <- velocityField(x)
  years <- checkPeriod(years)
  points <- checkFlag(points, "points")
  from <- startPoints(field, start)
  # An environment, so that the steps' points can be let go as the lines
  # take them.
  traced <- list2env(traceTrajectories(field, years, from, keepPoints = TRUE, keepTimes = points))
  trajectoryTable(field, traced, requireNamespace("sf", quietly = TRUE), points)
}

#' Counts of trajectories per cell
#'
#' Counts, for each cell, the trajectories of [velocityTrajectories()] (the
#' same arguments give the same trajectories) that start in it, that end in
#' it and that flow through it. Burrows et al. (2014) read such maps as the
#' places where climates come from, go to and move through: a cell where
#' trajectories start but none end is a source, whose climate is not found
#' there any more at the end of the period; one where many end and few or
#' none start is a sink, where climates arrive and find no way on (against a
#' coast or a summit, say); and cells that many trajectories pass through
#' are corridors. Where to draw these lines depends on the study: the counts
#' are given as they are.
#'
#' A trajectory ends in the cell it is in when it stops, on that cell's
#' border if it stopped at a coast, an edge or a sink. It flows through a
#' cell if it enters the cell and leaves it again; `through` counts distinct
#' trajectories, so one that comes back (circling, or spiralling into a
#' corner) counts once. On grids round the globe the counts follow the
#' trajectories across the seam and over the poles.
#'
#' The trajectories are traced in batches of a few hundred thousand, so that
#' memory stays small, on the caller's plan of futures (see
#' [future::plan()]): the workers share the batches, and the counts are the
#' same whatever the plan. Progress is reported through progressr.
#'
#' @inheritParams velocityTrajectories
#' @return An object of the kind of `x` (a `SpatRaster`, a stars object or
#'   an array `[x, y, layer]`) with the layers `start`, `end` and `through`:
#'   numbers of trajectories (of distinct ones for `through`). Cells without
#'   velocity have zero counts.
#' @references
#' Burrows, M. T. et al. (2014). Geographical limits to species-range shifts
#' are suggested by climate velocity. Nature 507, 492-495.
#' @seealso [velocityTrajectories()] for the trajectories themselves.
#' @examples
#' # Velocities converging on the middle column: east in the west half,
#' # west in the east half.
#' u <- matrix(c(rep(0.5, 4), rep(-0.5, 4)), 8, 6)
#' field <- array(c(u, 0 * u), c(8, 6, 2), dimnames = list(NULL, NULL, c("u", "v")))
#' counts <- trajectoryCounts(field, years = 20)
#' counts[, 1, "end"]      # all end in the two middle columns, on their border
#' counts[, 1, "through"]  # and flow through the cells on their way
#' @export
trajectoryCounts <- function(x, years, start = NULL) {
  field <- velocityField(x)
  years <- checkPeriod(years)
  from <- startPoints(field, start)
  counts <- countTrajectories(field, years, from)
  setLayerUnits(field$grid$build(counts), c(start = "", end = "", through = ""))
}

checkPeriod <- function(years) {
  if (!is.numeric(years) || length(years) != 1L || !is.finite(years) || years <= 0) {
    argError("`years` must be a positive number (the period to follow, in years), not ",
             describe(years))
  }
  as.double(years)
}
