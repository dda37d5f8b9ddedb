# lagMotion(candidates): each coarser level's motion against its
# neighbours' a patch or two away.

test_that("candidates mend a block of lookalike motion and leave a matching field as it is", {
  ns <- asNamespace("veltrim")
  # A level's frames moved by a whole-cell shift, the field right but for
  # blocks of wrong motion a cell or two patches across; and the right
  # field alone.
  frames <- smoothPair(c(3, -2), n = 64)
  first <- frames[, , 1]
  later <- frames[, , 2]
  half <- 2L
  right <- list(dx = matrix(3, 64, 64), dy = matrix(-2, 64, 64))
  cases <- list(
    list(says = "a block 10 cells across", block = 25:34, move = c(-4, 3)),
    list(says = "a block a patch across", block = 30:34, move = c(7, 0)),
    list(says = "a block of motion half a cell off", block = 20:40, move = c(3.5, -2)))
  for (case in cases) {
    wrong <- right
    wrong$dx[case$block, case$block] <- case$move[1]
    wrong$dy[case$block, case$block] <- case$move[2]
    for (standardised in c(FALSE, TRUE)) {
      label <- paste(case$says, if (standardised) "standardised")
      mended <- ns$candidateMotion(first, later, wrong$dx, wrong$dy, half, standardised)
      # Inside the frame, away from where the warp leaves it.
      inner <- 6:58
      expect_identical(mended$dx[inner, inner], right$dx[inner, inner], label = label)
      expect_identical(mended$dy[inner, inner], right$dy[inner, inner], label = label)
    }
  }
  kept <- ns$candidateMotion(first, later, right$dx, right$dy, half)
  expect_identical(kept, right)
})

test_that("candidates are tiled as whole, need a pyramid, and draw nothing", {
  # With one level there is no coarser level: the same lags and stream.
  near <- smoothPair(c(2, -1), n = 48)
  set.seed(5)
  plain <- lagMotion(near, levels = 1, refine = FALSE)
  after <- .Random.seed
  set.seed(5)
  expect_identical(lagMotion(near, levels = 1, refine = FALSE, candidates = TRUE), plain)
  expect_identical(.Random.seed, after)
  expect_error(lagMotion(near, candidates = NA), class = "veltrim_error_argument",
               regexp = "candidates")
  # Over 2 levels, on noisy frames, where the candidates change nearly
  # every cell's motion, tiles of 100 on 400 (the halo is 118 cells, so that the
  # interior tiles' windows lie inside the grid) give the whole grid's.
  skip_on_cran()
  noisy <- smoothPair(c(3.3, -2.6), n = 400)
  set.seed(2)
  noisy <- noisy + rnorm(length(noisy), sd = 0.2)
  motion <- function(...) lagMotion(noisy, radius = 4, levels = 2, patch = 3, ...)
  whole <- expect_silent(motion(candidates = TRUE))
  expect_gt(mean(whole[, , "u", 1] != motion()[, , "u", 1]), 0.9)
  expect_identical(motion(candidates = TRUE, tileSize = 100), whole)
})
