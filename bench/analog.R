# Analogue velocity on 1000 x 1000 cells with 12 monthly layers: lagAnalog()
# against a straightforward vectorised R implementation of the same rule
# (every cell compared with every candidate cell within maxDistance, a
# whole grid per lag), on the same data in one run.
#
#   Rscript bench/analog.R [cells along each axis] [maxDistance ...]
#
# Prints seconds of each, the speed-up, and whether the results agree:
# the same cells with an analogue, the same distances, and each chosen
# analogue among the reference's equally near ones.
suppressMessages(library(veltrim))
args <- commandArgs(TRUE)
n <- if (length(args)) as.integer(args[1]) else 1000L
distances <- if (length(args) > 1) as.numeric(args[-1]) else c(10, 25, 50)
K <- 12L

# A smooth field: a south-north gradient, a seasonal cycle stronger in the
# north, and smooth random relief (a sum of a few hundred bumps); the
# future is 1 degree warmer with a little noise.
set.seed(1)
bumps <- function(n, k = 300, width = 25) {
  f <- matrix(0, n, n)
  for (b in seq_len(k)) {
    cx <- runif(1, 1, n)
    cy <- runif(1, 1, n)
    h <- rnorm(1, sd = 1.5)
    f <- f + h * outer(exp(-((1:n) - cx)^2 / (2 * width^2)), exp(-((1:n) - cy)^2 / (2 * width^2)))
  }
  f
}
relief <- bumps(n)
north <- matrix(rep(seq_len(n), each = n), n, n)
present <- array(0, c(n, n, K))
for (m in seq_len(K)) {
  present[, , m] <- 25 - 0.01 * north + relief + (5 + 0.005 * north) * cos(2 * pi * (m - 7) / 12)
}
future <- present + 1 + array(rnorm(n * n * K, sd = 0.05), c(n, n, K))
tolerance <- 0.5

# The reference: for each lag in order of distance, every cell's future
# neighbour along it compared with the cell's present climate, all layers
# and all cells at once; the nearest analogue kept, ties as a set.
reference <- function(present, future, tolerance, maxDistance) {
  n1 <- dim(present)[1]
  n2 <- dim(present)[2]
  R <- floor(maxDistance)
  lags <- as.matrix(expand.grid(dx = -R:R, dy = -R:R))
  d <- sqrt(rowSums(lags^2))
  lags <- lags[d <= maxDistance, , drop = FALSE]
  d <- d[d <= maxDistance]
  o <- order(d)
  padded <- array(NA_real_, c(n1 + 2 * R, n2 + 2 * R, K))
  padded[R + seq_len(n1), R + seq_len(n2), ] <- future
  best <- rep(Inf, n1 * n2)
  ties <- integer(n1 * n2)
  for (k in o) {
    shifted <- padded[R + lags[k, 1] + seq_len(n1), R + lags[k, 2] + seq_len(n2), , drop = FALSE]
    ok <- rowSums(abs(matrix(shifted - present, ncol = K)) <= tolerance) == K
    ok[is.na(ok)] <- FALSE
    better <- ok & d[k] < best
    same <- ok & d[k] == best
    best[better] <- d[k]
    ties[better] <- 1L
    ties[same] <- ties[same] + 1L
  }
  best[!is.finite(best)] <- NA
  list(distance = best, ties = ties)
}

cat(sprintf("lagAnalog on %d x %d cells, %d layers, tolerance %.1f per layer\n", n, n, K, tolerance))
cat(sprintf("%12s %12s %12s %9s %10s %s\n", "maxDistance", "lagAnalog s", "reference s", "speed-up",
            "no analog", "agree"))
for (maxDistance in distances) {
  set.seed(2)
  t1 <- system.time(out <- lagAnalog(present, future, tolerance = tolerance,
                                     maxDistance = maxDistance, tdiff = 50))[["elapsed"]]
  t2 <- system.time(ref <- reference(present, future, tolerance, maxDistance))[["elapsed"]]
  distance <- as.vector(out[, , "distance"])
  # The same distances, and every chosen cell an analogue: then it is one
  # of the reference's equally near analogues.
  found <- which(!is.na(distance))
  target <- found + as.vector(out[, , "dx"])[found] + n * as.vector(out[, , "dy"])[found]
  P <- matrix(present, ncol = K)
  F <- matrix(future, ncol = K)
  valid <- all(abs(F[target, , drop = FALSE] - P[found, , drop = FALSE]) <= tolerance)
  agree <- valid && identical(is.na(distance), is.na(ref$distance)) &&
    isTRUE(all.equal(distance, ref$distance, tolerance = 1e-12))
  cat(sprintf("%12g %12.2f %12.2f %8.1fx %9.1f%% %s\n", maxDistance, t1, t2, t2 / t1,
              100 * mean(out[, , "analog"] == 0, na.rm = TRUE), if (agree) "yes" else "NO"))
}
