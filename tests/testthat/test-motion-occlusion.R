# The forward-backward check of lagMotion(consistency) and its fill.

test_that("the fill takes each cell's motion from its own side of an edge", {
  ns <- asNamespace("veltrim")
  # A first frame with an edge between x = 20 and 21 (a
  # texture on either side, 5 apart), the motion 0 to its west and (4, 1)
  # to its east, and a strip across the edge to fill; and a textureless
  # (constant) block inside a uniform motion.
  set.seed(3)
  first <- matrix(runif(40 * 30, 0, 0.2), 40, 30) + ifelse(seq_len(40) > 20, 5, 0)
  west <- seq_len(40) <= 20
  cases <- list(
    list(says = "an occluded strip across an edge", first = first,
         dx = matrix(ifelse(west, 0, 4), 40, 30), dy = matrix(ifelse(west, 0, 1), 40, 30),
         gone = outer(seq_len(40) %in% 15:27, rep(TRUE, 30), `&`)),
    list(says = "a textureless block", first = replace(first, cbind(rep(5:15, 11),
                                                                     rep(10:20, each = 11)), 0.1),
         dx = matrix(1.3, 40, 30), dy = matrix(-0.6, 40, 30),
         gone = outer(seq_len(40) %in% 5:15, seq_len(30) %in% 10:20, `&`)))
  for (case in cases) {
    filled <- ns$fillField(case$dx, case$dy, case$gone, case$first)
    # Known cells keep their motion; filled ones take that of their side.
    expect_identical(filled$dx[!case$gone], case$dx[!case$gone], info = case$says)
    expect_lt(max(abs(filled$dx - case$dx)), 0.05, label = case$says)
    expect_lt(max(abs(filled$dy - case$dy)), 0.05, label = case$says)
  }
  # Without the likeness weights the strip's cells would take a mix of
  # both sides: its middle cells are 5 or more from either side's motion.
  gone <- cases[[1]]$gone
  plain <- ns$fillField(cases[[1]]$dx, cases[[1]]$dy, gone, matrix(0, 40, 30))
  expect_gt(max(abs(plain$dx - cases[[1]]$dx)), 1)
  # Cells without motion stay so and give none.
  dx <- replace(cases[[1]]$dx, 1:40, NA)
  filled <- ns$fillField(dx, cases[[1]]$dy, gone, first)
  expect_true(all(is.na(filled$dx[1:40])))
  expect_false(anyNA(filled$dx[-(1:40)]))
})

test_that("the check finds cells whose motion leaves the grid, and the fill gives them their neighbours'", {
  frames <- smoothPair(c(3, 0), n = 64)
  none <- lagMotion(frames)
  removed <- lagMotion(frames, consistency = "remove")
  filled <- lagMotion(frames, consistency = "fill")
  x <- rep(seq_len(64), 64)
  # East cells land beyond the grid: the check turns them down.
  out <- x > 64 - 3
  expect_true(all(is.na(removed[, , "u", 1][out])))
  expect_identical(is.na(removed[, , "u", 1]), is.na(removed[, , "score", 1]))
  # Elsewhere, away from the edges, the fields agree and nothing changes.
  inner <- x > 8 & x < 56 & rep(seq_len(64), each = 64) > 8 & rep(seq_len(64), each = 64) < 56
  expect_identical(removed[, , "u", 1][inner], none[, , "u", 1][inner])
  expect_identical(filled[, , "v", 1][inner], none[, , "v", 1][inner])
  # The filled ones move as their neighbours, 3 cells east; the score is
  # the forward match's.
  expect_false(anyNA(filled[, , "u", 1]))
  expect_lt(max(abs(filled[, , "u", 1][out] - 3)), 0.1)
  expect_identical(filled[, , "score", 1], none[, , "score", 1])
})

test_that("the checked motion is the same tile by tile as on the whole grid, and the argument is checked", {
  skip_on_cran()
  # A strip 400 cells long, tiles 60 cells along it: the windows (the
  # halo is 112 to 139 cells) cover only part of it. A block of another
  # texture, 101 cells long, appears in the later frame across tiles'
  # edges, so that the check turns it down and the fill reaches out to 32
  # cells and more.
  frames <- smoothPair(c(2, -1), n = 400)[, 1:48, ]
  frames[100:200, , 2] <- smoothPair(c(0, 0), n = 101, seed = 7)[, 1:48, 1]
  # The block's cells have no match, and many end at the search's edge.
  quietly <- function(...) suppressWarnings(lagMotion(frames, patch = 7, radius = 3, levels = 1, ...))
  for (case in list(list(refine = FALSE, consistency = "fill"),
                    list(refine = FALSE, consistency = "remove"),
                    list(refine = TRUE, consistency = "fill"))) {
    label <- paste(case$refine, case$consistency)
    whole <- quietly(refine = case$refine, consistency = case$consistency)
    # The block's cells are turned down (and filled, or removed).
    changed <- whole[100:200, , "u", 1] != quietly(refine = case$refine)[100:200, , "u", 1]
    expect_gt(sum(changed | is.na(changed)), 1000, label = label)
    expect_identical(quietly(refine = case$refine, consistency = case$consistency,
                             tileSize = c(60, 48)), whole, label = label)
  }
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(quietly(refine = TRUE, consistency = "fill", tileSize = c(60, 48)), whole)
  expect_error(lagMotion(frames, consistency = "mend"), "`consistency`",
               class = "veltrim_error_argument")
})
