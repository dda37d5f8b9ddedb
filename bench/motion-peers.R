# lagMotion() beside the optical flow its users would pick instead: OpenCV's
# Farneback (3 and 5 levels) and DIS (medium preset) and scikit-image's
# iterative Lucas-Kanade and TV-L1 (Debian's python3-opencv and
# python3-skimage, and opencv-doc for its Aloe stereo pair, for this
# benchmark only), on the same frames in the same run, one thread each.
#
#   Rscript bench/motion-peers.R        (after R CMD INSTALL .)
#
# Prints, per case and method, the mean end-point error over the case's
# scored cells (interior cells, 16 from the edge unless the case says
# otherwise) and the share of them missing; the error of predicting each
# hour of hurricaneRain from the hour before moved along each method's
# field; seconds (the fastest of three runs) and R memory per 1000 x 1000
# pair; and at the end a table of the targets lagMotion is held to.
#
# Environment, to iterate quickly on lagMotion():
#   MOTION_PEERS_CACHE=dir   keep the frames and the peers' flows in `dir`
#                            and reuse them: a pair is keyed by its frames'
#                            and motion-peers.py's checksums, so a changed
#                            case or peer is recomputed, never read stale.
#                            Old entries are never removed.
#   MOTION_ARGS='levels = 6, patch = 15'
#                            arguments added to every lagMotion() call.
#   MOTION_CASES=regexp      run only the cases whose names match (a Perl
#                            regular expression); the nowcast is "hurricaneRain
#                            nowcast", the timing "1000 x 1000 time and
#                            memory". E.g. MOTION_CASES='shift|edge'.
#   MOTION_BASELINE_LIB=dir  also time the version of veltrim installed in
#                            `dir` on the 1000 x 1000 pair, in turn with
#                            this one.
suppressPackageStartupMessages(library(veltrim))
python <- Sys.getenv("PYTHON", "/usr/bin/python3")
peers <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                   "motion-peers.py")
motionArgs <- eval(str2lang(paste0("list(", Sys.getenv("MOTION_ARGS"), ")")))
selection <- Sys.getenv("MOTION_CASES", ".")
work <- Sys.getenv("MOTION_PEERS_CACHE")
if (nzchar(work)) {
  dir.create(work, showWarnings = FALSE, recursive = TRUE)
} else {
  work <- tempfile("motion-peers")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
}
motion <- function(frames) do.call(lagMotion, c(list(frames), motionArgs))

# A smooth random field like Gaussian-filtered noise of sd `sigma` cells: a
# sum of cosines with wave vectors drawn from the filter's spectrum, so that
# it can be evaluated exactly under any affine map of the plane (a
# translation is then a phase shift, as a Fourier shift of the frame).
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

# Cells 1..nx x 1..ny at least `margin` cells inside the grid, x fastest.
inside <- function(nx, ny, margin = 16) {
  x <- rep(seq_len(nx), ny)
  y <- rep(seq_len(ny), each = nx)
  x > margin & x <= nx - margin & y > margin & y <= ny - margin
}

# A case: the first frame, the later one (the field moved by T(x) = M x + t),
# the motion T(x) - x of every cell and the cells scored. Noise (sd as a
# share of the field's sd) is drawn from a seed of the case's own, so that
# a case's frames do not depend on which other cases run.
moved <- function(field, M = diag(2), t, noise = 0, seed = 1) {
  n <- field$n
  inverse <- solve(M)
  first <- evaluate(field)
  later <- evaluate(field, inverse, -drop(inverse %*% t))
  if (noise > 0) {
    set.seed(seed)
    s <- noise * sd(first)
    first <- first + rnorm(length(first), sd = s)
    later <- later + rnorm(length(later), sd = s)
  }
  x <- rep(seq_len(n), n)
  y <- rep(seq_len(n), each = n)
  truth <- cbind(x, y) %*% t(M - diag(2)) + rep(t, each = n * n)
  list(first = first, later = later, dx = truth[, 1], dy = truth[, 2], keep = inside(n, n))
}

rotation <- function(degrees, n) {
  a <- degrees * pi / 180
  M <- matrix(c(cos(a), sin(a), -sin(a), cos(a)), 2)
  centre <- c(n + 1, n + 1) / 2
  list(M = M, t = centre - drop(M %*% centre))
}

# Two halves, x <= n / 2 and x > n / 2, moving by `left` and `right`: each
# half of the later frame is the field shifted by its own half's motion,
# so the frames are exact on either side and only the seam is not a motion
# of the field. Scored also within 10 cells of the seam (`edge`).
halves <- function(field, left, right) {
  n <- field$n
  first <- evaluate(field)
  later <- evaluate(field, b = -left)
  later[(n / 2 + 1):n, ] <- evaluate(field, b = -right)[(n / 2 + 1):n, ]
  x <- rep(seq_len(n), n)
  west <- x <= n / 2
  keep <- inside(n, n)
  list(first = first, later = later, dx = ifelse(west, left[1], right[1]),
       dy = ifelse(west, left[2], right[2]), keep = keep,
       edge = keep & abs(x - (n + 1) / 2) <= 10)
}

# Sums over the (2 half + 1)-square window around each cell, clipped to the
# grid, from cumulative sums.
boxSum <- function(m, half) {
  nx <- nrow(m)
  ny <- ncol(m)
  padded <- matrix(0, nx + 2 * half + 1, ny + 2 * half + 1)
  padded[half + 1 + seq_len(nx), half + 1 + seq_len(ny)] <- m
  s <- t(apply(apply(padded, 2, cumsum), 1, cumsum))
  hi <- 2 * half + 1 + seq_len(nx)
  lo <- seq_len(nx)
  hj <- 2 * half + 1 + seq_len(ny)
  lj <- seq_len(ny)
  s[hi, hj] - s[lo, hj] - s[hi, lj] + s[lo, lj]
}

# A 10 % share of the frame missing in 8 x 8 blocks at random places
# (overlaps allowed; blocks are added until the share is reached).
withGaps <- function(frame, share = 0.1, side = 8) {
  n <- nrow(frame)
  gone <- matrix(FALSE, n, ncol(frame))
  while (mean(gone) < share) {
    at <- c(sample.int(n - side + 1L, 1L), sample.int(ncol(frame) - side + 1L, 1L)) - 1L
    gone[at[1] + seq_len(side), at[2] + seq_len(side)] <- TRUE
  }
  frame[gone] <- NA
  frame
}

# A stereo pair with its measured disparity, converted by the peers' script
# from Debian's files at run time (`name` "motorcycle": scikit-image's;
# "aloe": OpenCV's, from opencv-doc). Images are stored rows
# from the top; lagMotion's arrays are [x, y] with y north, so the rows are
# reversed (the top row becomes y = ny). A left-image cell at column x shows
# what the right image shows at x - disp, so the motion from left to right
# is (-disp, 0) in image x and rows, and in [x, y] too: reversing the rows
# turns v into -v, which leaves 0 as it is. The peers are given the same
# [x, y] arrays, so their flows need no flipping either. Cells of unknown
# disparity are not scored.
stereoPair <- function(name) function() {
  if (!file.exists(file.path(work, paste0(name, ".dim")))) {
    status <- system2(python, c(peers, paste0("--", name), work))
    # A pair whose package is not installed is left out, not the run.
    if (status != 0) {
      message("left out: could not read the ", name, " stereo pair")
      return(NULL)
    }
  }
  dims <- scan(file.path(work, paste0(name, ".dim")), quiet = TRUE)
  image <- function(suffix) {
    v <- readBin(file.path(work, paste0(name, ".", suffix)), "double", prod(dims))
    matrix(v, dims[2], dims[1])[, dims[1]:1]
  }
  disp <- as.vector(image("disp"))
  list(first = image("left"), later = image("right"), dx = -disp, dy = rep(0, length(disp)),
       keep = inside(dims[2], dims[1]) & is.finite(disp))
}

n <- 512
field <- randomField(n)
turn <- rotation(2, n)
wide <- randomField(600, sigma = 2, seed = 3)
cases <- list(
  "whole-cell shift (2, -1)" = function() moved(field, t = c(2, -1)),
  "sub-cell shift (1.3, 0.6)" = function() moved(field, t = c(1.3, 0.6)),
  "sub-cell shift, 10 % noise" = function() moved(field, t = c(1.3, 0.6), noise = 0.1, seed = 10),
  "sub-cell shift, 20 % noise" = function() moved(field, t = c(1.3, 0.6), noise = 0.2, seed = 20),
  "sub-cell shift, 50 % noise" = function() moved(field, t = c(1.3, 0.6), noise = 0.5, seed = 50),
  "smooth shear (up to 3 cells)" = function() {
    moved(field, matrix(c(1, 0, 3 / (n / 2), 1), 2), c(-3 * (n + 1) / n, 0))
  },
  "rotation 2 deg, cells moving at most 6" = function() {
    case <- moved(field, turn$M, turn$t)
    case$keep <- case$keep & sqrt(case$dx^2 + case$dy^2) <= 6
    case
  },
  "rotation 2 deg, whole interior (up to 12.6)" = function() moved(field, turn$M, turn$t),
  "large shift (25, 0), 600 x 600, sd 2" = function() moved(wide, t = c(25, 0)),
  "diagonal shift (17.7, -17.7), 600 x 600, sd 2" = function() moved(wide, t = c(17.7, -17.7)),
  "brightness x 1.1 + 0.05 sd, shift (1.3, 0.6)" = function() {
    case <- moved(field, t = c(1.3, 0.6))
    case$later <- 1.1 * case$later + 0.05 * sd(case$first)
    case
  },
  # Scored 5 cells (a patch's half) from the edge: 16 would leave 8 x 8.
  "offset of 0.5 sd, shift (1.3, 0.6)" = function() {
    case <- moved(field, t = c(1.3, 0.6))
    case$later <- case$later + 0.5 * sd(case$first)
    case
  },
  # Beyond an eighth of the grid and within the defaults' reach (40 cells),
  # scored where the match lies inside the grid.
  "shift (35, 0), 256 x 256" = function() {
    case <- moved(randomField(256, seed = 5), t = c(35, 0))
    case$keep <- case$keep & rep(seq_len(256), 256) + 35 <= 256 - 16
    case
  },
  # A still half beside one moving 35 cells along the front, scored beyond
  # 16 rows from it and where the match lies inside the grid.
  "front: still | (35, 0) beyond 16 rows, 256 x 256" = function() {
    front <- randomField(256, seed = 6)
    case <- halves(front, c(0, 0), c(0, 35))
    swap <- function(m) t(m)
    case$first <- swap(case$first)
    case$later <- swap(case$later)
    x <- rep(seq_len(256), 256)
    y <- rep(seq_len(256), each = 256)
    east <- y > 128
    case$dx <- ifelse(east, 35, 0)
    case$dy <- rep(0, length(x))
    case$keep <- inside(256, 256) & abs(y - 128.5) > 16 & x + case$dx <= 256 - 16
    case$edge <- NULL
    case
  },
  "40 x 40 grid, shift (1.3, 0.6)" = function() {
    case <- moved(randomField(40, seed = 4), t = c(1.3, 0.6))
    case$keep <- inside(40, 40, 5)
    case
  },
  "motion edge (+2 | -2 in x)" = function() halves(field, c(2, 0), c(-2, 0)),
  "shear edge (+2 | -2 in y)" = function() halves(field, c(0, 2), c(0, -2)),
  # Scored only where the first frame has a complete 11 x 11 patch of its
  # own: elsewhere no vector is expected, and every method is scored on the
  # same cells.
  "gaps, 10 % in 8 x 8 blocks, shift (3.3, -1.7)" = function() {
    case <- moved(field, t = c(3.3, -1.7))
    set.seed(33)
    case$first <- withGaps(case$first)
    case$later <- withGaps(case$later)
    case$complete <- as.vector(boxSum(is.na(case$first), 5) == 0)
    case$keep <- case$keep & case$complete
    case
  },
  "stereo: motorcycle, left to right" = stereoPair("motorcycle"),
  "stereo: aloe, left to right" = stereoPair("aloe"))

# stars' Landsat image (band 1, 349 x 352), read at run time from Debian's
# r-cran-stars, warped by a map T whose inverse is known exactly: the later
# frame at p is the image at T^-1(p) by Keys' cubic interpolation (edge
# cells repeated), so that each cell p of the first frame moves by T(p) - p.
landsat <- function() {
  file <- system.file("tif/L7_ETMs.tif", package = "stars")
  if (!nzchar(file)) stop("stars' L7_ETMs.tif is not installed (r-cran-stars)")
  m <- unclass(stars::read_stars(file, proxy = FALSE)[[1]])[, , 1]
  matrix(as.double(m), nrow(m))
}
cubicAt <- function(m, x, y) {
  keys <- function(t) {
    t <- abs(t)
    ifelse(t <= 1, (1.5 * t - 2.5) * t^2 + 1, ifelse(t < 2, ((-0.5 * t + 2.5) * t - 4) * t + 2, 0))
  }
  x0 <- floor(x)
  y0 <- floor(y)
  out <- 0
  for (j in -1:2) {
    yj <- pmin(pmax(y0 + j, 1), ncol(m))
    row <- 0
    for (i in -1:2) row <- row + keys(x - x0 - i) * m[cbind(pmin(pmax(x0 + i, 1), nrow(m)), yj)]
    out <- out + keys(y - y0 - j) * row
  }
  out
}
# A radial displacement d(r) = peak (r / R) exp((1 - r^2 / R^2) / 2) about
# the centre, largest (`peak` cells) at r = R: along the circle about the
# centre (a vortex: a turn by an angle that depends on r, so T^-1 turns
# back) or away from it (divergence: T^-1 by Newton's method on
# s + d(s) = r, which is monotone for R well above the peak).
warped <- function(image, peak, R, kind) {
  nx <- nrow(image)
  ny <- ncol(image)
  x <- rep(seq_len(nx), ny) - (nx + 1) / 2
  y <- rep(seq_len(ny), each = nx) - (ny + 1) / 2
  r <- sqrt(x^2 + y^2)
  d <- function(r) peak * (r / R) * exp((1 - r^2 / R^2) / 2)
  if (kind == "vortex") {
    turn <- ifelse(r > 0, 2 * asin(pmin(d(r) / (2 * pmax(r, 1e-9)), 1)), 0)
    tx <- cos(turn) * x - sin(turn) * y
    ty <- sin(turn) * x + cos(turn) * y
    bx <- cos(turn) * x + sin(turn) * y
    by <- -sin(turn) * x + cos(turn) * y
  } else {
    s <- r
    for (i in 1:30) {
      ds <- peak / R * exp((1 - s^2 / R^2) / 2) * (1 - s^2 / R^2)
      s <- s - (s + d(s) - r) / (1 + ds)
    }
    grow <- ifelse(r > 0, (r + d(r)) / pmax(r, 1e-9), 1)
    shrink <- ifelse(r > 0, s / pmax(r, 1e-9), 1)
    tx <- grow * x
    ty <- grow * y
    bx <- shrink * x
    by <- shrink * y
  }
  later <- matrix(cubicAt(image, bx + (nx + 1) / 2, by + (ny + 1) / 2), nx, ny)
  list(first = image, later = later, dx = tx - x, dy = ty - y, keep = inside(nx, ny))
}
cases <- c(cases, list(
  "Landsat texture, vortex up to 5 cells" = function() warped(landsat(), 5, 60, "vortex"),
  "Landsat texture, divergence up to 4 cells" = function() warped(landsat(), 4, 60, "divergence")))
cases <- cases[grepl(selection, names(cases), perl = TRUE)]
cases <- lapply(cases, function(make) make())
cases <- cases[!vapply(cases, is.null, TRUE)]
nowcast <- grepl(selection, "hurricaneRain nowcast", perl = TRUE)
timing <- grepl(selection, "1000 x 1000 time and memory", perl = TRUE)
methods <- c("farneback3", "farneback5", "dis", "ilk", "tvl1")

# Each pair's frames are stored under a key from their checksums and the
# peers' script's, and the peers run only on pairs without stored flows.
# Temporary names are unique, so that runs may share a cache.
script <- substr(tools::md5sum(peers), 1, 8)
pending <- character(0)
storeFrames <- function(a, b, runs = 1) {
  files <- tempfile(c("new", "new"), work, c(".a", ".b"))
  writeBin(as.vector(a), files[1])
  writeBin(as.vector(b), files[2])
  key <- paste(c(substr(tools::md5sum(files), 1, 12), script), collapse = "-")
  stored <- file.path(work, paste0(key, c(".a", ".b")))
  file.rename(files, stored)
  if (!file.exists(file.path(work, paste0(key, ".times")))) {
    pending <<- c(pending, paste(key, nrow(a), ncol(a), stored[1], stored[2], runs))
  }
  key
}
readFlow <- function(key, method, nx, ny) {
  v <- readBin(file.path(work, paste0(key, ".", method, ".flow")), "double", 2 * nx * ny)
  list(dx = v[seq_len(nx * ny)], dy = v[nx * ny + seq_len(nx * ny)])
}
readTimes <- function(key) {
  times <- read.table(file.path(work, paste0(key, ".times")), col.names = c("method", "seconds"))
  stats::setNames(times$seconds, times$method)
}

# hurricaneRain: log1p of the hourly rain, x east, y north.
data(hurricaneRain)
rain <- log1p(hurricaneRain$precip)
hours <- dim(rain)[3] - 1L

# The 1000 x 1000 pair for time and memory.
if (timing) big <- moved(randomField(1000, seed = 2), t = c(1.3, 0.6))

keys <- vapply(cases, function(case) storeFrames(case$first, case$later), "")
if (nowcast) hourKeys <- vapply(seq_len(hours), function(h) storeFrames(rain[, , h], rain[, , h + 1L]), "")
if (timing) bigKey <- storeFrames(big$first, big$later, runs = 3)
if (length(pending) > 0) {
  manifest <- tempfile("manifest", work, ".txt")
  writeLines(pending, manifest)
  status <- system2(python, c(peers, manifest, work),
                    env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"))
  unlink(manifest)
  if (status != 0) stop("the peers' script failed: is python3-opencv and python3-skimage installed?")
}

endPointError <- function(flow, case, keep) {
  e <- sqrt((flow$dx - case$dx)^2 + (flow$dy - case$dy)^2)[keep]
  c(mean = mean(e, na.rm = TRUE), missing = mean(is.na(e)))
}
# lagMotion()'s warnings, kept to be printed under the case rather than
# at the end of the run; an error (arguments from MOTION_ARGS that a case
# cannot take, say) leaves that case without motion, not the run stopped.
quietly <- function(expr) {
  said <- character(0)
  value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, paste("warned:", conditionMessage(w)))
    invokeRestart("muffleWarning")
  }), error = function(e) {
    said <<- c(said, paste("failed:", conditionMessage(e)))
    NULL
  })
  list(value = value, warnings = unique(said))
}
flowOf <- function(m, nx, ny) {
  if (is.null(m)) return(list(dx = rep(NA_real_, nx * ny), dy = rep(NA_real_, nx * ny)))
  list(dx = as.vector(m[, , "u", 1]), dy = as.vector(m[, , "v", 1]))
}

if (length(motionArgs) > 0) cat("lagMotion() with", Sys.getenv("MOTION_ARGS"), "\n\n")
cat("Mean end-point error over each case's scored cells, in cells, the share of them missing,\n",
    "and seconds for the pair (one run)\n", sep = "")
summary <- list()
for (name in names(cases)) {
  case <- cases[[name]]
  nx <- nrow(case$first)
  ny <- ncol(case$first)
  frames <- array(c(case$first, case$later), c(nx, ny, 2))
  t0 <- proc.time()[["elapsed"]]
  ours <- quietly(motion(frames))
  seconds <- proc.time()[["elapsed"]] - t0
  flows <- c(list(lagMotion = flowOf(ours$value, nx, ny)),
             lapply(stats::setNames(methods, methods), function(m) readFlow(keys[[name]], m, nx, ny)))
  scores <- t(vapply(flows, function(f) {
    c(endPointError(f, case, case$keep),
      edge = if (is.null(case$edge)) NA else endPointError(f, case, case$edge)[["mean"]])
  }, numeric(3)))
  scores <- cbind(scores, seconds = c(seconds, readTimes(keys[[name]])[methods]))
  cat(sprintf("\n%s  (%d x %d, %d cells scored)\n", name, nx, ny, sum(case$keep)))
  cat(sprintf("  %-11s %8.4f %6.1f %% %7.2f s%s\n", rownames(scores), scores[, "mean"],
              100 * scores[, "missing"], scores[, "seconds"],
              if (is.null(case$edge)) "" else sprintf("   within 10 cells of the edge %.4f",
                                                      scores[, "edge"])), sep = "")
  if (length(ours$warnings) > 0) cat(paste0("  lagMotion ", ours$warnings, "\n"), sep = "")
  if (grepl("^stereo", name)) {
    # The sign of the measured disparity, checked against DIS: its flow
    # must fit (-disp, 0) far better than (disp, 0).
    mirrored <- endPointError(flows$dis, list(dx = -case$dx, dy = case$dy), case$keep)[["mean"]]
    if (mirrored < 2 * scores["dis", "mean"]) stop("DIS does not follow (-disp, 0): check the sign")
    cat(sprintf("  sign check: DIS's error against (-disp, 0) %.4f, against (disp, 0) %.4f\n",
                scores["dis", "mean"], mirrored))
  }
  measure <- if (is.null(case$edge)) "mean" else "edge"
  peer <- scores[methods, measure]
  best <- methods[which.min(peer)]
  # The target: the best peer's error, or 0.02 where that is smaller; at
  # a motion edge, DIS's within 10 cells of it.
  target <- if (is.null(case$edge)) max(peer[[best]], 0.02) else peer[["dis"]]
  summary[[length(summary) + 1L]] <- data.frame(
    case = name, lagMotion = sprintf("%.4f", scores["lagMotion", measure]),
    best = sprintf("%s %.4f", best, peer[[best]]), target = sprintf("<= %.4f", target),
    met = scores["lagMotion", measure] <= target)
  if (!is.null(case$complete)) {
    complete <- case$complete
    missing <- mean(is.na(flows$lagMotion$dx[complete]))
    cat(sprintf("  lagMotion: %.2f %% of the %d cells with a complete 11 x 11 patch have no vector\n",
                100 * missing, sum(complete)))
    summary[[length(summary) + 1L]] <- data.frame(
      case = paste0(name, ": missing"), lagMotion = sprintf("%.2f %%", 100 * missing),
      best = "", target = "<= 2 %", met = missing <= 0.02)
  }
}

if (nowcast) {
  cat("\nhurricaneRain: frame t moved along each field against frame t + 1, log1p of the rain,\n",
      "mean squared error over cells wet in either hour (and predicted by every method)\n\n", sep = "")
  asMotion <- function(flow, nx, ny) {
    array(c(flow$dx, flow$dy), c(nx, ny, 2, 1), dimnames = list(NULL, NULL, c("u", "v"), NULL))
  }
  nx <- dim(rain)[1]
  ny <- dim(rain)[2]
  ours <- quietly(motion(rain))
  if (is.null(ours$value)) {
    ours$value <- array(NA_real_, c(nx, ny, 2, hours), dimnames = list(NULL, NULL, c("u", "v"), NULL))
  }
  squared <- matrix(NA_real_, 0, length(methods) + 2L)
  for (h in seq_len(hours)) {
    fields <- c(list(persistence = asMotion(list(dx = rep(0, nx * ny), dy = rep(0, nx * ny)), nx, ny),
                     lagMotion = ours$value[, , , h, drop = FALSE]),
                lapply(stats::setNames(methods, methods), function(m) {
                  asMotion(readFlow(hourKeys[[h]], m, nx, ny), nx, ny)
                }))
    predicted <- vapply(fields, function(f) as.vector(lagAdvect(rain[, , h], f)), numeric(nx * ny))
    wet <- (hurricaneRain$precip[, , h] > 0 | hurricaneRain$precip[, , h + 1L] > 0) &
      rowSums(is.na(predicted)) == 0
    squared <- rbind(squared, (predicted[wet, , drop = FALSE] - as.vector(rain[, , h + 1L])[wet])^2)
  }
  mse <- colMeans(squared)
  cat(paste(sprintf("%-12s %.5f", names(mse), mse), collapse = "\n"), "\n")
  if (length(ours$warnings) > 0) cat(paste0("lagMotion ", ours$warnings, "\n"), sep = "")
  best <- methods[which.min(mse[methods])]
  summary[[length(summary) + 1L]] <- data.frame(
    case = "hurricaneRain nowcast (MSE)", lagMotion = sprintf("%.5f", mse[["lagMotion"]]),
    best = sprintf("%s %.5f", best, mse[[best]]), target = "< every peer",
    met = mse[["lagMotion"]] < mse[[best]])
}

if (timing) {
  cat("\nOne 1000 x 1000 pair (sub-cell shift), seconds (fastest of three runs) and R memory beyond the frames\n\n")
  frames <- array(c(big$first, big$later), c(1000, 1000, 2))
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  t0 <- proc.time()[["elapsed"]]
  bigMotion <- motion(frames)
  seconds <- proc.time()[["elapsed"]] - t0
  peak <- sum(gc()[, 6]) - before
  # The fastest of three runs, as for the peers.
  for (i in 1:2) seconds <- min(seconds, system.time(motion(frames))[["elapsed"]])
  bigError <- endPointError(flowOf(bigMotion, 1000, 1000), big, rep(TRUE, 1000 * 1000))
  # The same in a fresh R process: R's garbage collector lets garbage pile
  # up to a limit that earlier work in a session raises, so the peak above
  # depends on what the session did before; a fresh process shows what the
  # call itself needs.
  saveRDS(list(frames = frames, args = motionArgs), file.path(work, "big.rds"))
  fresh <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(paste0(
    "suppressPackageStartupMessages(library(veltrim)); input <- readRDS('", file.path(work, "big.rds"),
    "'); invisible(gc(reset = TRUE)); before <- sum(gc()[, 2]); ",
    "m <- do.call(lagMotion, c(list(input$frames), input$args)); cat(sum(gc()[, 6]) - before)"))),
    stdout = TRUE, env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  freshPeak <- as.numeric(fresh[length(fresh)])
  # With MOTION_BASELINE_LIB, this version beside the one installed there,
  # each timed in fresh processes taken in turn (three rounds, each the
  # fastest of three runs after one that warms the process up), so that the
  # machine's load weighs on both alike.
  baseline <- Sys.getenv("MOTION_BASELINE_LIB")
  if (nzchar(baseline)) {
    timeIn <- function(libs) {
      out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(paste0(
        "suppressPackageStartupMessages(library(veltrim)); input <- readRDS('",
        file.path(work, "big.rds"), "'); run <- function() system.time(do.call(lagMotion, ",
        "c(list(input$frames), input$args)))[['elapsed']]; run(); cat(min(run(), run(), run()))"))),
        stdout = TRUE, env = paste0("R_LIBS=", paste(libs, collapse = .Platform$path.sep)))
      as.numeric(out[length(out)])
    }
    turns <- replicate(3, c(this = timeIn(.libPaths()), baseline = timeIn(c(baseline, .libPaths()))))
    cat(sprintf("this version %.2f s, the baseline (%s) %.2f s in turn: %.2f times\n",
                min(turns["this", ]), baseline, min(turns["baseline", ]),
                min(turns["this", ]) / min(turns["baseline", ])))
  }
  unlink(file.path(work, "big.rds"))
  peer <- readTimes(bigKey)[methods]
  cat(sprintf(paste("lagMotion   %.2f s  (R memory at the peak beyond the frames: %.0f MB in a fresh",
                    "process, %.0f MB in this one; error %.4f)\n"),
              seconds, freshPeak, peak, bigError[["mean"]]))
  cat(sprintf("%-11s %.2f s\n", names(peer), peer), sep = "")
  cat(sprintf("lagMotion / farneback3: %.1f times\n", seconds / peer[["farneback3"]]))
  summary[[length(summary) + 1L]] <- data.frame(
    case = "1000 x 1000 time", lagMotion = sprintf("%.2f s", seconds),
    best = sprintf("farneback3 %.2f s", peer[["farneback3"]]),
    target = sprintf("<= %.2f s (3 x)", 3 * peer[["farneback3"]]),
    met = seconds <= 3 * peer[["farneback3"]])
  summary[[length(summary) + 1L]] <- data.frame(
    case = "1000 x 1000 memory (fresh process)", lagMotion = sprintf("%.0f MB", freshPeak),
    best = "", target = "<= 150 MB", met = freshPeak <= 150)
}

cat("\nTargets: lagMotion's error at most the best peer's (or 0.02 where that is below 0.02);\n",
    "at a motion edge at most DIS's within 10 cells of the edge\n\n", sep = "")
summary <- do.call(rbind, summary)
summary$met <- ifelse(!is.na(summary$met) & summary$met, "yes", "NO")
names(summary)[3] <- "best peer"
options(width = 200)
print(summary, right = FALSE, row.names = FALSE)
cat(sprintf("\n%d of %d targets met\n", sum(summary$met == "yes"), nrow(summary)))
