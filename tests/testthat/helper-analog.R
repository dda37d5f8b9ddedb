# A straightforward reference for analogue searches: every cell against
# every other cell, with distances from the cells' coordinates, so that it
# shares nothing with the searched lag tables, rings or interleaving.
# P and F are [cell, layer]; xy holds the cell centres; dist(i, j) the
# distance between cells i and j. For each cell it gives the least distance
# (or least climate sum of squares for "best") and the cells that tie.
# Backward, each cell's future climate is looked for in the present one.
referenceAnalogs <- function(P, F, xy, dist, maxDistance, tolerance, method = "nearest",
                             match = "layer", direction = "forward") {
  if (match == "euclidean") {
    centre <- colMeans(P, na.rm = TRUE)
    scale <- apply(P, 2, stats::sd, na.rm = TRUE)
    scale[!is.finite(scale) | scale == 0] <- 1
    P <- sweep(sweep(P, 2, centre), 2, scale, "/")
    F <- sweep(sweep(F, 2, centre), 2, scale, "/")
  }
  if (direction == "backward") {
    swapped <- P
    P <- F
    F <- swapped
  }
  n <- nrow(P)
  lapply(seq_len(n), function(i) {
    if (anyNA(P[i, ])) return(NULL)
    d <- vapply(seq_len(n), function(j) dist(i, j), 1)
    diff <- sweep(F, 2, P[i, ])
    acc <- rowSums(diff^2)
    ok <- d <= maxDistance & !is.na(acc)
    if (!is.null(tolerance)) {
      within <- if (match == "layer") {
        apply(abs(diff) <= matrix(tolerance, n, ncol(P), byrow = TRUE), 1, all)
      } else {
        acc <= tolerance^2
      }
      if (method == "nearest") ok <- ok & within
    }
    if (!any(ok)) return(list(found = FALSE))
    key <- if (method == "nearest") d else acc
    best <- min(key[ok])
    # Distances and sums of equal value may differ in the last bits between
    # the two computations: a relative tolerance decides what ties.
    tied <- which(ok & abs(key - best) <= 1e-9 * max(1, best))
    found <- TRUE
    if (method == "best" && !is.null(tolerance)) {
      # Of the most similar cells, only those within the tolerance are
      # analogues: the cell has one if any of them is.
      found <- any(within[tied])
      tied <- tied[within[tied]]
    }
    list(found = found, key = best, cells = tied, distance = d[tied])
  })
}
