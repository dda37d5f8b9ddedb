# Hostile input, through the routines and through the R functions: every
# case gets a clear R error or a defined result, R's random state stays
# usable, and a following search works. The arguments the routines and the
# R functions refuse outright are in the tables of test-arguments.R and
# test-interface.R, which make the same checks after each.
set.seed(30)
good <- array(sample(0:2, 6 * 6 * 3, TRUE), c(6, 6, 3))
queen <- lagTable("queen")

withWarningsAsErrors <- function(expr) {
  old <- options(warn = 2)
  on.exit(options(old))
  expr
}

# Each case: the call, and either the error it must raise (a regular
# expression) or a check of its result.
hostileCases <- function() {
  isGrid <- function(ext) function(res) is.integer(res) && identical(dim(res), as.integer(ext))
  list(
    # z
    list(quote(sqDiffRoutine(array(0, c(0, 0, 0)), queen)), isGrid(c(0, 0))),
    list(quote(sqDiffRoutine(array(0, c(6, 6, 0)), queen)), isGrid(c(6, 6))),
    list(quote(sqDiffRoutine(array(c(NA, NaN, Inf, -Inf, 1), c(6, 6, 3)), queen)), isGrid(c(6, 6))),
    list(quote(sqDiffRoutine(array(TRUE, c(5, 5, 2)), queen)), isGrid(c(5, 5))),
    list(quote(sqDiffRoutine(array(1L, c(5, 5, 2)), queen)), isGrid(c(5, 5))),
    # lags
    list(quote(sqDiffRoutine(good, cbind(queen, 0.5))), isGrid(c(6, 6))),
    list(quote(sqDiffRoutine(good, rbind(c(2147483646, 0)))), function(res) all(is.na(res))),
    list(quote(sqDiffRoutine(good, rbind(c(-0, 1), c(0, -0.5)))), isGrid(c(6, 6))),
    list(quote(sqDiffRoutine(good, rbind(c(0.5, -0.5), c(-1.5, 1.5)))), isGrid(c(6, 6))),
    list(quote(argmaxLagIndexSqDiff(good, as.data.frame(queen))), isGrid(c(6, 6))),
    # minimize
    list(quote(sqDiffRoutine(good, queen, NA)), isGrid(c(6, 6))),
    list(quote(sqDiffRoutine(good, queen, 3)), isGrid(c(6, 6))),
    # fun: scoring functions that misbehave
    list(quote(funRoutine(good, function() 1, queen)), "unused arguments"),
    list(quote(funRoutine(good, function(a, b) NULL, queen)), "type=NULL; target=double"),
    list(quote(funRoutine(good, function(a, b) "x", queen)), "type=character; target=double"),
    list(quote(funRoutine(good, function(a, b) list(1), queen)), "type=list; target=double"),
    list(quote(funRoutine(good, function(a, b) numeric(0), queen)), "fun returned no scores"),
    list(quote(funRoutine(good, function(a, b) c(NA, 2, 1), queen)),
         function(res) all(res[!is.na(res)] == 3L) && sum(!is.na(res)) == 4),
    list(quote(funRoutine(good, function(a, b) c(2, 1), queen)), function(res) all(res[3:4, 3:4] == 2L)),
    list(quote(funRoutine(good, function(a, b) c(rep(1, 8), 0), queen)), function(res) all(res[3:4, 3:4] == 9L)),
    list(quote(funRoutine(good, local({ k <- 0; function(a, b) { k <<- k + 1; if (k == 3) stop("third"); 1 } }), queen)),
         "third"),
    list(quote(suppressWarnings(funRoutine(good, function(a, b) { warning("w"); 1 }, queen))), isGrid(c(6, 6))),
    list(quote(funRoutine(good, function(a, b) runif(8), queen)), isGrid(c(6, 6))),
    list(quote(funRoutine(good, function(a, b) { set.seed(1); rep(0, 8) }, queen)), isGrid(c(6, 6))),
    list(quote(funRoutine(good, function(a, b) c(sqDiffRoutine(good, queen)[3, 3], rep(5, 7)), queen)),
         isGrid(c(6, 6))),
    list(quote(funRoutine(good, function(a, b) { rm(".Random.seed", envir = globalenv()); rep(0, 8) }, queen)),
         isGrid(c(6, 6))),
    list(quote(funRoutine(good, function(a, b) {
      assign(".Random.seed", c(10403L, 1L, 2L), envir = globalenv())
      0
    }, queen)), "Random.seed"),
    list(quote(funRoutine(good, function(a, b) {
      assign(".Random.seed", c(10403L, 1L, 2L), envir = globalenv())
      c(0, 0)
    }, queen)), "Random.seed"),
    list(quote(withWarningsAsErrors(funRoutine(good, function(a, b) complex(real = 1:8, imaginary = 1), queen))),
         "imaginary parts discarded"),
    list(quote(argmaxLagIndex(good, function(a, b) stop("inside"), queen)), "inside")
  )
}

test_that("hostile input gets a clear error or a defined result", {
  cases <- hostileCases()
  for (case in cases) {
    label <- paste(deparse(case[[1]], width.cutoff = 200L), collapse = " ")
    outcome <- tryCatch(list(value = eval(case[[1]])), error = function(e) e)
    if (is.character(case[[2]])) {
      expect_s3_class(outcome, "error")
      expect_match(conditionMessage(outcome), case[[2]], info = label)
    } else {
      expect_false(inherits(outcome, "error"), info = label)
      expect_true(case[[2]](outcome$value), info = label)
    }
    searchStillWorks(good, queen)(label)
  }
})

test_that("repeated searches, failing or not, do not grow R's memory", {
  usedMB <- function() {
    g <- gc(full = TRUE)
    sum(g[, 2])
  }
  failing <- function(a, b) stop("no")
  run <- function() {
    for (k in 1:200) {
      sqDiffRoutine(good, queen)
      funRoutine(good, rSqDiff, queen)
      try(funRoutine(good, failing, queen), silent = TRUE)
      try(sqDiffRoutine(good, rbind(c(NA, 0))), silent = TRUE)
    }
  }
  run()
  before <- usedMB()
  run()
  run()
  expect_lt(usedMB() - before, 1)
})

# An object whose dim claims more values than it holds, as unserialize() can
# make it: a serialized 2 x 2 x 2 array with its dim patched to 40 x 40 x 40.
corruptArray <- function() {
  bytes <- serialize(array(0, c(2, 2, 2)), NULL, xdr = TRUE)
  dimBytes <- as.raw(c(0, 0, 0, 13, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2))
  for (at in seq_len(length(bytes) - length(dimBytes))) {
    if (identical(bytes[at + seq_along(dimBytes) - 1L], dimBytes)) break
  }
  bytes[at + c(11L, 15L, 19L)] <- as.raw(40)
  unserialize(bytes)
}

corruptLags <- function() {
  bytes <- serialize(matrix(1, 1, 2), NULL, xdr = TRUE)
  dimBytes <- as.raw(c(0, 0, 0, 13, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2))
  for (at in seq_len(length(bytes) - length(dimBytes))) {
    if (identical(bytes[at + seq_along(dimBytes) - 1L], dimBytes)) break
  }
  bytes[at + 11L] <- as.raw(200)
  unserialize(bytes)
}

test_that("an object whose length does not match its dim is refused before it is read", {
  z <- corruptArray()
  expect_identical(dim(z), c(40L, 40L, 40L))
  expect_identical(length(z), 8L)
  expect_error(sqDiffRoutine(z, queen), "z holds 8 values but its dim 40 x 40 x 40 needs 64000")
  expect_error(funRoutine(z, rSqDiff, queen), "z holds 8 values but its dim 40 x 40 x 40 needs 64000")
  expect_error(argmaxLagIndexSqDiff(z, queen), "`z` is corrupt: it holds 8 values but its dim 40 x 40 x 40 needs 64000",
               fixed = TRUE)
  lags <- corruptLags()
  expect_identical(dim(lags), c(200L, 2L))
  expect_error(sqDiffRoutine(good, lags), "lags holds 2 values but its dim 200 x 2 needs 400")
  expect_error(funRoutine(good, rSqDiff, lags), "lags holds 2 values but its dim 200 x 2 needs 400")
})

test_that("a long squared-difference search stops on an interrupt and leaves a usable state", {
  # setTimeLimit() is delivered where R looks for interrupts, as Ctrl-C is.
  # The search is repeated until the limit strikes, so it strikes however
  # fast the machine is; nearly all the time is spent inside the search, so
  # that is where it strikes.
  set.seed(3)
  big <- array(sample(0:1, 200 * 200 * 50, TRUE), c(200, 200, 50))
  wide <- lagTable("square", radius = 10)
  set.seed(11)
  before <- .Random.seed
  outcome <- tryCatch({
    setTimeLimit(elapsed = 0.2, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
    repeat sqDiffRoutine(big, wide)
  }, error = function(e) e)
  setTimeLimit(elapsed = Inf)
  expect_s3_class(outcome, "error")
  expect_match(conditionMessage(outcome), "time limit")
  # Cells tie everywhere, so the draws made before the stop were kept.
  expect_false(identical(.Random.seed, before))
  expect_true(is.integer(.Random.seed))
  expect_identical(withSeed(1, sqDiffRoutine(good, queen)), withSeed(1, referenceSearch(good, queen)))
})
