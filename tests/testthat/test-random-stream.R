# Tie-breaks, draws made by fun, and draws made by searches nested in fun
# form one stream: exactly what a loop in R over the same cells draws.
set.seed(21)
tiedZ <- array(sample(0:1, 6 * 6 * 2, TRUE), c(6, 6, 2))
queen <- lagTable("queen")

compareWithLoop <- function(fun, seed = 5, minimize = TRUE) {
  seen <- list()
  record <- function(z0, zLagged) {
    out <- fun(z0, zLagged)
    seen[[length(seen) + 1]] <<- out
    out
  }
  got <- withSeed(seed, funRoutine(tiedZ, record, queen, minimize))
  gotSeen <- seen
  seen <- list()
  want <- withSeed(seed, referenceSearch(tiedZ, queen, minimize, record))
  expect_identical(gotSeen, seen)
  expect_identical(got, want)
}

test_that("fun's draws continue the tie-break stream", {
  # Ties at every cell, then a draw inside fun before the next cell.
  compareWithLoop(function(z0, zLagged) {
    runif(1)
    rowSums(zLagged)
  })
  compareWithLoop(function(z0, zLagged) c(sample(3, 8, replace = TRUE)))
  compareWithLoop(function(z0, zLagged) rnorm(8) > 0, minimize = FALSE)
})

test_that("reseeding or resetting the generator inside fun takes effect", {
  compareWithLoop(function(z0, zLagged) {
    if (z0[1] == 1) set.seed(99)
    rep(0, 8)
  })
  compareWithLoop(function(z0, zLagged) {
    assign(".Random.seed", local({ set.seed(3); .Random.seed }), envir = globalenv())
    rep(0, 8)
  })
})

test_that("a search nested in fun shares the stream", {
  inner <- array(0, c(3, 3, 1))
  compareWithLoop(function(z0, zLagged) {
    nested <- sqDiffRoutine(inner, queen[1:2, ])
    extra <- runif(1)
    c(nested[2, 2], extra, rowSums(zLagged)[-1])
  })
  compareWithLoop(function(z0, zLagged) {
    nested <- funRoutine(inner, function(a, b) c(0, 0, runif(1) > 2), queen[1:3, ])
    c(rep(0, 7), nested[2, 2])
  })
})

test_that("a search ends with R's state holding every draw", {
  res <- withSeed(8, sqDiffRoutine(tiedZ, queen))
  set.seed(8)
  ref <- referenceSearch(tiedZ, queen)
  expect_identical(res, list(value = ref, seed = .Random.seed))
  # Nested: the outer search's fun sees the state after the inner search.
  after <- NULL
  fun <- function(z0, zLagged) {
    sqDiffRoutine(tiedZ, queen)
    after <<- .Random.seed
    1
  }
  withSeed(8, funRoutine(array(0, c(5, 5, 1)), fun, queen))
  expect_identical(after, res$seed)
})

test_that("a scoring function that restores .Random.seed leaves ties on the caller's stream", {
  # What seed helpers such as withr::with_seed() do: draw from a seed of
  # their own, then put the caller's .Random.seed object back.
  restoring <- function(z0, zLagged) {
    old <- get(".Random.seed", envir = globalenv())
    set.seed(42)
    runif(1)
    assign(".Random.seed", old, envir = globalenv())
    rep(0, 8)
  }
  compareWithLoop(restoring, seed = 5)
  compareWithLoop(restoring, seed = 6, minimize = FALSE)
  # Every cell ties, so the result follows the caller's seed.
  a <- withSeed(1, funRoutine(tiedZ, restoring, queen))
  b <- withSeed(2, funRoutine(tiedZ, restoring, queen))
  expect_false(identical(a$value, b$value))
  # The same helper wrapped around a nested search.
  inner <- array(0, c(3, 3, 1))
  compareWithLoop(function(z0, zLagged) {
    old <- get(".Random.seed", envir = globalenv())
    set.seed(7)
    nested <- sqDiffRoutine(inner, queen)
    assign(".Random.seed", old, envir = globalenv())
    c(rep(0, 7), nested[2, 2] > 0)
  })
})
