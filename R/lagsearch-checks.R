# Checks of lagSearch()'s arguments against the grid: a lag table named
# instead of built, lags that leave no cell to search, the zero lag and
# wrapping.

# A lag table's name where a table is wanted: lagSearch(x, "rook").
checkNotShapeName <- function(lags) {
  if (!is.character(lags) || length(lags) != 1L || is.na(lags) || !nzchar(lags)) return(invisible())
  shapes <- eval(formals(lagTable)$shape)
  k <- pmatch(lags, shapes)
  if (!is.na(k)) {
    argError("`lags` must be a lag table, not ", describe(lags), ": use lagTable(\"", shapes[k], "\")")
  }
}

# Lags that leave no cell to search would give a result of NA alone. With
# border = "interior", a cell is searched where every lag stays inside the
# grid; with "partial", where some lag does, which needs a lag shorter than
# the grid along every axis that does not wrap.
checkLagReach <- function(lags, extents, border, wrap) {
  D <- length(extents)
  steps <- abs(roundSteps(lags[, seq_len(D), drop = FALSE]))
  bounded <- seq_len(D)
  if (wrap) bounded <- bounded[-1L]
  fits <- rowSums(steps[, bounded, drop = FALSE] >= rep(extents[bounded], each = nrow(steps))) == 0
  size <- paste0(paste(extents, collapse = " x "), " cells")
  if (!any(fits)) {
    k <- bounded[steps[1L, bounded] >= extents[bounded]][1L]
    argError("`lags` all leave `x` (", size, ") from every cell, so no cell would have a score: ",
             "lags[1, ", k, "] rounds to ", steps[1L, k], " cells, and `x` has ", extents[k],
             " along that axis; use lags shorter than the grid")
  }
  if (border == "partial") return(invisible())
  r <- lagRadius(lags)
  box <- interiorBox(extents, r, wrap)
  if (all(box$lo <= box$hi)) return(invisible())
  argError("`lags` leave no cell of `x` (", size, ") with every lag inside the grid: the ",
           "longest lag (", format(signif(r, 3)), " cells) leaves a border of ", ceiling(r),
           " cells unsearched on every side, so `x` needs at least ", ceiling(ceiling(1 + r) + r),
           " cells along each axis", if (wrap) " but the wrapped one",
           "; use shorter lags or border = \"partial\"")
}

# The zero lag compares a series with itself: its squared difference is 0
# and its correlation 1, which no other lag beats.
warnZeroLag <- function(lags, kind) {
  zero <- which(rowSums(roundSteps(lags) != 0) == 0)
  if (!length(zero)) return(invisible())
  warning("`lags` include", if (length(zero) == 1L) " the zero lag (row " else " zero lags (rows ",
          paste(zero, collapse = ", "), "), whose ",
          if (kind == "sqdiff") "squared difference is always 0" else "correlation is always 1",
          ", the best there is: every cell picks it. Leave it out (lagTable() without zero = TRUE) ",
          "to compare each cell with its neighbours", call. = FALSE)
}

checkWrap <- function(grid) {
  span <- grid$extents[1] * grid$res[1]
  if (grid$crs != "lonlat" || abs(span - 360) > grid$res[1] / 2) {
    argError("`wrap = TRUE` needs a longitude/latitude grid that spans 360 degrees ",
             "east-west")
  }
}
