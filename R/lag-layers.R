# The layers of a search result derived from each cell's lag: displacement,
# distance and bearing in the grid's georeferencing, with the score.

# The layers of a search result over the grid's cells (stored order).
lagLayers <- function(grid, index, lags, score) {
  D <- length(grid$extents)
  steps <- roundSteps(lags[, seq_len(D), drop = FALSE])
  # A scoring function may return more scores than there are lags: such an
  # index stands for no displacement.
  row <- index
  if (max(row, -1L, na.rm = TRUE) > nrow(lags)) {
    row[!is.na(row) & row > nrow(lags)] <- NA_integer_
  }
  disp <- lapply(seq_len(D), function(k) (steps[, k] * grid$res[k])[row])
  names(disp) <- if (D == 2L) c("dx", "dy") else paste0("d", seq_len(D))
  polar <- distanceAndBearing(grid, disp, row, steps)
  c(list(index = as.double(index)), disp, polar, list(score = score))
}

# The same layers one after another (in layerNames' order), as a file takes
# them. Where a lag's layers do not depend on the cell (a 2-D grid that is
# not longitude/latitude), they are looked up in a table of the lags'
# layers: the same values, without a vector per layer on the way.
lagLayerValues <- function(grid, index, lags, score) {
  if (length(grid$extents) != 2L || grid$crs == "lonlat" ||
      max(index, 0L, na.rm = TRUE) > nrow(lags)) {
    return(as.double(unlist(lagLayers(grid, index, lags, score)[layerNames], use.names = FALSE)))
  }
  each <- seq_len(nrow(lags))
  table <- do.call(cbind, lagLayers(grid, each, lags, rep(NA_real_, length(each)))[layerNames])
  values <- table[index, , drop = FALSE]
  values[, length(layerNames)] <- score
  dim(values) <- NULL
  values
}
