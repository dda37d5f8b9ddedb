# The compiled search's own rules, recomputed in R where a result needs them:
# lag steps rounded to whole cells, the interior box of the cells searched,
# and the score of each cell's chosen lag. Each must match the compiled rule
# bit for bit. Tiled results must equal the whole grid's, the layers derived
# from a lag must describe the neighbour the search compared, and a score is
# reported as the search's own: a rounding, a bound or an order of addition
# of R's own would move a cell, search one the compiled search leaves alone,
# or change a score's last bits.

# Nearest whole cell, halves away from zero, as the search rounds lag steps.
roundSteps <- function(lags) {
  trunc(lags) + sign(lags) * (abs(lags - trunc(lags)) >= 0.5)
}

# The interior box of a grid of `extents` for lags of radius r: along each
# axis the positions lo..hi whose every lag stays on the grid, worked out in
# double precision as the compiled search does. Wrapped east-west, every
# column has its neighbours.
interiorBox <- function(extents, r, wrap = FALSE) {
  box <- list(lo = rep(ceiling(1 + r), length(extents)), hi = floor(extents - r))
  if (wrap) {
    box$lo[1] <- 1
    box$hi[1] <- extents[1]
  }
  box
}

# Linear (1-based) indices of the searched cells, in visiting order.
boxCells <- function(extents, r) {
  box <- interiorBox(extents, r)
  if (any(box$hi < box$lo)) return(integer())
  strides <- cumprod(c(1, extents))[seq_along(extents)]
  cells <- 1
  for (k in seq_along(extents)) {
    cells <- outer(cells, (seq(box$lo[k], box$hi[k]) - 1) * strides[k], `+`)
  }
  as.integer(cells)
}

# Sums of squared differences between the series of z's cells (all of them,
# or `cells`) and those of cell + offset (one offset per cell, NA for none),
# added in ascending series position as the compiled search adds them. z is
# an array whose last extent is the series. Cells go in chunks, so that the
# per-position vectors stay in cache; without `cells` a chunk's own series
# are a contiguous range, which R reads without building an index.
sqDiffAt <- function(z, offset, cells = NULL, chunk = 32768L) {
  d <- dim(z)
  nt <- d[length(d)]
  N <- length(z) %/% nt
  n <- if (is.null(cells)) N else length(cells)
  score <- numeric(n)
  for (c0 in seq(1L, by = chunk, length.out = ceiling(n / chunk))) {
    c1 <- min(n, c0 + chunk - 1L)
    at <- if (is.null(cells)) c0:c1 else cells[c0:c1]
    ahead <- at + as.integer(offset[c0:c1])
    s <- numeric(c1 - c0 + 1L)
    for (t in seq_len(nt)) {
      shift <- N * (t - 1L)
      own <- if (is.null(cells)) z[(c0 + shift):(c1 + shift)] else z[at + shift]
      s <- s + (own - z[ahead + shift])^2
    }
    score[c0:c1] <- s
  }
  score
}

lagRadius <- function(lags) {
  if (nrow(lags) == 0L || ncol(lags) == 0L) return(0)
  max(sqrt(rowSums(lags^2)))
}
