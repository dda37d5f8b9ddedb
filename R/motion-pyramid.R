# Coarse-to-fine motion: block matching on the coarsest level of an image
# pyramid, then at each finer level the later frame warped by the field so
# far and a residual step, so that motion reaches radius * 2^(levels - 1)
# cells while each search stays small. Everything here works on whole
# frames ([x, y] matrices in stored order), never cell by cell; every sum
# over a neighbourhood is a fixed sequence of shifted whole-frame additions,
# so a cell's result depends only on the cells around it and a tile's window
# gives the same values as the whole grid wherever its halo reaches.

# Levels by default: as many as keep the coarsest level at least two
# patches across (at most 6), where its search still has texture to match
# and an interior away from the edges; a grid too small for that gets a
# second level all the same where that level is a patch across, since the
# steps of two levels converge where one level's do not (measured on 40 x
# 40 grids: 0.004 cells against 0.03).
defaultLevels <- function(extents, half) {
  side <- min(extents)
  patch <- 2 * half + 1
  levels <- 1L
  while (levels < 6L && side / 2^levels >= 2 * patch) levels <- levels + 1L
  if (levels == 1L && side / 2 >= patch) levels <- 2L
  levels
}

# The coarsest search's radius by default: `radius`, widened so that the
# pyramid reaches an eighth of the grid's shorter side. Storms between
# radar frames and disparities of stereo pairs reach that far, and at the
# coarsest level a wider search costs next to nothing.
defaultRadius <- function(extents, radius, levels) {
  # Half a cell more: motion within half a cell of the search's edge is
  # taken for motion beyond it.
  max(radius, ceiling(min(extents) / 8 / 2^(levels - 1L) + 0.5))
}

# Lucas-Kanade steps at each level: two at the coarsest, where the field
# starts from the whole-cell search, one at each finer level, where it
# starts from the level above and every further step adds more of the
# frames' noise than it takes out of the coarser level's error (measured
# on smooth fields with noise and on hurricaneRain).
stepsAt <- function(level, levels) if (level < levels) 1L else 2L

# Motion of every cell of `first` into `later` over `levels` levels, the
# coarsest level's search over `lags` (out to `near` cells first, see
# coarseSearch()). Returns dx, dy (stored-axis cells) and the score at
# that motion.
pyramidMotion <- function(first, later, lags, near, half, score, levels, brightness = FALSE,
                          candidates = FALSE) {
  firsts <- list(first)
  laters <- list(later)
  for (l in seq_len(levels - 1L)) {
    firsts[[l + 1L]] <- pyramidDown(firsts[[l]])
    laters[[l + 1L]] <- pyramidDown(laters[[l]])
  }
  # With `brightness`, the levels are matched as for the correlation, on
  # frames standardised over each patch: the fit of a gain alone, on the
  # frames as they are, starts from a whole-cell search that a gain of 0.5
  # or 2 misleads, and its steps' linear terms scale with the gain
  # (measured: 0.1 to 0.5 cells of error at gains of 0.5 and 2 against 0.002
  # so; the score stays that of the frames as they are).
  standardised <- score == "correlation" || brightness
  coarse <- coarseSearch(firsts[[levels]], laters[[levels]], lags, near, half,
                         if (standardised) "correlation" else score, levels)
  dx <- coarse$dx
  dy <- coarse$dy
  for (l in rev(seq_len(levels))) {
    a <- firsts[[l]]
    b <- laters[[l]]
    if (standardised) {
      a <- standardiseLocally(a, half)
      b <- standardiseLocally(b, half)
    }
    # The finest level's step ends in the final warp and score, band by
    # band.
    final <- if (l == 1L) list(first = first, later = later, score = score,
                               standardised = standardised)
    # The cells whose offset the steps fit, on the level above (where there
    # are any: a frame-sized mask otherwise costs memory for nothing).
    mask <- if (l < levels && !is.null(follow)) widen(follow, dim(firsts[[l + 1L]]))
    # The level above's garbage is young: a quick collection frees it before
    # this level's bands add their own (see inHaloBands()).
    gc(verbose = FALSE, full = FALSE)
    moved <- if (l < levels) stepInBands(a, b, dx, dy, half, brightness, final, mask) else {
      fine <- upsampleFrame(b)
      levelSteps(a, fine, dx, dy, half, stepsAt(l, levels), seq_len(ncol(a)), anyNA(fine),
                 brightness = brightness, cut = coarse$cut, fitted = levels >= 3L)
    }
    rm(a, b)
    if (l == levels) {
      offset <- moved$offset
      follow <- if (!standardised) offsetRegions(offset, half)
    }
    dx <- moved$dx
    dy <- moved$dy
    # With `candidates`, the coarser levels' lookalikes mended from their
    # neighbours (see candidateMotion()).
    if (candidates && l > 1L) {
      moved[c("dx", "dy")] <- candidateMotion(firsts[[l]], laters[[l]], dx, dy, half, standardised)
      dx <- moved$dx
      dy <- moved$dy
    }
  }
  rm(firsts, laters, fine)
  found <- if (levels > 1L) moved else finalMotion(first, later, dx, dy, half, score)
  rm(moved, dx, dy)
  # Where the search ended at its edge (flag 1), for each cell of the
  # finest level: motion longer than the search reaches piles up there,
  # while the steps that follow may take such cells anywhere. Not where the
  # refined motion matches (its squared differences under a hundredth of
  # the patch's variation, or a correlation above 0.99): its match lay
  # inside the search, its whole-cell lag rounded off to the edge, or the
  # steps carried it beyond to its match. Flag 2: where the coarsest
  # level's patches are offset between the frames (see offsetPatches());
  # standardised patches have none.
  scale <- 2L^(levels - 1L)
  # Flag 2 only where the steps did not follow the offset.
  if (!standardised && !is.null(follow)) offset <- offset & !follow
  flags <- coarse$atEdge + if (standardised) 0L else 2L * offset
  flags <- as.vector(flags[(seq_len(nrow(first)) - 1L) %/% scale + 1L,
                           (seq_len(ncol(first)) - 1L) %/% scale + 1L, drop = FALSE])
  if (any(coarse$atEdge)) {
    kept <- flags %% 2L == 1L & closeMatch(first, found$score, half, score)
    flags[kept] <- flags[kept] - 1L
  }
  # Vectors in stored cell order, without copies of the matrices.
  dim(found$dx) <- dim(found$dy) <- dim(found$score) <- NULL
  found$flags <- flags
  found
}

# The refined field (dx, dy) snapped to whole cells where it matches
# exactly there, its score against the later frame warped by it, and no
# motion where there is no match (as in a whole-cell search: a missing
# cell, a patch mostly missing or without variation, or one without a cell
# present in the warped later frame too). Each cell looks a patch around
# it, so this is taken in bands of columns with that halo (see
# finalBand()).
finalMotion <- function(first, later, dx, dy, half, score) {
  bound <- exactBound(first, half)
  missing <- anyNA(later)
  inHaloBands(nrow(first), ncol(first), half, function(span) {
    finalBand(first[, span, drop = FALSE], later, dx[, span, drop = FALSE],
              dy[, span, drop = FALSE], half, score, span, bound, missing)
  })
}

# A bound on the squared difference of a cell whose patch matches exactly
# (see snapToWhole()): 1e-20 of the largest patch sum of squares of the
# first frame, taken over the whole frame without a copy of it.
exactBound <- function(first, half) {
  r <- suppressWarnings(range(first, na.rm = TRUE))
  1e-20 * (2 * half + 1)^2 * if (r[1] > r[2]) 0 else max(r^2)
}

# finalMotion() for the columns `span` of the frame (`first` and the field
# given for those), the warp read from a window of the upsampled later
# frame (`window`, see fineWindow(), or one taken here): the same values as
# over the whole frame, with temporaries a fraction of it.
finalBand <- function(first, later, dx, dy, half, score, span, bound, missing, window = NULL) {
  snapped <- snapToWhole(first, later, dx, dy, half, span, bound)
  rm(dx, dy)
  if (is.null(window)) window <- fineWindow(later, span, snapped$dy)
  warped <- warpCells(window$fine, span, snapped$dx, snapped$dy, FALSE, missing, ncol(later),
                      window$from)
  dim(warped) <- dim(first)
  rm(window)
  fit <- warpScore(first, warped, half, score)
  rm(warped)
  none <- is.na(fit) | flatPatches(first, half)
  if (anyNA(first)) none <- none | sparsePatches(first, half)
  if (any(none)) {
    snapped$dx[none] <- NA_real_
    snapped$dy[none] <- NA_real_
    fit[none] <- NA_real_
  }
  list(dx = snapped$dx, dy = snapped$dy, score = fit)
}

# The field (dx, dy) over the columns `cols` of a level (`first` and the
# field given for those columns, `fine` the whole level's upsampled later
# frame, `missing` whether it has missing values) after `steps`
# Lucas-Kanade steps. The field is averaged after each step: the warp of
# one cell's patch by its neighbours' motion feeds back, and an unsmoothed
# field grows a checkerboard from one step to the next (and keeps the
# scatter of the whole-cell search it started from). The average weighs
# only cells whose warped place is in the frame, and none whose search the
# frame's edge cut short (`cut`): those could not look outwards, and their
# vectors, taken among the lags left, would spread inwards by a patch of
# the coarsest level at every step (measured: shifts of 25 cells went wrong
# over a fifth of a 600 x 600 grid). Cells with nothing to weigh take the
# plain average.
levelSteps <- function(first, fine, dx, dy, half, steps, cols, missing, cut = NULL,
                       brightness = FALSE, fitted = FALSE) {
  system <- lucasKanadeSystem(first, half, brightness = brightness)
  area <- (2 * half + 1)^2
  inner <- if (is.null(cut)) 1 else !cut
  for (i in seq_len(steps)) {
    warped <- matrix(warpCells(fine, cols, dx, dy, TRUE, missing), nrow(first))
    s <- lucasKanadeStep(system, first, warped, half, gaps = missing || anyNA(first),
                         residual = fitted)
    w <- inner * !is.na(warped)
    if (fitted) w <- w * fitWeights(s$residual)
    total <- patchSums(w, half)
    ux <- dx + s$dx
    uy <- dy + s$dy
    plain <- total == 0
    dx <- patchSums(w * ux, half) / total
    dy <- patchSums(w * uy, half) / total
    if (any(plain)) {
      dx[plain] <- (patchSums(ux, half) / area)[plain]
      dy[plain] <- (patchSums(uy, half) / area)[plain]
    }
  }
  list(dx = dx, dy = dy, offset = offsetPatches(system, first, warped, half))
}

# One step below the coarsest level, where the field so far is the level
# above's (cx, cy, under the columns `cols`; doubled and upsampled): the step's patch sums, its solution and
# the field's smoothing are taken at every second cell from the first along
# each axis, the level above's cells, and the field upsampled from them. The
# sums are over the level's own cells, so the step sees its detail, at a
# third of the work of a step at every cell; the smoothing is
# smoothField()'s over those cells. `cols` are the columns of `first` in
# the whole level, starting at an odd one; `window` the window of the
# upsampled later frame to warp from, by default the one the field needs.
thinStep <- function(first, later, cx, cy, half, cols, missing, brightness = FALSE,
                     window = NULL, offset = NULL, finest = TRUE, box = narrowBox(half)) {
  nx <- nrow(first)
  ny <- ncol(first)
  # The field on the frame's cells as moves on the upsampled grid (the
  # same bits as twice the upsampled field, which is twice cx), and at
  # every second cell, where it is cx doubled.
  wx <- pyramidUp(4 * cx, nx, ny)
  wy <- pyramidUp(4 * cy, nx, ny)
  odd <- function(m) 2 * m[seq_len((nx + 1L) %/% 2L), seq_len((ny + 1L) %/% 2L), drop = FALSE]
  if (is.null(window)) window <- fineWindow(later, cols, range(wy) / 2)
  warped <- warpCells(window$fine, cols, wx, wy, TRUE, missing, ncol(later), window$from,
                      doubled = TRUE)
  rm(window, wx, wy)
  dim(warped) <- dim(first)
  sums <- function(m) oddPatchSums(m, half)
  system <- lucasKanadeSystem(first, half, sums, brightness = brightness, offset = offset)
  s <- lucasKanadeStep(system, first, warped, half, sums, residual = TRUE,
                       gaps = missing || anyNA(first))
  rm(system, warped)
  smooth <- smoothField(odd(cx) + s$dx, odd(cy) + s$dy, s$residual,
                        if (finest) box else thinBox(half), 3L * thinBox(half), centre = finest)
  list(dx = pyramidUp(smooth$dx, nx, ny), dy = pyramidUp(smooth$dy, nx, ny))
}

thinBox <- function(half) (half + 1L) %/% 2L

# thinStep() over the whole level from the level above's field (cx, cy),
# taken in bands of columns with the halo its cells look across (the
# gradient a cell, the step's patch, the smoothing's wider box at twice the
# spacing and the upsampling), each band's field upsampled from the level
# above's and its warp read from its own window of the upsampled later
# frame: only the frames and the fields of the level above and the result
# are held whole, and the same values come with a fraction of the memory.
# thinStep() takes the level above's field under the band's columns. With
# `final` (the frames' own level: its raw frames and the score),
# each band goes on to finalBand(), over a halo wider by its patch, and
# the result is finalMotion()'s; where the score is taken on the frames the
# step saw (sqdiff), the final warp reads the step's window, which covers
# both warps: a step moves a cell by at most a cell, and the averages and
# snapping after it keep within half a cell more of the moves before.
stepInBands <- function(first, later, cx, cy, half, brightness = FALSE, final = NULL,
                        offset = NULL, finest = !is.null(final)) {
  missing <- anyNA(later)
  halo <- half + 6L * thinBox(half) + 2L + if (is.null(final)) 0L else half
  # The narrow box of the finest level's averages: frames standardised
  # over each patch leave their steps more scatter, which the box of lower
  # levels takes out (measured: a shift under an offset of half a frame,
  # 0.049 cells with the narrow box against 0.019).
  box <- if (isTRUE(final$standardised)) thinBox(half) else narrowBox(half)
  halo <- halo + halo %% 2L
  if (!is.null(final)) {
    bound <- exactBound(final$first, half)
    # The final warp reads the step's window where the step saw the frames
    # as they are.
    shared <- final$score == "sqdiff" && !isTRUE(final$standardised)
    rawMissing <- anyNA(final$later)
  }
  inHaloBands(nrow(first), ncol(first), halo, function(span) {
    # The level above's columns under span (which starts at an odd column)
    # and the one after, that its last column may take half of.
    above <- ((span[1] + 1L) %/% 2L):min(ncol(cx), span[length(span)] %/% 2L + 1L)
    bx <- cx[, above, drop = FALSE]
    by <- cy[, above, drop = FALSE]
    a <- first[, span, drop = FALSE]
    # The cells whose offset the step fits, those of the level above under
    # the band's odd cells.
    bo <- if (!is.null(offset)) {
      offset[seq_len((nrow(a) + 1L) %/% 2L), above[seq_len((length(span) + 1L) %/% 2L)],
             drop = FALSE] + 0
    }
    if (is.null(final)) return(thinStep(a, later, bx, by, half, span, missing, brightness,
                                        offset = bo, finest = finest, box = box))
    # The moves of the warp lie within those of the level above (averages
    # of them, doubled).
    window <- if (shared) fineWindow(later, span, 2 * range(by) + c(-2, 2))
    moved <- thinStep(a, later, bx, by, half, span, missing, brightness, window, bo, finest, box)
    rm(a, bx, by)
    finalBand(final$first[, span, drop = FALSE], final$later, moved$dx, moved$dy, half,
              final$score, span, bound, rawMissing, window)
  }, by = 2L)
}

# The field with every patch that matches exactly at the nearest whole-cell
# lag, up to rounding (a score of at most 1e-20 of its sum of squares),
# moved by that lag: the steps would leave it a few thousandths of a cell
# off. A patch can match so closely only where its centre cell does, so
# where none does nothing more is computed. `first` and the field may be
# the columns `cols` of the frames; `bound` is then the whole first frame's
# bound on a centre cell's squared difference, which a band cannot see.
snapToWhole <- function(first, later, dx, dy, half, cols = seq_len(ncol(later)),
                        bound = NULL) {
  wholeX <- round(dx)
  wholeY <- round(dy)
  d2 <- (shiftFrame(later, wholeX, wholeY, cols) - first)^2
  if (is.null(bound)) bound <- exactBound(first, half)
  if (!any(d2 <= bound, na.rm = TRUE)) return(list(dx = dx, dy = dy))
  exact <- patchSums(d2, half) <= 1e-20 * patchSums(first^2, half)
  exact <- !is.na(exact) & exact
  dx[exact] <- wholeX[exact]
  dy[exact] <- wholeY[exact]
  list(dx = dx, dy = dy)
}

# Cells between the neighbours the median test compares refined motion
# with: a patch.
validationApart <- function(half) 2L * half + 1L

# The motion of every cell of `first` into `later`: the whole-cell search
# alone, or over a pyramid and refined to sub-cell precision; with
# `consistency`, checked against the motion back.
estimateMotion <- function(first, later, lags, near, half, score, refine, levels, validate,
                           brightness = FALSE, consistency = "none", candidates = FALSE) {
  motionOf <- function(a, b) {
    if (refine) pyramidMotion(a, b, lags, near, half, score, levels, brightness, candidates) else
      matchFrames(a, b, lags, half, score)
  }
  found <- motionOf(first, later)
  # Checked against the motion back from the later frame (see
  # consistentMotion()).
  if (consistency != "none") {
    found <- consistentMotion(found, motionOf(later, first), first, consistency)
  }
  if (validate != "none") {
    # Whole-cell motion is uncertain by half a cell either way: neighbours
    # one cell apart are not outliers. Refined motion is averaged over each
    # patch, so that neighbours closer than a patch share most of their
    # estimate and never contradict it: they are taken a patch apart.
    checked <- medianTest(matrix(found$dx, nrow(first)), matrix(found$dy, nrow(first)),
                          noise = if (refine) 0.1 else 0.5,
                          apart = if (refine) validationApart(half) else 1L)
    out <- checked$rejected
    found$dx[out] <- if (validate == "replace") checked$dx[out] else NA_real_
    found$dy[out] <- if (validate == "replace") checked$dy[out] else NA_real_
    found$score[out & is.na(found$dx)] <- NA_real_
    found$rejected <- as.vector(!is.na(out) & out)
  }
  found
}
