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
#' edge cell, so that border cells have whole patches. Missing values (`NA`,
#' `NaN`, or an infinite value, which counts as missing) are left out of the
#' score: it is taken over the cells present in both patches, the sum of
#' squared differences scaled to the whole patch (times its cells over those
#' present in both), the correlation over those pairs; a lag with none is
#' ruled out. A missing cell has no motion (a land mask is no data), nor has
#' a cell with less than half of its own patch present. Ties among the lags
#' of a cell whose search meets a missing value go to the shortest lag (then
#' the first of the disc), without a draw. A patch without variation among
#' its present cells (all zero rain, say) has no motion:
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
#' reaches `radius * 2^(levels - 1)` cells. The coarsest search looks out
#' to `radius` cells and out to the wider reach that the defaults give
#' (below); a cell takes the further lag where its nearer one lies at the
#' edge of `radius`, or where the further one matches far better (its
#' squared differences under 0.6 times the nearer one's), and otherwise
#' keeps the nearer lag rather than take a lookalike further off (measured:
#' random textures moving 35 cells on 256 x 256, and 70 or (50, 50) on 512
#' x 512, within 0.01 cells wherever their match lies inside the grid). Its
#' vectors whose search the frame's edge cut short,
#' where it could not look outwards, weigh nothing in the averages of the
#' coarsest level's steps (below): their neighbours' motion carries over
#' to them. At each level the later frame is
#' warped by the current field (upsampled twice by cubic convolution, then
#' read bilinearly), and Lucas-Kanade steps (least squares over each patch,
#' on the first frame's gradients) move every cell by what the warp leaves:
#' two at the coarsest level, one at each finer level, where further steps
#' add more of the frames' noise than they remove. With `brightness =
#' TRUE`, the levels are matched as with `score = "correlation"`: the
#' coarsest search by the correlation, the steps on frames standardised
#' over each patch, each step's fit also taking an offset and a gain of the
#' patch's values, so that a change of brightness or contrast between the
#' frames does not move cells (measured: gains from 0.5 to 2 with offsets
#' leave under 0.01 cells of error; the `score` layer is still the squared
#' differences of the frames as they are).
#' After each step the field is averaged over each patch (without that,
#' each cell's warp feeds on its neighbours' and the field grows a
#' checkerboard). Below the coarsest level the step is solved at every
#' second cell along each axis (over patches of the level's own cells),
#' averaged over a box of half the patch (rounded up) of those cells, each
#' weighted by how well one motion fits its patch (by `1 / (r + 0.01)^2`,
#' `r` the share of the patch's variation the step leaves unexplained), and
#' upsampled bilinearly: the same detail at a third of the work. At the
#' finest level the box is a quarter of the patch (half of it with
#' `brightness` or the correlation, whose standardised frames leave more
#' scatter), and each average is moved back from its weights' centre to
#' the cell along the field's slope (the smaller of the slopes either side,
#' none where they differ in sign): the weights follow the texture, and
#' where motion turns or spreads an average off centre is the motion
#' elsewhere (measured on stars' Landsat image warped by a vortex of 5 cells
#' and a divergent field of 4: 0.061 and 0.055 cells of error, against
#' 0.124 and 0.110 before, and TV-L1's 0.079 and 0.072). Where two
#' motions meet, the patches across the meeting fit neither and weigh
#' little, so that vectors keep to their side; with three levels or more
#' the coarsest level's averages are weighted so too (with two, the
#' weights cost the hurricaneRain nowcast 5 %). Measured: beside a still
#' half of a 192 x 192 grid, a half moving 22 cells leaves the still cells
#' more than 16 rows from the front within a cell of still, and the moving
#' cells more than 29 rows from it within a cell of their motion.
#' Elsewhere motion is smooth over about a patch: features smaller than
#' that move with their surroundings. A patch that matches
#' exactly at a whole-cell lag, up to rounding (a score of at most `1e-20`
#' times the patch's sum of squares), keeps that lag. The `score` is that of
#' each cell's patch against the warped later frame, over the cells present
#' in both, as in the search; a cell that is missing, has less than half of
#' its own patch present or no variation among its present cells, or none of
#' its patch present in the warped later frame too, has no motion. The
#' steps use only the cells of a patch inside the grid whose warped place is
#' inside it too, and present in both frames; the score and the search take
#' the nearest edge cell's value beyond the edge.
#'
#' With `refine = FALSE`, motion is the whole-cell search alone (plain block
#' matching, exact as described above), at one level: it compares rigid
#' patches, which the warp between levels would bend.
#'
#' What the defaults decide: with refinement and `levels = NULL`, the
#' pyramid has as many levels as keep its coarsest level at least two
#' patches across, where its search has texture to match away from the
#' edges (at most 6; a grid too small for that gets two levels where the
#' second is a patch across, since the steps of one level alone do not
#' converge), and the coarsest search's reach is widened where needed so
#' that motion reaches at least an eighth of the grid's shorter side (5
#' levels and 96 cells on a 600 x 600 grid, 2 levels and 6 cells on a 40 x
#' 40 grid). Choose `levels` (the reach is then `radius * 2^(levels - 1)`)
#' for motion known to be slower, which is faster to match, or raise
#' `radius` for motion faster than an eighth of the grid.
#'
#' Warnings say where the result is probably wrong: where 5 % or more of
#' the cells with motion (away from the grid's edge), over all pairs, end
#' within half a cell (of the coarsest level) of the search's reach and do
#' not match at their refined motion (squared differences of a hundredth
#' of the patch's variation or more, or a correlation of at most 0.99), the
#' motion probably reaches further and those vectors are too short; with
#' `validate`, where the median test rejects 10 % or more of the vectors,
#' the field is mostly noise; without `brightness` and with `score =
#' "sqdiff"`, where half of the cells with motion or more have patches (at
#' the coarsest level) offset between the frames by more than an eighth of
#' their standard deviation, the offset making up most of their
#' differences, outside the regions that the steps follow (below), the
#' steps take part of that change of brightness for motion, and
#' `brightness = TRUE` follows it.
#'
#' An offset between the frames (a sensor's, or a change of light) offsets
#' nearly every patch, and where 90 % of the patches within three patches
#' of a cell are offset so, the steps below the coarsest level also fit
#' that cell's patch offset; rain that grows and decays offsets only some
#' patches (on hurricaneRain, 2 %, and none in such a region), and its
#' nowcast is unchanged. Measured on frames of standard deviation 40: a
#' sub-cell shift is off by 0.03 cells with an offset of 2, 0.014 with 5,
#' 0.001 with 10 to 20 (0.15 to 0.75 before the steps fitted it), 0.02
#' with a gain of 1.1 and an offset of 10, 0.14 with 1.3 and 10; a gain
#' about the mean alone is not fitted (1.1: 0.04 cells, 1.2: 0.12), for
#' which `brightness = TRUE` leaves under 0.01.
#'
#' With `validate`, each vector is checked against its eight neighbours by
#' the normalised median test (Westerweel and Scarano, 2005): rejected where
#' its distance from their median, over the median distance of the
#' neighbours from it plus 0.1 cells (0.5 for whole-cell motion, uncertain
#' by half a cell), exceeds 2 along either axis (with at least three
#' neighbours to judge by). Refined motion is averaged over each patch, so
#' that neighbours closer than a patch share most of their estimate: with
#' refinement the neighbours are a patch apart along each axis, where a
#' patch of vectors gone astray stands out. `"remove"` makes rejected vectors
#' `NA`, `"replace"` puts the neighbours' median in their place.
#'
#' With `consistency`, each pair is also matched the other way, from the
#' later frame to the first, and a cell whose motion and the motion back
#' from where it lands (at the nearest cell) differ by more than a cell, or
#' whose motion leaves the grid, cannot be trusted: a surface seen in one
#' frame only (an occlusion), or one without the texture to hold on to.
#' `"remove"` makes those vectors and their score `NA`; `"fill"` gives them
#' the motion of their neighbours on their own side of the first frame's
#' edges, in passes over the eight neighbours 1, 2, 4, ..., 32 cells away,
#' each weighted by `exp(-d^2 / (2 s^2))` (`d` the difference of the first
#' frame's values, `s` half its mean difference between neighbouring cells
#' over the 17 x 17 box around the cell), then two passes over the filled
#' cells' own neighbours; a cell further than that from any trusted one
#' keeps its vector, and a filled cell its score (the forward match's).
#' The median test of `validate` comes after; ties of a search back are
#' drawn after the forward search's. Measured (mean end-point
#' error in cells): on stereo pairs with measured disparity, motorcycle
#' (741 x 500, scikit-image) 4.98 without, 4.85 filled, and 24 % removed
#' leaving 2.91 on the others; Aloe (1282 x 1110, OpenCV) 26.8, 27.0
#' filled, 74 % removed leaving 5.1. Smooth motion, shifts and rotations
#' keep their errors, but filling costs the hurricaneRain nowcast 7 % and
#' a motion edge a quarter more error, and a pair takes about twice the
#' time (1.1 s for 1000 x 1000 against 0.6 s) and 265 MB of memory at the
#' peak (against 145), hence
#' `"none"` by default: `"remove"` is a map of the vectors to trust.
#'
#' With `candidates = TRUE`, each level's field above the frames' own is
#' compared, cell by cell, with the motions of the cells one and two patches
#' away along each axis (by the patch's squared differences against the later
#' frame warped by each) and the best kept, mending the coarse search's
#' lookalikes. Measured (mean end-point error in cells): motorcycle 4.98
#' without, 3.31 with (DIS 2.59), Aloe 26.8 and 10.5 (DIS 11.6), the
#' hurricaneRain nowcast 0.316 and 0.312; the other targets met stay met;
#' but a 1000 x 1000 pair takes 1.0 s against 0.66 s (152 MB at the peak
#' against 145), hence `FALSE` by default.
#'
#' Frames are read and matched a pair at a time, so memory does not grow with
#' the number of frames beyond the results kept (five layers of doubles per
#' pair, 40 bytes a cell, or one set for `summary = "mean"`). Matching a pair
#' takes a few hundred MB on large grids: for a pair of 1000 x 1000 frames
#' with the defaults, about 145 MB of R memory at the peak beyond the frames,
#' and 0.65 to 0.75 s. With `tileSize`, each worker holds one tile's share of that.
#'
#' @param frames A terra `SpatRaster` whose layers are frames in time order
#'   (with their [terra::time()] stamps when set), a stars object whose third
#'   dimension is time, or an array `[x, y, frame]` (x east, y north).
#' @param radius Largest displacement searched, in cells per `step` frames: a
#'   number of at least 1 and at most the longer side of the grid searched
#'   (the pyramid's coarsest level). With refinement, in cells of the pyramid's
#'   coarsest level, and by default widened where needed to reach an eighth
#'   of the grid (see Details).
#' @param patch Side of the square patch matched, in cells: an odd whole
#'   number from 3 (one cell has no variation to match) to the grid's longer
#'   side. The default, 11, was chosen by measurement: smaller patches
#'   follow noise in the frames, larger ones blur real motion.
#' @param step Frames between the two frames of a pair.
#' @param score `"sqdiff"` (sum of squared differences of the patches) or
#'   `"correlation"` (their Pearson correlation; each patch is standardised,
#'   so that brightness and contrast changes between frames do not matter).
#' @param brightness Fit an offset and a gain of each patch in the
#'   refinement's steps, so that a change of a sensor's gain or offset
#'   between frames moves nothing with `score = "sqdiff"` too? Off by
#'   default: where the values themselves change with what moves (rain
#'   growing and decaying), the fit takes part of the motion for a change of
#'   brightness (measured: the hurricaneRain nowcast's error rises by 24 %,
#'   while a gain of 1.1 with an offset of 0.05 standard deviations leaves
#'   0.001 cells of error with it, 0.05 without, and gains from 0.5 to 2
#'   under 0.01 with it). `score = "correlation"` matches standardised
#'   patches too.
#' @param refine Refine to sub-cell precision (see Details)?
#' @param levels Levels of the image pyramid: a whole number from 1 (the
#'   frames as they are) to 6. By default (with refinement) as many as keep
#'   the coarsest level at least 2 patches across, at most 6, with a reach
#'   of at least an eighth of the grid (see Details); without refinement 1.
#' @param validate `"none"`, or the normalised median test with rejected
#'   vectors removed (`"remove"`, `NA`) or replaced by their neighbours'
#'   median (`"replace"`); see Details.
#' @param consistency `"none"`, or a forward-backward check of each pair's
#'   motion, its inconsistent vectors filled from their neighbours
#'   (`"fill"`) or removed (`"remove"`, `NA`); see Details.
#' @param candidates Compare each coarser level's motion with that of its
#'   neighbours a patch or two away, and keep the best (with refinement
#'   over 2 or more levels)? See Details.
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
#'   its lags and patches need. That halo grows with the pyramid: on the
#'   defaults about 4,100 cells on a 3000 x 3000 grid (6 levels), against
#'   400 with `levels = 3, radius = 3`; choose `levels` and `radius` for
#'   tiles that hold little beyond their own cells. By default the whole grid, unless the frames
#'   are a file-backed raster too large to hold comfortably in memory, as for
#'   [lagSearch()]; default tiles are then at least five halos across, where
#'   memory allows, so that their own cells are at least half of each window
#'   (a warning says where it does not), and the grid is matched whole where
#'   such a window would cover it anyway.
#' @param filename Write the result to this GeoTIFF file, as [lagSearch()]
#'   does: row band by row band, put in place only once whole. Its layers
#'   are those of the `SpatRaster` result (`u_1`, ..., `score_n`, or one of
#'   each for the mean), also for stars frames, whose result is then a stars
#'   proxy of the file with the layers along its band dimension. In a
#'   NetCDF file (`.nc`) each variable has an axis of pairs, `time` with
#'   the time of each pair's first frame where the frames have stamps (in
#'   the calendar and units of a model's NetCDF frames), `pair` otherwise.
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
                      validate = c("none", "replace", "remove"), spacing = 1,
                      brightness = FALSE, consistency = c("none", "fill", "remove"),
                      candidates = FALSE) {
  grid <- gridOf(frames, "frames")
  score <- matchChoice(score, c("sqdiff", "correlation"), "score")
  summary <- matchChoice(summary, c("none", "mean"), "summary")
  validate <- matchChoice(validate, c("none", "replace", "remove"), "validate")
  consistency <- matchChoice(consistency, c("none", "fill", "remove"), "consistency")
  checked <- checkMotionArgs(grid, radius, patch, step, refine, brightness, spacing, levels)
  checkFlag(candidates, "candidates")
  nf <- grid$nt
  half <- checked$half
  near <- checked$near
  radius <- checked$radius
  levels <- checked$levels
  seconds <- checked$seconds
  output <- outputTarget(filename, overwrite, grid, datatype)
  # The result's grid: every cell's, or every `spacing`-th along each axis.
  thin <- if (spacing > 1) thinnedGrid(grid, as.integer(spacing))
  outGrid <- if (is.null(thin)) grid else thin$grid
  lags <- storedLags(lagTable("disc", radius = radius, zero = TRUE), grid)
  pairs <- seq_len(nf - step)
  mean <- summary == "mean"
  halo <- motionHalo(lagRadius(lags), half, levels, refine, validate != "none",
                     consistency != "none", candidates)
  held <- if (is.null(output)) {
    8 * prod(as.double(outGrid$extents)) * length(motionVariables) * if (mean) 1L else length(pairs)
  } else 0
  tiles <- planTiles(grid$extents, resolveTileSize(tileSize, grid, halo = halo, held = held,
                                                   haloWork = TRUE))
  if (is.null(tileSize)) warnHaloTiles(tiles, grid$extents, halo, levels)
  gaps <- if (is.null(seconds)) rep(1, length(pairs)) else seconds[pairs + step] - seconds[pairs]
  geometry <- grid[c("extents", "res", "crs", "metresPerUnit", "x", "y", "northDown", "eastward")]
  output <- describeOutput(output, motionUnits(grid, timeUnit(grid)), layerLongNames$motion,
                           if (!mean) cfTimes(grid, pairs))
  checkResultFits(outGrid, length(motionVariables) * if (mean) 1L else length(pairs), output)
  settings <- list(lags = lags, near = near, half = half, score = score, refine = refine,
                   levels = levels, brightness = brightness,
                   validate = validate, consistency = consistency, candidates = candidates)
  # Per pair: cells at the edge of the search, cells with motion, and
  # vectors the median test rejected.
  edges <- matrix(0, length(pairs), 4L)
  # Each frame's least and greatest value, for the warning on frames
  # without motion to find.
  ranges <- unreadRanges(nf)
  if (nrow(tiles) > 1L) {
    side <- c(tiles$c1[1] - tiles$c0[1], tiles$r1[1] - tiles$r0[1]) + 1 + 2 * halo
    context <- list(extents = grid$extents, halo = halo, clip = TRUE, settings = settings,
                    step = step, pairs = pairs, gaps = gaps, mean = mean, geometry = geometry,
                    windowBytes = 8 * nf * prod(side),
                    reader = if (!is.null(grid$source)) readerFor(grid$source))
    names <- motionLayerNames(length(pairs), mean)
    sink <- if (is.null(output)) memorySink(outGrid) else fileSink(output, outGrid, names)
    on.exit(sink$abandon())
    counted <- function(tiles, parts) {
      for (part in parts) {
        edges <<- edges + attr(part, "edges")
        ranges <<- joinRanges(ranges, attr(part, "ranges"))
      }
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
    warnFlatFrames(ranges, step)
    warnMotion(edges, lagRadius(lags), levels, validate)
    if (!is.null(output)) return(motionFile(outGrid, sink$finish(), pairs, mean, grid))
    flat <- sink$finish()
    results <- motionLayersOfPairs(flat, pairs, mean)
  } else {
    # Every pair's layers, or for the mean only running sums, so that memory
    # does not grow with the number of pairs.
    results <- vector("list", if (mean) 1L else length(pairs))
    later <- NULL
    # The whole grid is the one tile: running out of memory says so, as a
    # tile of a tiled run does.
    whole <- list(windowBytes = 8 * nf * prod(as.double(grid$extents)))
    readFrame <- function(k) {
      f <- infiniteAsMissing(grid$readLayer(k))
      ranges[k, ] <<- frameRange(f)
      f
    }
    withTileMemory(tiles[1, ], whole, for (k in pairs) {
      first <- if (!is.null(later) && step == 1L) later else readFrame(k)
      later <- readFrame(k + step)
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
    })
    # The frames are not needed to build the result.
    first <- later <- layers <- NULL
    if (mean) {
      results[[1]] <- meanVelocity(geometry, results[[1]])
      if (!is.null(thin)) results[[1]] <- lapply(results[[1]], `[`, thin$keep)
    }
    warnFlatFrames(ranges, step)
    warnMotion(edges, lagRadius(lags), levels, validate)
    if (!is.null(output)) {
      flat <- flatMotionLayers(results, pairs, mean)
      return(motionFile(outGrid, storeLayers(output, outGrid, flat), pairs, mean, grid))
    }
  }
  out <- buildingResult(outGrid, length(motionVariables) * length(results),
                        buildMotion(outGrid, results, if (is.null(grid$time)) NULL else grid$time[pairs],
                                    perPair = !mean))
  setLayerUnits(out, motionUnits(grid, timeUnit(grid)))
}
