# Frames and references that the motion tests share.

# A smooth random field (a sum of cosines with wave vectors of Gaussian
# noise filtered at `sigma` cells), exact under any shift: frames [x, y, 2]
# of it and of it moved by `shift` cells.
smoothPair <- function(shift, n = 128, sigma = 3, seed = 1) {
  set.seed(seed)
  k <- matrix(rnorm(400, sd = 1 / (sigma * sqrt(2))), 200, 2)
  phase <- runif(200, 0, 2 * pi)
  at <- function(dx, dy) {
    x <- rep(seq_len(n), n) - dx
    y <- rep(seq_len(n), each = n) - dy
    matrix(colSums(cos(outer(k[, 1], x) + outer(k[, 2], y) + phase)), n, n) / sqrt(200)
  }
  array(c(at(0, 0), at(shift[1], shift[2])), c(n, n, 2))
}

# The normalised median test cell by cell, as written by its authors, over
# the eight neighbours `apart` cells away.
referenceMedianTest <- function(dx, dy, threshold = 2, noise = 0.1, apart = 1) {
  nx <- nrow(dx)
  ny <- ncol(dx)
  rejected <- matrix(FALSE, nx, ny)
  mx <- my <- matrix(NA_real_, nx, ny)
  for (i in seq_len(nx)) for (j in seq_len(ny)) {
    near <- expand.grid(i = i + apart * -1:1, j = j + apart * -1:1)
    near <- near[!(near$i == i & near$j == j) & near$i >= 1 & near$i <= nx &
                   near$j >= 1 & near$j <= ny, ]
    ux <- dx[cbind(near$i, near$j)]
    uy <- dy[cbind(near$i, near$j)]
    if (all(is.na(ux))) next
    mx[i, j] <- stats::median(ux, na.rm = TRUE)
    my[i, j] <- stats::median(uy, na.rm = TRUE)
    if (is.na(dx[i, j]) || sum(!is.na(ux)) < 3) next
    rx <- abs(dx[i, j] - mx[i, j]) / (stats::median(abs(ux - mx[i, j]), na.rm = TRUE) + noise)
    ry <- abs(dy[i, j] - my[i, j]) / (stats::median(abs(uy - my[i, j]), na.rm = TRUE) + noise)
    rejected[i, j] <- rx > threshold || ry > threshold
  }
  list(rejected = as.vector(rejected), dx = as.vector(mx), dy = as.vector(my))
}
