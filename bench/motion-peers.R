# lagMotion() beside the optical flow its users would pick instead: OpenCV's
# Farneback and DIS and scikit-image's iterative Lucas-Kanade and TV-L1
# (Debian's python3-opencv and python3-skimage, for this benchmark only), on
# the same frames in the same run, one thread each.
#
#   Rscript bench/motion-peers.R        (after R CMD INSTALL .)
#
# Prints the mean end-point error over interior cells (16 cells from the
# edge) and the share of them missing, per case and method; the error of
# predicting each hour of hurricaneRain from the hour before moved along
# each method's field; and seconds (the fastest of three runs) and R memory
# per 1000 x 1000 pair.
suppressPackageStartupMessages(library(veltrim))
python <- Sys.getenv("PYTHON", "/usr/bin/python3")
peers <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                   "motion-peers.py")
work <- tempfile("motion-peers")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))

# A smooth random field like Gaussian-filtered noise of sd 3 cells: a sum
# of cosines with wave vectors drawn from the filter's spectrum, so that it
# can be evaluated exactly under any affine map of the plane (a translation
# is then a phase shift, as a Fourier shift of the frame).
randomField <- function(n, sigma = 3, modes = 400, seed = 1) {
  set.seed(seed)
  list(k = matrix(rnorm(2 * modes, sd = 1 / (sigma * sqrt(2))), modes, 2),
       phase = runif(modes, 0, 2 * pi), n = n)
}

# The field on the grid 1..n x 1..n seen through the map y -> A y + b:
# values f(A y + b), x fastest.
evaluate <- function(field, A = diag(2), b = c(0, 0)) {
  k <- field$k %*% A                       # k . (A y) = (A^T k) . y
  phase <- field$phase + drop(field$k %*% b)
  at <- seq_len(field$n)
  cx <- cos(outer(at, k[, 1]))
  sx <- sin(outer(at, k[, 1]))
  cy <- cos(outer(at, k[, 2]) + rep(phase, each = field$n))
  sy <- sin(outer(at, k[, 2]) + rep(phase, each = field$n))
  (cx %*% t(cy) - sx %*% t(sy)) / sqrt(nrow(k))
}

# A case: the first frame, the later one (the field moved by T(x) = M x + t)
# and the motion T(x) - x of every cell.
moved <- function(field, M, t, noise = 0) {
  n <- field$n
  inverse <- solve(M)
  first <- evaluate(field)
  later <- evaluate(field, inverse, -drop(inverse %*% t))
  if (noise > 0) {
    s <- noise * sd(first)
    first <- first + rnorm(length(first), sd = s)
    later <- later + rnorm(length(later), sd = s)
  }
  x <- rep(seq_len(n), n)
  y <- rep(seq_len(n), each = n)
  truth <- cbind(x, y) %*% t(M - diag(2)) + rep(t, each = n * n)
  list(first = first, later = later, dx = truth[, 1], dy = truth[, 2])
}

rotation <- function(degrees, n) {
  a <- degrees * pi / 180
  M <- matrix(c(cos(a), sin(a), -sin(a), cos(a)), 2)
  centre <- c(n + 1, n + 1) / 2
  list(M = M, t = centre - drop(M %*% centre))
}

n <- 512
field <- randomField(n)
turn <- rotation(2, n)
cases <- list(
  "whole-cell shift (2, -1)" = moved(field, diag(2), c(2, -1)),
  "sub-cell shift (1.3, 0.6)" = moved(field, diag(2), c(1.3, 0.6)),
  "sub-cell shift, 10 % noise" = moved(field, diag(2), c(1.3, 0.6), noise = 0.1),
  "smooth shear (up to 3 cells)" = moved(field, matrix(c(1, 0, 3 / (n / 2), 1), 2), c(-3 * (n + 1) / n, 0)),
  "rotation 2 deg, cells moving at most 6" = moved(field, turn$M, turn$t),
  "rotation 2 deg, whole interior (up to 12.6)" = moved(field, turn$M, turn$t))
interior <- local({
  x <- rep(seq_len(n), n)
  y <- rep(seq_len(n), each = n)
  x > 16 & x <= n - 16 & y > 16 & y <= n - 16
})

writeFrames <- function(name, a, b) {
  files <- file.path(work, paste0(name, c(".a", ".b")))
  writeBin(as.vector(a), files[1])
  writeBin(as.vector(b), files[2])
  paste(name, nrow(a), ncol(a), files[1], files[2])
}
readFlow <- function(name, method, nx, ny) {
  v <- readBin(file.path(work, paste0(name, ".", method, ".flow")), "double", 2 * nx * ny)
  list(dx = v[seq_len(nx * ny)], dy = v[nx * ny + seq_len(nx * ny)])
}

# hurricaneRain: log1p of the hourly rain, x east, y north.
data(hurricaneRain)
rain <- log1p(hurricaneRain$precip)
hours <- dim(rain)[3] - 1L

# The 1000 x 1000 pair for time and memory.
big <- moved(randomField(1000, seed = 2), diag(2), c(1.3, 0.6))

manifest <- file.path(work, "manifest.txt")
writeLines(c(vapply(seq_along(cases), function(i) {
  writeFrames(paste0("case", i), cases[[i]]$first, cases[[i]]$later)
}, ""), vapply(seq_len(hours), function(h) {
  writeFrames(paste0("hour", h), rain[, , h], rain[, , h + 1L])
}, ""), writeFrames("big", big$first, big$later)), manifest)
status <- system2(python, c(peers, manifest, work),
                  env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"))
if (status != 0) stop("the peers' script failed: is python3-opencv and python3-skimage installed?")
times <- read.table(file.path(work, "times.txt"), col.names = c("case", "method", "seconds"))
methods <- c("farneback", "dis", "ilk", "tvl1")

flowOf <- function(m) list(dx = as.vector(m[, , "u", 1]), dy = as.vector(m[, , "v", 1]))
endPointError <- function(flow, case, keep) {
  e <- sqrt((flow$dx - case$dx)^2 + (flow$dy - case$dy)^2)[keep]
  c(mean = mean(e, na.rm = TRUE), missing = mean(is.na(e)))
}

cat("Mean end-point error over interior cells, in cells (missing share in brackets)\n\n")
rows <- list()
for (i in seq_along(cases)) {
  case <- cases[[i]]
  keep <- interior
  if (grepl("at most 6", names(cases)[i])) keep <- keep & sqrt(case$dx^2 + case$dy^2) <= 6
  frames <- array(c(case$first, case$later), c(n, n, 2))
  t0 <- proc.time()[["elapsed"]]
  ours <- flowOf(lagMotion(frames))
  seconds <- proc.time()[["elapsed"]] - t0
  errors <- rbind(lagMotion = endPointError(ours, case, keep),
                  t(vapply(methods, function(m) endPointError(readFlow(paste0("case", i), m, n, n),
                                                               case, keep), numeric(2))))
  rows[[names(cases)[i]]] <- errors
  cat(sprintf("%-46s %s\n", names(cases)[i], paste(sprintf("%-9s %.4f (%.1f %%)", rownames(errors),
      errors[, "mean"], 100 * errors[, "missing"]), collapse = "  ")))
}

cat("\nhurricaneRain: frame t moved along each field against frame t + 1, log1p of the rain,\n",
    "mean squared error over cells wet in either hour (and predicted by every method)\n\n", sep = "")
asMotion <- function(flow, nx, ny) {
  array(c(flow$dx, flow$dy), c(nx, ny, 2, 1), dimnames = list(NULL, NULL, c("u", "v"), NULL))
}
nx <- dim(rain)[1]
ny <- dim(rain)[2]
ours <- lagMotion(rain)
squared <- matrix(NA_real_, 0, length(methods) + 2L)
for (h in seq_len(hours)) {
  fields <- c(list(persistence = asMotion(list(dx = rep(0, nx * ny), dy = rep(0, nx * ny)), nx, ny),
                   lagMotion = ours[, , , h, drop = FALSE]),
              lapply(stats::setNames(methods, methods), function(m) {
                asMotion(readFlow(paste0("hour", h), m, nx, ny), nx, ny)
              }))
  predicted <- vapply(fields, function(f) as.vector(lagAdvect(rain[, , h], f)), numeric(nx * ny))
  wet <- (hurricaneRain$precip[, , h] > 0 | hurricaneRain$precip[, , h + 1L] > 0) &
    rowSums(is.na(predicted)) == 0
  squared <- rbind(squared, (predicted[wet, , drop = FALSE] - as.vector(rain[, , h + 1L])[wet])^2)
}
mse <- colMeans(squared)
cat(paste(sprintf("%-12s %.5f", names(mse), mse), collapse = "\n"), "\n")

cat("\nOne 1000 x 1000 pair (sub-cell shift), seconds (fastest of three runs) and R memory beyond the frames\n\n")
frames <- array(c(big$first, big$later), c(1000, 1000, 2))
invisible(gc(reset = TRUE))
before <- sum(gc()[, 2])
t0 <- proc.time()[["elapsed"]]
bigMotion <- lagMotion(frames)
seconds <- proc.time()[["elapsed"]] - t0
peak <- sum(gc()[, 6]) - before
# The fastest of three runs, as for the peers.
for (i in 1:2) seconds <- min(seconds, system.time(lagMotion(frames))[["elapsed"]])
bigError <- endPointError(flowOf(bigMotion), big, rep(TRUE, 1000 * 1000))
# The same in a fresh R process: R's garbage collector lets garbage pile
# up to a limit that earlier work in a session raises, so the peak above
# depends on what the session did before; a fresh process shows what the
# call itself needs.
saveRDS(frames, file.path(work, "big.rds"))
fresh <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(paste0(
  "suppressPackageStartupMessages(library(veltrim)); frames <- readRDS('", file.path(work, "big.rds"),
  "'); invisible(gc(reset = TRUE)); before <- sum(gc()[, 2]); m <- lagMotion(frames); ",
  "cat(sum(gc()[, 6]) - before)"))), stdout = TRUE,
  env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
peer <- times[times$case == "big", ]
cat(sprintf(paste("lagMotion  %.2f s  (R memory at the peak beyond the frames: %.0f MB in a fresh",
                  "process, %.0f MB in this one; error %.4f)\n"),
            seconds, as.numeric(fresh[length(fresh)]), peak, bigError[["mean"]]))
cat(sprintf("%-10s %.2f s\n", peer$method, peer$seconds), sep = "")
cat(sprintf("lagMotion / farneback: %.1f times\n",
            seconds / peer$seconds[peer$method == "farneback"]))
