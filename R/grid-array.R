# The array adapter: a plain array [grid axes..., series] as a grid (see
# grid.R). Arrays have no files: results are arrays too.

arrayGrid <- function(x, arg) {
  z <- checkValueArray(x, arg)
  d <- dim(z)
  D <- length(d) - 1L
  list(
    kind = "array", extents = d[seq_len(D)], nt = d[D + 1L], res = rep(1, D),
    northDown = FALSE, eastward = TRUE, crs = "none", metresPerUnit = NA_real_,
    wkt = "",
    x = seq_len(d[1]), y = if (D > 1L) seq_len(d[2]) else NULL,
    # An array may carry the unit of its values as a result does, an attribute "units".
    valueUnit = commonUnit(attr(x, "units", exact = TRUE)),
    time = NULL,
    read = function() z,
    readWindow = function(c0, c1, r0, r1) z[c0:c1, r0:r1, , drop = FALSE],
    source = NULL,
    readLayer = function(k) {
      if (D != 2L) argError("`", arg, "` must be an array [x, y, series] here, not ", describe(z))
      # Kept a matrix when x or y has one cell.
      matrix(z[, , k], d[1], d[2])
    },
    build = function(layers) {
      out <- array(unlist(layers, use.names = FALSE), c(d[seq_len(D)], length(layers)))
      dimnames(out) <- c(rep(list(NULL), D), list(names(layers)))
      out
    },
    thin = function(ix, iy, k) arrayGrid(array(0, c(length(ix), length(iy), 1L)), arg),
    # An array [x, y, layer, pair].
    buildPairs = function(results, stamps) {
      variables <- names(results[[1]])
      # Given dimensions in place, the values are copied once.
      out <- unlist(results, use.names = FALSE)
      dim(out) <- c(d[seq_len(D)], length(variables), length(results))
      dimnames(out) <- list(NULL, NULL, variables, NULL)
      out
    }
  )
}
