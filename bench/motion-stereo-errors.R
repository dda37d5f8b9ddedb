# Where lagMotion()'s error on the stereo pairs comes from: each scored
# cell of the motorcycle and Aloe pairs is put in the first class it falls
# in, and the table gives each class's share of the cells, its mean
# end-point error and its share of the whole error.
#
#   R_LIBS=<lib> MOTION_PEERS_CACHE=/tmp/peers-x Rscript bench/motion-stereo-errors.R
#
# Reads the pairs bench/motion-peers.R converted into MOTION_PEERS_CACHE
# (run it once with MOTION_CASES='stereo' first). MOTION_ARGS as there.
# Classes, in order:
#   occluded    the true match is hidden in the right image: a cell further
#               right on the row lands at or left of where this one lands
#               (by the measured disparity)
#   coarse      the coarsest level's whole-cell lag is off the truth by more
#               than one of that level's cells (the search took a lookalike)
#   level k     right after the level above, off by more than 2 cells after
#               level k (the warps, steps and averages lost it)
#   flat        the rest, with little texture: the 11 x 11 patch's sd under
#               2 % of the frame's
#   rest        the rest
#
# Measured on the defaults (share of the whole error): motorcycle (4.98
# cells) 33 % coarse, 23 % occluded, 37 % lost at the finer levels, 6 %
# the rest; Aloe (26.8) 57 % coarse, 19 % occluded, 23 % lost. With
# `candidates = TRUE` (3.31 and 10.5) the coarse class's cells keep
# 6.7 and 9.4 cells of error against 15 and 36, and the occluded cells
# are the largest share on motorcycle (37 %).
suppressPackageStartupMessages(library(veltrim))
work <- Sys.getenv("MOTION_PEERS_CACHE", "/tmp/peers-prop")
motionArgs <- eval(str2lang(paste0("list(", Sys.getenv("MOTION_ARGS"), ")")))

readPair <- function(name) {
  dims <- scan(file.path(work, paste0(name, ".dim")), quiet = TRUE)
  image <- function(suffix) {
    v <- readBin(file.path(work, paste0(name, ".", suffix)), "double", prod(dims))
    matrix(v, dims[2], dims[1])[, dims[1]:1]
  }
  list(first = image("left"), later = image("right"), disp = image("disp"))
}

# Cells whose match is hidden: along each row (x), where the later cells'
# landing places x - disp reach at or below this cell's, less half a cell.
occludedCells <- function(disp) {
  land <- row(disp) - disp
  land[!is.finite(land)] <- Inf
  after <- apply(land, 2, function(v) rev(cummin(rev(c(v[-1], Inf)))))
  after < land - 0.5
}

patchSd <- function(f, half) {
  box <- function(m) {
    k <- rep(1, 2 * half + 1)
    m <- apply(m, 2, function(v) stats::filter(v, k / length(k)))
    t(apply(m, 1, function(v) stats::filter(v, k / length(k))))
  }
  sqrt(pmax(box(f^2) - box(f)^2, 0))
}

diagnose <- function(name) {
  pair <- readPair(name)
  nx <- nrow(pair$first)
  ny <- ncol(pair$first)
  # The field after each level: the coarse search's, then each level's
  # (the finest is the result itself).
  store$fields <- list()
  trace("coarseSearch", exit = quote(store$fields$coarse <- returnValue()),
        print = FALSE, where = asNamespace("veltrim"))
  trace("stepInBands", exit = quote(store$fields[[length(store$fields) + 1L]] <- returnValue()),
        print = FALSE, where = asNamespace("veltrim"))
  on.exit(untrace("coarseSearch", where = asNamespace("veltrim")))
  on.exit(untrace("stepInBands", where = asNamespace("veltrim")), add = TRUE)
  frames <- array(c(pair$first, pair$later), c(nx, ny, 2))
  invisible(suppressWarnings(do.call(lagMotion, c(list(frames), motionArgs))))
  fields <- store$fields
  levels <- length(fields)
  truth <- -pair$disp
  keep <- is.finite(truth)
  keep[c(1:16, nx - 0:15), ] <- FALSE
  keep[, c(1:16, ny - 0:15)] <- FALSE
  scale <- 2^(levels - 1L)
  at <- function(m, s) m[(seq_len(nx) - 1L) %/% s + 1L, (seq_len(ny) - 1L) %/% s + 1L]
  err <- function(fx, fy, s) sqrt((s * at(fx, s) - truth)^2 + (s * at(fy, s))^2)
  final <- sqrt((fields[[levels]]$dx - truth)^2 + fields[[levels]]$dy^2)
  dim(final) <- c(nx, ny)
  occluded <- occludedCells(pair$disp)
  coarse <- err(fields$coarse$dx, fields$coarse$dy, scale) > scale
  flat <- patchSd(pair$first, 5L) < 0.02 * sd(pair$first)
  flat[is.na(flat)] <- FALSE
  # Lost at a finer level: right (within 2 cells of the truth, scaled)
  # after the level above, wrong after this one.
  lost <- rep(NA_character_, nx * ny)
  before <- !coarse
  for (k in seq_len(levels - 1L)) {
    s <- 2^(levels - 1L - k)
    e <- err(fields[[k + 1L]]$dx, fields[[k + 1L]]$dy, s)
    wrong <- e > 2 * max(s, 1)
    lost[is.na(lost) & before & wrong] <- paste("lost at level", levels - k)
    before <- before & !wrong
  }
  class <- ifelse(occluded, "occluded", ifelse(coarse, "coarse lag wrong",
                  ifelse(!is.na(lost), lost, ifelse(flat, "flat", "rest"))))
  class <- class[keep]
  e <- final[keep]
  tab <- do.call(rbind, lapply(split(e, class), function(v) {
    data.frame(cells = sprintf("%5.1f %%", 100 * length(v) / length(e)),
               mean = sprintf("%7.2f", mean(v)),
               share = sprintf("%5.1f %%", 100 * sum(v) / sum(e)))
  }))
  cat(sprintf("\n%s (%d x %d, %d levels, mean end-point error %.3f over %d cells)\n",
              name, nx, ny, levels, mean(e), length(e)))
  print(tab[order(-as.numeric(sub(" %", "", tab$share))), ])
}

store <- new.env()
for (name in c("motorcycle", "aloe")) diagnose(name)
