#' Best-matching lag of every grid cell
#'
#' For every cell of a regular grid, finds which row of a lag table points to
#' the neighbour whose series best matches the cell's own series.
#' `argmaxLagIndexSqDiff()` scores each lag by the sum of squared differences
#' between the two series; `argmaxLagIndex()` hands the scoring to an R
#' function of your own.
#'
#' `z` is an array whose first extents form the grid (one or more axes, first
#' axis fastest, as R stores arrays) and whose last extent is the series: one
#' value per series position, for example per time step. Row `i` of `lags` is
#' a displacement in cells, one column per grid axis; entries are rounded to
#' the nearest cell, halves away from zero, when a neighbour is looked up.
#'
#' Only the cells of the interior box are searched, where every lag stays
#' inside the grid. With `r` the longest lag (the largest Euclidean length of
#' a row of `lags`), a cell is searched when on every grid axis of extent `n`
#' its position (counted from 1) lies from `ceiling(1 + r)` to
#' `floor(n - r)`, both evaluated in double precision. That is a margin of
#' `ceiling(r)` cells at both ends, except when the fraction of `r` is too
#' small to survive the addition or the subtraction: a lag of length `1e-20`
#' leaves no margin at all, and on a 5-cell axis a lag of length `1 + 2^-52`
#' searches positions 2 and 3 only. All other cells are `NA`, and so is a
#' cell none of whose scores is a number (for instance a land cell of a
#' sea-surface field whose series is all `NA`). A lag whose
#' score is `NaN` or `NA` is never chosen, so missing values only rule out the
#' lags they touch.
#'
#' Exact ties are broken uniformly at random with R's random number
#' generator. One number is drawn for every tied cell, in the order the cells
#' are visited (first grid axis fastest), and none otherwise, so results
#' repeat under [set.seed()] and the random stream moves on exactly as a loop
#' in R would move it. Random numbers that `fun` draws come from the same
#' stream, in the same order.
#'
#' `argmaxLagIndexSqDiff()` runs a compiled kernel built for several vector
#' units: AVX-512 (eight doubles at a time) or AVX2 (four) where the CPU has
#' them, portable code elsewhere; the widest the CPU runs is used. All give
#' the same scores bit for bit (no fused multiply-add, squares added one at a
#' time in series order), so results and draws never depend on the CPU. The
#' environment variable `VELTRIM_KERNEL` (`"avx512"`, `"avx2"` or
#' `"portable"`), read at each search, picks one by hand, for comparisons and
#' benchmarks; naming one the CPU cannot run is an error.
#'
#' @param z A numeric (double, integer or logical) array with at least two
#'   extents: the grid extents, then the series length.
#' @param lags A numeric matrix or data frame of displacements in cells: one
#'   row per lag, one column per grid axis. Further columns are allowed; they
#'   lengthen the lags (and so narrow the searched region) but do not move the
#'   neighbour. See [lagTable()].
#' @param minimize `TRUE` (the default) makes the smallest score win, `FALSE`
#'   the largest.
#' @param fun A function called as `fun(z0, zLagged)` once for every searched
#'   cell, in the global environment. `z0` is the cell's series (a plain
#'   numeric vector of the series length) and `zLagged` a matrix with one row
#'   per lag (in the order of `lags`) holding the neighbours' series. It must
#'   return a numeric (or logical) vector of scores; the position of the best
#'   score is stored, also when `fun` returns more scores than there are lags.
#'   The same two objects are refilled for every cell: copy them if you keep
#'   them.
#' @return An integer array with the grid extents of `z` as its `dim`: for
#'   each searched cell the row number of its best lag in `lags`, `NA`
#'   elsewhere. Use [lagDisplacement()] to turn it into displacements.
#' @examples
#' # Stripes along the first axis: every cell's series is its stripe's
#' # series plus a little noise, so the most alike neighbour lies along the
#' # stripe, one cell along the first axis (rows 4 and 5 of the queen table).
#' set.seed(1)
#' stripes <- matrix(rnorm(10 * 6), 10, 6)          # [y, t]
#' z <- array(0, c(12, 10, 6))
#' for (x in 1:12) z[x, , ] <- stripes + rnorm(60, sd = 0.1)
#' lags <- lagTable("queen")
#' best <- argmaxLagIndexSqDiff(z, lags)
#' table(lags[best, "d2"])
#'
#' # Motion between frames: time as a third grid axis with a series of
#' # length 1, and lags whose last entry is 1 (one frame later).
#' field <- matrix(runif(20 * 15), 20, 15)
#' frames <- array(0, c(20, 15, 10, 1))
#' for (t in 1:10) frames[, , t, 1] <- field[(seq_len(20) - t) %% 20 + 1, ]
#' motion <- cbind(lagTable("square", radius = 2, zero = TRUE), d3 = 1)
#' step <- argmaxLagIndexSqDiff(frames, motion)
#' table(apply(motion[step[!is.na(step)], ], 1, paste, collapse = ","))
#'
#' # The same search with a scoring function written in R. It adds the
#' # squares one series position at a time, as the compiled score does, so
#' # the scores, ties and draws agree exactly. (rowSums() would add in
#' # extended precision, and the last bit of a score could then differ and
#' # decide a near tie the other way.)
#' sqdiff <- function(z0, zLagged) {
#'   s <- numeric(nrow(zLagged))
#'   for (t in seq_along(z0)) s <- s + (zLagged[, t] - z0[t])^2
#'   s
#' }
#' set.seed(2); viaR <- argmaxLagIndex(z, sqdiff, lags)
#' set.seed(2); compiled <- argmaxLagIndexSqDiff(z, lags)
#' identical(viaR, compiled)
#'
#' # Correlation as the score: the largest wins.
#' corr <- function(z0, zLagged) cor(t(zLagged), z0)[, 1]
#' bestCor <- argmaxLagIndex(z, corr, lags, minimize = FALSE)
#' @export
argmaxLagIndexSqDiff <- function(z, lags, minimize = TRUE) {
  z <- checkValueArray(z)
  lags <- checkLagTable(lags, length(dim(z)) - 1L, extra = "warn")
  minimize <- checkFlag(minimize, "minimize")
  .Call(`_veltrim_argmaxLagIndexSqDiffCpp`, z, lags, minimize)
}

#' @rdname argmaxLagIndexSqDiff
#' @export
argmaxLagIndex <- function(z, fun, lags, minimize = TRUE) {
  z <- checkValueArray(z)
  checkScoringFunction(fun)
  lags <- checkLagTable(lags, length(dim(z)) - 1L, extra = "warn")
  minimize <- checkFlag(minimize, "minimize")
  functionIndex(z, fun, lags, minimize)
}

# The function-scored search on checked arguments.
functionIndex <- function(z, fun, lags, minimize) {
  best <- tryCatch(
    .Call(`_veltrim_argmaxLagIndexCpp`, z, fun, lags, minimize),
    # z, lags and minimize are checked, so a type error from the routine is
    # about what fun returned.
    "Rcpp::not_compatible" = function(e) {
      type <- sub(".*\\[type=([^;]+);.*", "\\1", conditionMessage(e))
      argError("`fun` must return a numeric or logical vector of scores, but it returned ",
               switch(type, "NULL" = "NULL", list = "a list", character = "a character vector",
                      paste("an object of type", type)))
    })
  beyond <- sum(best > nrow(lags), na.rm = TRUE)
  if (beyond > 0) {
    warning(sprintf(paste0("`fun` returned more scores than `lags` has rows (%d): the best ",
                           "lag index of %d cell%s is beyond the table"),
                    nrow(lags), beyond, if (beyond == 1) "" else "s"), call. = FALSE)
  }
  best
}

# The compiled search on arrays and lag tables the package built itself.
sqDiffIndex <- function(z, lags) {
  .Call(`_veltrim_argmaxLagIndexSqDiffCpp`, z, lags, TRUE)
}
