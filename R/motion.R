#' Motion between frames: velocity fields from a stack of frames
#'
#' For each pair of frames `t` and `t + step`, matches each cell's patch of
#' `patch` x `patch` cells in frame `t` against the patches of frame
#' `t + step` displaced by every whole-cell lag within `radius` (a disc,
#' the zero lag included); the best lag is the cell's motion (block
#' matching). The search is the compiled squared-difference search.
#'
#' Every cell is searched. Lags that leave the grid are missing and never
#' chosen; patch cells beyond the grid's edge take the value of the nearest
#' edge cell, so that border cells have whole patches. A patch with a missing
#' value rules out the lags it touches (or the cell, if it is the cell's own
#' patch), and a patch without variation (all zero rain, say) has no motion:
#' it is `NA`, not a random pick among tied lags. Other exact ties are drawn
#' with R's generator, cell by cell in stored order, pair by pair. With
#' `tileSize`, one draw from R's stream seeds a stream for each tile (its
#' pairs are matched in order from it), and that is the only draw the call
#' takes from R's stream, whatever the plan.
#'
#' With `refine = TRUE` (the default), motion reaches beyond `radius` and
#' below a cell. The frames are halved `levels - 1` times (an image
#' pyramid: each level blurred by a binomial filter, then every second cell
#' taken), the whole-cell search above runs on the coarsest level (over
#' every second cell of each patch along each axis when there is more than
#' one level: that level is blurred, and its search only starts the steps
#' below), and each
#' finer level starts from the motion of the one above, doubled, so motion
#' reaches `radius * 2^(levels - 1)` cells. At each level the later frame is
#' warped by the current field (upsampled twice by cubic convolution, then
#' read bilinearly), and Lucas-Kanade steps (least squares over each patch,
#' on the first frame's gradients) move every cell by what the warp leaves:
#' two at the coarsest level, one at each finer level, where further steps
#' add more of the frames' noise than they remove.
#' After each step the field is averaged over each patch (without that,
#' each cell's warp feeds on its neighbours' and the field grows a
#' checkerboard). Below the coarsest level the step is solved at every
#' second cell along each axis (over patches of the level's own cells),
#' averaged over a box of half the patch (rounded up) of those cells and
#' upsampled bilinearly: the same detail at a third of the work. Motion is
#' thus smooth over about a patch: features smaller than that move with
#' their surroundings. A patch that matches
#' exactly at a whole-cell lag, up to rounding (a score of at most `1e-20`
#' times the patch's sum of squares), keeps that lag. The `score` is that of
#' each cell's patch against the warped later frame. A patch without
#' variation, or with a missing value in the first frame, has no motion. The
#' steps use only the cells of a patch inside the grid whose warped place is
#' inside it too; the score and the search take the nearest edge cell's
#' value beyond the edge.
#'
#' With `refine = FALSE`, motion is the whole-cell search alone (plain block
#' matching, exact as described above), at one level: it compares rigid
#' patches, which the warp between levels would bend. Where 5 % or more of
#' the cells with motion, over all pairs, move within half a cell (of the
#' coarsest level) of the search's reach, the motion probably reaches
#' further than the search, and a warning says so.
#'
#' With `validate`, each vector is checked against its eight neighbours by
#' the normalised median test (Westerweel and Scarano, 2005): rejected where
#' its distance from their median, over the median distance of the
#' neighbours from it plus 0.1 cells (0.5 for whole-cell motion, uncertain
#' by half a cell), exceeds 2 along either axis (with at least three
#' neighbours to judge by). `"remove"` makes rejected vectors
#' `NA`, `"replace"` puts the neighbours' median in their place.
#'
#' Frames are read and matched a pair at a time, so memory does not grow with
#' the number of frames beyond the results kept (five layers of doubles per
#' pair, 40 bytes a cell, or one set for `summary = "mean"`). Matching a pair
#' takes a few hundred MB on large grids: for a pair of 1000 x 1000 frames
#' with the defaults, about 200 MB of R memory at the peak beyond the frames,
#' and 1 to 1.5 s. With `tileSize`, each worker holds one tile's share of that.
#'
#' @param frames A terra `SpatRaster` whose layers are frames in time order
#'   (with their [terra::time()] stamps when set), a stars object whose third
#'   dimension is time, or an array `[x, y, frame]` (x east, y north).
#' @param radius Largest displacement searched, in cells per `step` frames: a
#'   number of at least 1.
#' @param patch Side of the square patch matched, in cells: an odd whole
#'   number. The default, 11, was chosen by measurement: smaller patches
#'   follow noise in the frames, larger ones blur real motion.
#' @param step Frames between the two frames of a pair.
#' @param score `"sqdiff"` (sum of squared differences of the patches) or
#'   `"correlation"` (their Pearson correlation; each patch is standardised,
#'   so that brightness and contrast changes between frames do not matter).
#' @param refine Refine to sub-cell precision (see Details)?
#' @param levels Levels of the image pyramid: a whole number from 1 (the
#'   frames as they are) to 6. By default (with refinement) as many as keep
#'   the coarsest level at least 2 patches across and its reach within a
#'   quarter of the grid, at most 3; without refinement 1.
#' @param validate `"none"`, or the normalised median test with rejected
#'   vectors removed (`"remove"`, `NA`) or replaced by their neighbours'
#'   median (`"replace"`); see Details.
#' @param spacing Cells between the result's vectors along each axis, a
#'   whole number: 1 (the default) gives every cell's motion; `k` gives every
#'   `k`-th cell's from the `(k + 1) %/% 2`-th (the centre of the first `k`
#'   cells, or the cell before it for an even `k`), on a grid of cells `k`
#'   times as large centred on them, with the same layers; at most the
#'   grid's shorter side. Motion is matched
#'   at every cell all the same (the pyramid and the steps need them), so
#'   this saves memory and output, not time.
#' @param tileSize Cells per tile along x and y: the pairs are then matched
#'   tile by tile on the future plan you choose, as [lagSearch()] does (see
#'   its section on tiles), each tile read with all its frames and the halo
#'   its lags and patches need. By default the whole grid, unless the frames
#'   are a file-backed raster too large to hold comfortably in memory, as for
#'   [lagSearch()].
#' @param filename Write the result to this GeoTIFF file, as [lagSearch()]
#'   does: row band by row band, put in place only once whole. Its layers
#'   are those of the `SpatRaster` result (`u_1`, ..., `score_n`, or one of
#'   each for the mean), also for stars frames, whose result is then a stars
#'   proxy of the file with the layers along its band dimension.
#' @param overwrite Replace `filename` if it exists?
#' @param datatype The type of `filename`'s values, as for [lagSearch()].
#' @param summary `"none"` for every pair, or `"mean"` for the mean `u` and
#'   `v` over the pairs (with the speed and bearing of that mean, and the mean
#'   score).
#' @return Layers `u` and `v` (east and north velocity in map units per
#'   second when the frames carry dates or times, per year or per month
#'   when a `SpatRaster`'s time step is years, months or year-months
#'   ([terra::time()]), per frame otherwise; cells for arrays), `speed`
#'   (metres along the ground per that unit of time with a known CRS;
#'   otherwise map units, or cells), `bearing` (direction of
#'   motion, degrees clockwise from north, `NA` without motion) and `score`
#'   (the best score: squared differences, or the correlation). For a
#'   `SpatRaster`, one layer per variable and pair, named `u_1`, `v_1`, ...
#'   with the time of each pair's first frame; for a stars object, five
#'   attributes over x, y and `pair`; for an array, an array `[x, y, layer,
#'   pair]`. With `summary = "mean"`, one of each layer. With `spacing`, on
#'   the thinned grid.
#' @examples
#' # A smooth field moving 2 cells east and 1 south per frame.
#' field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
#' frames <- array(0, c(40, 30, 3))
#' for (t in 1:3) frames[, , t] <- outer(1:40 - 2 * t, 1:30 + t, field)
#' motion <- lagMotion(frames, radius = 3, refine = FALSE)
#' table(motion[, , "u", 1], motion[, , "v", 1])
#' average <- lagMotion(frames, summary = "mean")
#' plotLagField(average, asp = 1)
#' @export
lagMotion <- function(frames, radius = 3, patch = 11, step = 1,
                      score = c("sqdiff", "correlation"), refine = TRUE,
                      summary = c("none", "mean"), tileSize = NULL, filename = NULL,
                      overwrite = FALSE, datatype = "FLT4S", levels = NULL,
                      validate = c("none", "replace", "remove"), spacing = 1) {
  grid <- gridOf(frames, "frames")
  if (length(grid$extents) != 2L) {
    argError("`frames` must have two grid axes and a frame axis, not ", length(grid$extents),
             " grid axes")
  }
  score <- matchChoice(score, c("sqdiff", "correlation"), "score")
  summary <- matchChoice(summary, c("none", "mean"), "summary")
  validate <- matchChoice(validate, c("none", "replace", "remove"), "validate")
  nf <- grid$nt
  if (nf < 2L) argError("`frames` must hold at least two frames, not ", nf)
  # A radius below 1 searches the zero lag alone: every cell would "move" by
  # the refinement's artefacts only.
  if (!is.numeric(radius) || length(radius) != 1L || !is.finite(radius) || radius < 1) {
    argError("`radius` must be a number of at least 1 (cells; the search needs at least ",
             "the four nearest neighbours), not ", describe(radius))
  }
  if (!isWhole(patch) || patch < 1 || patch %% 2 != 1) {
    argError("`patch` must be an odd whole number of at least 1, not ", describe(patch))
  }
  if (!isWhole(step) || step < 1 || step >= nf) {
    argError("`step` must be a whole number from 1 to ", nf - 1L,
             " (frames hold ", nf, "), not ", describe(step))
  }
  if (!is.logical(refine) || length(refine) != 1L || is.na(refine)) {
    argError("`refine` must be TRUE or FALSE, not ", describe(refine))
  }
  # At most the shorter axis: the first vector along each axis then lies on
  # the grid, in the middle of its first `spacing` cells.
  if (!isWhole(spacing) || spacing < 1 || spacing > min(grid$extents)) {
    argError("`spacing` must be a whole number from 1 to ", min(grid$extents), " (cells between ",
             "the vectors of the result along each axis, at most the grid's shorter side), not ",
             describe(spacing))
  }
  half <- as.integer(patch %/% 2L)
  if (is.null(levels)) {
    levels <- if (refine) defaultLevels(grid$extents, radius, half) else 1L
  } else if (!isWhole(levels) || levels < 1 || levels > 6) {
    argError("`levels` must be a whole number from 1 to 6 (levels of the image pyramid), not ",
             describe(levels))
  } else if (levels > 1 && !refine) {
    # Whole-cell matching compares rigid patches; the warp that carries the
    # coarser levels' motion down bends them, and cells whose patches it
    # tears pick wrong lags.
    argError("`levels` above 1 needs `refine = TRUE`; for whole-cell motion reaching further, ",
             "raise `radius`")
  }
  levels <- as.integer(levels)
  seconds <- timeScale(grid)$values
  if (!is.null(seconds)) {
    if (anyNA(seconds)) {
      argError("the time stamps of `frames` must be increasing, but layer",
               plural(which(is.na(seconds))), " ha", if (sum(is.na(seconds)) == 1L) "s" else "ve",
               " none; set them all (terra::time()) or remove them")
    }
    if (any(diff(seconds) <= 0)) {
      at <- which(diff(seconds) <= 0)
      argError("the time stamps of `frames` must be increasing, but layer",
               plural(at + 1L), " ", if (length(at) == 1L) "does" else "do",
               " not come after the one before; order the frames by time, for example ",
               "x[[order(terra::time(x))]] for a SpatRaster")
    }
  }
  output <- checkOutput(filename, overwrite, grid, datatype)
  # The result's grid: every cell's, or every `spacing`-th along each axis.
  thin <- if (spacing > 1) thinnedGrid(grid, as.integer(spacing))
  outGrid <- if (is.null(thin)) grid else thin$grid
  lags <- storedLags(lagTable("disc", radius = radius, zero = TRUE), grid)
  tiles <- planTiles(grid$extents, checkTileSize(tileSize, grid))
  pairs <- seq_len(nf - step)
  gaps <- if (is.null(seconds)) rep(1, length(pairs)) else seconds[pairs + step] - seconds[pairs]
  geometry <- grid[c("extents", "res", "crs", "metresPerUnit", "x", "y", "northDown", "eastward")]
  mean <- summary == "mean"
  settings <- list(lags = lags, half = half, score = score, refine = refine, levels = levels,
                   validate = validate)
  # Per pair: cells at the edge of the search, and cells with motion.
  edges <- matrix(0, length(pairs), 2L)
  if (nrow(tiles) > 1L) {
    halo <- motionHalo(lagRadius(lags), half, levels, refine, validate != "none")
    side <- c(tiles$c1[1] - tiles$c0[1], tiles$r1[1] - tiles$r0[1]) + 1 + 2 * halo
    context <- list(extents = grid$extents, halo = halo, clip = TRUE, settings = settings,
                    step = step, pairs = pairs, gaps = gaps, mean = mean, geometry = geometry,
                    windowBytes = 8 * nf * prod(side),
                    reader = if (!is.null(grid$source)) readerFor(grid$source))
    names <- motionLayerNames(length(pairs), mean)
    sink <- if (is.null(output)) memorySink(outGrid) else fileSink(output, outGrid, names)
    on.exit(sink$abandon())
    counted <- function(tiles, parts) {
      for (part in parts) edges <<- edges + attr(part, "edges")
      if (!is.null(thin)) {
        thinned <- thinTiles(tiles, parts, thin)
        if (!length(thinned$parts)) return(invisible())
        tiles <- thinned$tiles
        parts <- thinned$parts
      }
      sink$collect(tiles, parts)
    }
    mapTiles(tiles, context, motionTile, counted,
             readInMain = if (is.null(grid$source)) grid$readWindow)
    warnAtEdge(edges, lagRadius(lags), levels)
    if (!is.null(output)) return(motionFile(outGrid, sink$finish(), pairs, mean, grid))
    flat <- sink$finish()
    results <- if (mean) list(flat) else lapply(pairs, function(k) {
      stats::setNames(flat[paste0(motionVariables, "_", k)], motionVariables)
    })
  } else {
    # Every pair's layers, or for the mean only running sums, so that memory
    # does not grow with the number of pairs.
    results <- vector("list", if (mean) 1L else length(pairs))
    later <- NULL
    for (k in pairs) {
      first <- if (!is.null(later) && step == 1L) later else grid$readLayer(k)
      later <- grid$readLayer(k + step)
      found <- do.call(estimateMotion, c(list(first, later), settings))
      edges[k, ] <- edgeCounts(found, seq_len(grid$extents[1]), seq_len(grid$extents[2]),
                               grid$extents, settings)
      layers <- pairVelocity(geometry, found, gaps[k])
      rm(found)
      if (mean) {
        results[[1]] <- addToSums(results[[1]], layers)
      } else {
        results[[k]] <- if (is.null(thin)) layers else lapply(layers, `[`, thin$keep)
      }
    }
    if (mean) {
      results[[1]] <- meanVelocity(geometry, results[[1]])
      if (!is.null(thin)) results[[1]] <- lapply(results[[1]], `[`, thin$keep)
    }
    warnAtEdge(edges, lagRadius(lags), levels)
    if (!is.null(output)) {
      flat <- if (mean) results[[1]] else
        unlist(lapply(motionVariables, function(v) {
          stats::setNames(lapply(results, `[[`, v), paste0(v, "_", pairs))
        }), recursive = FALSE)
      return(motionFile(outGrid, storeLayers(output, outGrid, flat), pairs, mean, grid))
    }
  }
  out <- buildMotion(outGrid, results, if (is.null(grid$time)) NULL else grid$time[pairs],
                     perPair = !mean)
  setLayerUnits(out, motionUnits(grid, timeUnit(grid)))
}

# A band of tiles and their parts cut to the thinned grid's cells (see
# thinnedGrid()), as tiles of that grid; tiles without any are left out.
thinTiles <- function(tiles, parts, thin) {
  out <- list(tiles = tiles[0, c("c0", "c1", "r0", "r1")], parts = list())
  for (k in seq_len(nrow(tiles))) {
    t <- tiles[k, ]
    cols <- which(thin$ix >= t$c0 & thin$ix <= t$c1)
    rows <- which(thin$iy >= t$r0 & thin$iy <= t$r1)
    if (!length(cols) || !length(rows)) next
    at <- rep(thin$ix[cols] - t$c0 + 1L, length(rows)) +
      (t$c1 - t$c0 + 1L) * rep(thin$iy[rows] - t$r0, each = length(cols))
    out$tiles[nrow(out$tiles) + 1L, ] <- c(range(cols), range(rows))
    out$parts[[length(out$parts) + 1L]] <- lapply(parts[[k]], `[`, at)
  }
  out
}

motionVariables <- c("u", "v", "speed", "bearing", "score")

# The layers of a motion result, as a file holds them: per variable, one
# layer per pair (u_1, u_2, ..., v_1, ...), or one of each for the mean.
motionLayerNames <- function(n, mean) {
  if (mean) motionVariables else paste0(rep(motionVariables, each = n), "_", seq_len(n))
}

# A finished motion file as the frames' kind, with the pairs' times (terra)
# and the layers' units.
# `outGrid` is the grid the file was written on, `grid` the frames'.
motionFile <- function(outGrid, out, pairs, mean, grid) {
  if (!mean && !is.null(grid$time) && !is.null(outGrid$stampPairs)) {
    out <- outGrid$stampPairs(out, grid$time[pairs], length(motionVariables))
  }
  setLayerUnits(out, motionUnits(grid, timeUnit(grid)))
}

# Matches every pair of a tile's window (clipped to the grid, with the halo
# that lags, patches and refinement need, so that its cells match as in the
# whole grid: patches repeat edge cells only at the grid's own edges) and
# returns the motion layers over the tile's own cells.
motionTile <- function(tile, window, context) {
  box <- tileBox(tile, context$extents, context$halo)
  w <- box[["c1"]] - box[["c0"]] + 1L
  h <- box[["r1"]] - box[["r0"]] + 1L
  nc <- tile$c1 - tile$c0 + 1L
  own <- rep(tile$c0:tile$c1 - box[["c0"]] + 1L, tile$r1 - tile$r0 + 1L) +
    w * rep(tile$r0:tile$r1 - box[["r0"]], each = nc)
  # The pyramid takes every second cell from the grid's first: a window
  # that starts elsewhere takes the cells the whole grid takes, so its
  # levels hold the same values. Its cells before that start are dropped.
  align <- 2L^(context$settings$levels - 1L)
  skip <- c((box[["c0"]] - 1L) %% align, (box[["r0"]] - 1L) %% align)
  keepX <- (skip[1] + 1L):w
  keepY <- (skip[2] + 1L):h
  inner <- rep(keepX, length(keepY)) + w * rep(keepY - 1L, each = length(keepX))
  own <- match(own, inner)
  geometry <- tileGeometry(context$geometry, tile)
  frame <- function(k) matrix(window[, , k], w, h)[keepX, keepY, drop = FALSE]
  sums <- NULL
  edges <- matrix(0, length(context$pairs), 2L)
  out <- vector("list", length(context$pairs))
  for (i in seq_along(context$pairs)) {
    k <- context$pairs[i]
    m <- do.call(estimateMotion, c(list(frame(k), frame(k + context$step)), context$settings))
    m <- lapply(m, `[`, own)
    edges[i, ] <- edgeCounts(m, tile$c0:tile$c1, tile$r0:tile$r1, context$extents,
                             context$settings)
    layers <- pairVelocity(geometry, m, context$gaps[i])
    if (context$mean) sums <- addToSums(sums, layers) else out[[i]] <- layers
  }
  result <- if (context$mean) meanVelocity(geometry, sums) else {
    flat <- unlist(lapply(motionVariables, function(v) lapply(out, `[[`, v)), recursive = FALSE)
    stats::setNames(flat, motionLayerNames(length(out), FALSE))
  }
  # The share of cells at the edge of the search, counted where each tile
  # owns them, for the warning the main process gives.
  structure(result, edges = edges)
}

# Of the cells with motion (cols x rows of a grid of `extents`) far enough
# from the grid's edge that every lag and patch of the search lies inside
# it: those that moved within half a cell (of the coarsest level) of the
# search's reach, where motion longer than the search reaches piles up
# (with refinement, those whose coarsest search ended there: the steps
# after it may take them anywhere), and all of them. Near the grid's edge a
# cell whose match lies outside takes whatever lag fits, often an outer
# one, which says nothing of the reach.
edgeCounts <- function(found, cols, rows, extents, settings) {
  scale <- 2^(settings$levels - 1L)
  margin <- ceiling(lagRadius(settings$lags)) * scale + settings$half
  inside <- function(i, n) i > margin & i <= n - margin
  # The cells away from the grid's edge, as a block of the cells given.
  block <- function(v) {
    dim(v) <- c(length(cols), length(rows))
    v[inside(cols, extents[1]), inside(rows, extents[2]), drop = FALSE]
  }
  moving <- block(!is.na(found$dx))
  far <- if (!is.null(found$atEdge)) found$atEdge else
    sqrt(found$dx^2 + found$dy^2) > (lagRadius(settings$lags) - 0.5) * scale
  c(sum(block(far) & moving), sum(moving))
}

# Warns where, over all pairs, 5 % or more of the cells with motion (away
# from the grid's edge) ended at the edge of the search.
warnAtEdge <- function(edges, radius, levels) {
  share <- if (sum(edges[, 2]) > 0) sum(edges[, 1]) / sum(edges[, 2]) else 0
  if (share >= 0.05) {
    warning(sprintf(paste0(
      "%.0f %% of the cells with motion reached the edge of the search (%s cells at %d ",
      "level%s): the motion may reach further; raise `levels` (each level doubles the ",
      "reach) or `radius`"), 100 * share, format(radius * 2^(levels - 1)),
      levels, if (levels == 1L) "" else "s"), call. = FALSE)
  }
}

# Cells around a tile on which its cells' motion depends, as a bound: each
# level's steps look a patch for the warp's step and a patch for the
# smoothing, at the level's scale, the coarsest search a patch and the
# radius, the pyramid two cells a level for the blur, and the warp as far
# as the motion reaches; then rounded up to the pyramid's alignment, with
# one alignment more for the cells a window drops to start aligned.
motionHalo <- function(radius, half, levels, refine, validate) {
  scale <- 2^(seq_len(levels) - 1L)
  reach <- ceiling(radius) * 2^(levels - 1L)
  steps <- if (!refine) half + 2 else vapply(seq_len(levels), function(l) {
    stepsAt(l, levels) * (2 * half + 4)
  }, numeric(1))
  halo <- sum(scale * (steps + 6)) + (half + ceiling(radius) + 3) * 2^(levels - 1L) + reach +
    half + 4 + if (validate) 2 else 0
  align <- 2^(levels - 1L)
  as.integer(ceiling(halo / align) * align + align)
}

# One pair's layers from its motion in stored-axis cells (east and north
# positive once the stored axes' directions are undone) over `gap` units of
# time.
pairVelocity <- function(geometry, found, gap) {
  dy <- if (geometry$northDown) -found$dy else found$dy
  dx <- if (geometry$eastward) found$dx else -found$dx
  velocityLayers(geometry, dx, dy, gap, found$score)
}

# " 3", or "s 3, 5 and 9" (the first 10): layer numbers for a message.
plural <- function(at) {
  shown <- at[seq_len(min(length(at), 10L))]
  text <- if (length(shown) == 1L) shown else
    paste(paste(shown[-length(shown)], collapse = ", "), "and", shown[length(shown)])
  paste0(if (length(at) > 1L) "s", " ", text, if (length(at) > 10L) " (and more)")
}

isWhole <- function(x) {
  is.numeric(x) && length(x) == 1L && is.finite(x) && x == round(x)
}

# Matches every cell of `first` against `later` ([x, y] matrices in stored
# order) at every whole-cell lag. Returns, per cell in stored order, the
# motion in stored-axis cells and the best score. With `stride = 2` the
# patch is every second cell of it along each axis.
matchFrames <- function(first, later, lags, half, score, scored = TRUE, flat = NULL,
                        stride = 1L) {
  nx <- nrow(first)
  ny <- ncol(first)
  reach <- as.integer(ceiling(lagRadius(lags)))
  # Bands of rows keep the patch array of a band near 4 MB.
  width <- nx + 2L * reach
  P <- length(patchOffsets(half, stride))^2
  bandRows <- max(1L, min(ny, floor(4 * 2^20 / (8 * width * P))))
  out <- list(dx = numeric(0), dy = numeric(0), score = numeric(0))
  parts <- lapply(seq(1L, ny, by = bandRows), function(r0) {
    rows <- r0:min(ny, r0 + bandRows - 1L)
    matchBand(first, later, rows, lags, half, reach, score, scored, flat[, rows, drop = FALSE],
              stride)
  })
  for (name in names(out)) out[[name]] <- unlist(lapply(parts, `[[`, name), use.names = FALSE)
  out
}

# An array of `total` rows of patch series (missing where none is put),
# with those of each part's cells (cols, rows) of its frame f in its rows
# from part$at + 1 on: one row per cell (first axis fastest), one column
# per patch cell (every `stride`-th along each axis). Patch cells beyond the
# edge take the nearest edge value; cells outside the grid have no series
# (NA). The cells any patch takes, edge cells repeated, are cut once; each
# patch cell is then a block of them (cols and rows are runs of whole
# numbers).
seriesArray <- function(total, half, parts, stride = 1L) {
  offsets <- patchOffsets(half, stride)
  z <- matrix(NA_real_, total, length(offsets)^2)
  clamp <- function(i, n) pmin(pmax(i, 1L), n)
  for (part in parts) {
    f <- part$f
    cols <- part$cols
    rows <- part$rows
    padded <- f[clamp((cols[1] - half):(cols[length(cols)] + half), nrow(f)),
                clamp((rows[1] - half):(rows[length(rows)] + half), ncol(f)), drop = FALSE]
    where <- part$at + seq_len(length(cols) * length(rows))
    k <- 0L
    for (py in offsets) {
      for (px in offsets) {
        k <- k + 1L
        z[where, k] <- padded[seq_along(cols) + px, seq_along(rows) + py]
      }
    }
    outside <- outer(cols < 1L | cols > nrow(f), rows < 1L | rows > ncol(f), `|`)
    if (any(outside)) z[where[as.vector(outside)], ] <- NA_real_
  }
  z
}

# The patch's cells along an axis, from its first: every one, or every
# `stride`-th.
patchOffsets <- function(half, stride = 1L) seq.int(0L, 2L * half, by = stride)

# One band of rows. The compiled search needs every lag's neighbour inside
# its array, so the band's two frames are laid out along a single grid axis:
# the cells of frame `first` (rows of `width` cells, padded east and west),
# and after them those of `later` with `reach` more rows on either side. A
# lag (dx, dy) is then one offset, from a cell to the same place in the later
# frame moved by the lag; the leading and trailing margins that keep every
# offset inside the array are padding, so the array holds about three bands.
# A second lag column, which widens the lag radius without moving any
# neighbour, makes the searched box exactly the cells of `first`: no other
# cell is searched, so none draws a tie-break.
matchBand <- function(first, later, rows, lags, half, reach, score, scored = TRUE,
                      flat = NULL, stride = 1L) {
  nx <- nrow(first)
  nb <- length(rows)
  width <- nx + 2L * reach
  cols <- (1L - reach):(nx + reach)
  gap <- width * (nb + reach)
  offsets <- gap + roundSteps(lags[, 1]) + width * roundSteps(lags[, 2])
  r <- gap + reach + width * reach + 1L
  total <- 2L * r + width * nb
  widen <- c(sqrt((r - 0.5)^2 - offsets[1]^2), rep(0, length(offsets) - 1L))
  aheadRows <- (rows[1] - reach):(rows[nb] + reach)
  part <- function(at, f, rows) list(at = at, f = f, cols = cols, rows = rows)
  if (score == "correlation") {
    centre <- standardiseSeries(seriesArray(width * nb, half, list(part(0L, first, rows)), stride))
    ahead <- standardiseSeries(seriesArray(width * length(aheadRows), half,
                                           list(part(0L, later, aheadRows)), stride))
    z <- matrix(NA_real_, total, ncol(centre))
    z[r + seq_len(nrow(centre)), ] <- centre
    z[r + gap - width * reach + seq_len(nrow(ahead)), ] <- ahead
  } else {
    # The series go straight into the searched array.
    z <- seriesArray(total, half, list(part(r, first, rows),
                                       part(r + gap - width * reach, later, aheadRows)), stride)
    centre <- r + seq_len(width * nb)
    # A patch without variation has no motion: no series, so no draw.
    if (is.null(flat)) {
      series <- z[centre, , drop = FALSE]
      flat <- rowSums((series - rowMeans(series))^2) == 0
    } else {
      # The band's flat cells, given by the caller, among its padded columns.
      inGrid <- matrix(FALSE, width, nb)
      inGrid[reach + seq_len(nx), ] <- flat
      flat <- as.vector(inGrid)
    }
    flat <- !is.na(flat) & flat
    if (any(flat)) z[centre[flat], ] <- NA_real_
  }
  index <- sqDiffIndex(z, cbind(offsets, widen))
  cells <- r + rep(reach + seq_len(nx), times = nb) + rep(width * (seq_len(nb) - 1L), each = nx)
  best <- index[cells]
  chosen <- offsets[best]
  dx <- roundSteps(lags[best, 1])
  dy <- roundSteps(lags[best, 2])
  if (!scored) return(list(dx = dx, dy = dy))
  s0 <- sqDiffAt(z, cells, chosen)[, 1]
  list(dx = dx, dy = dy, score = if (score == "correlation") 1 - s0 / 2 else s0)
}

# Sums of squared differences between the series of `cells` and those of
# cells + offset + shifts[k], one column per shift, over the columns of z,
# added in ascending column order as the compiled search adds them.
sqDiffAt <- function(z, cells, offset, shifts = 0L) {
  N <- nrow(z)
  s <- matrix(0, length(cells), length(shifts))
  for (t in seq_len(ncol(z))) {
    at <- cells + N * (t - 1L)
    centre <- z[at]
    ahead <- at + offset
    for (k in seq_along(shifts)) s[, k] <- s[, k] + (centre - z[ahead + shifts[k]])^2
  }
  s
}

# u, v, speed, bearing and score of one pair, over the grid's cells.
velocityLayers <- function(grid, dx, dy, gap, score) {
  u <- dx * grid$res[1] / gap
  v <- dy * grid$res[2] / gap
  ground <- groundVelocity(grid, u, v)
  list(u = u, v = v, speed = ground$speed, bearing = ground$bearing, score = score)
}

# Speed along the ground (metres per time unit where the CRS is known) and
# bearing of the motion (u, v) in map units per time unit.
groundVelocity <- function(grid, u, v) {
  east <- u
  north <- v
  if (grid$crs == "lonlat") {
    lat <- rep(grid$y, each = length(grid$x)) * pi / 180
    east <- u * pi / 180 * 6371008.8 * cos(lat)
    north <- v * pi / 180 * 6371008.8
  } else if (grid$crs == "projected" && is.finite(grid$metresPerUnit) && grid$metresPerUnit > 0) {
    east <- u * grid$metresPerUnit
    north <- v * grid$metresPerUnit
  }
  # atan2() gives (-180, 180]: the negative ones are taken round once, as
  # %% 360 would (a tiny one that rounds to 360 is 0), without its
  # division at every cell.
  bearing <- atan2(east, north) * 180 / pi
  turn <- which(bearing < 0)
  bearing[turn] <- bearing[turn] + 360
  bearing[turn[bearing[turn] == 360]] <- 0
  bearing[which(u == 0 & v == 0)] <- NA_real_
  list(speed = sqrt(east^2 + north^2), bearing = bearing)
}

addToSums <- function(sums, layers) {
  if (is.null(sums)) {
    sums <- list(n = 0, u = 0, v = 0, score = 0)
  }
  ok <- !is.na(layers$u)
  sums$n <- sums$n + ok
  for (name in c("u", "v", "score")) sums[[name]] <- sums[[name]] + ifelse(ok, layers[[name]], 0)
  sums
}

meanVelocity <- function(grid, sums) {
  average <- function(name) ifelse(sums$n > 0, sums[[name]] / sums$n, NA_real_)
  u <- average("u")
  v <- average("v")
  ground <- groundVelocity(grid, u, v)
  list(u = u, v = v, speed = ground$speed, bearing = ground$bearing, score = average("score"))
}

# One set of layers per pair (or the summary's one set when perPair is
# false), as an object of the frames' kind.
buildMotion <- function(grid, results, stamps, perPair) {
  if (!perPair) return(grid$build(results[[1]]))
  grid$buildPairs(results, stamps)
}
