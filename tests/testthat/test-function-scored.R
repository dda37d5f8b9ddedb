set.seed(10)
tiedZ <- array(sample(0:1, 7 * 6 * 2, TRUE), c(7, 6, 2))
queen <- lagTable("queen")

test_that("fun's returned values are taken as scores, coerced to double", {
  countOnes <- function(z0, zLagged) rowSums(zLagged == 1)
  asDouble <- withSeed(4, funRoutine(tiedZ, function(a, b) as.double(countOnes(a, b)), queen))
  cases <- list(
    integer = function(a, b) as.integer(countOnes(a, b)),
    logical = function(a, b) countOnes(a, b) > 0 & countOnes(a, b) < 0,
    complex = function(a, b) as.complex(countOnes(a, b)),
    raw = function(a, b) as.raw(countOnes(a, b))
  )
  for (name in names(cases)) {
    got <- withSeed(4, suppressWarnings(funRoutine(tiedZ, cases[[name]], queen)))
    want <- if (name == "logical") {
      withSeed(4, funRoutine(tiedZ, function(a, b) rep(0, 8), queen))
    } else {
      asDouble
    }
    expect_identical(got, want, info = name)
  }
  # Attributes of the returned vector play no part.
  named <- withSeed(4, funRoutine(tiedZ, function(a, b) {
    s <- countOnes(a, b)
    names(s) <- letters[1:8]
    dim(s) <- c(2, 4)
    s + 0
  }, queen))
  expect_identical(named, asDouble)
})

test_that("the position in what fun returns is stored, whatever its length", {
  one <- withSeed(6, funRoutine(tiedZ, function(a, b) 42, queen))
  expect_identical(one$value[3:5, 3:4], matrix(1L, 3, 2))
  expect_identical(sum(!is.na(one$value)), 6L)
  expect_identical(one$seed, withSeed(6, NULL)$seed)
  long <- funRoutine(tiedZ, function(a, b) c(rep(0, 8), 5, 1), queen, FALSE)
  expect_true(all(long[!is.na(long)] == 9L))
  nan <- funRoutine(tiedZ, function(a, b) c(NA, 3, NaN, 2, NA), queen, TRUE)
  expect_true(all(nan[!is.na(nan)] == 4L))
  allNA <- funRoutine(tiedZ, function(a, b) c(NA, NaN), queen)
  expect_true(all(is.na(allNA)))
})

test_that("a return that cannot be scores stops the search", {
  cases <- list(
    list(function(a, b) "1", "Not compatible with requested type: [type=character; target=double]."),
    list(function(a, b) list(1), "Not compatible with requested type: [type=list; target=double]."),
    list(function(a, b) NULL, "Not compatible with requested type: [type=NULL; target=double]."),
    list(function(a, b) numeric(0),
         "fun returned no scores: it must return at least one number per cell")
  )
  for (case in cases) {
    err <- tryCatch(funRoutine(tiedZ, case[[1]], queen), error = function(e) e)
    expect_identical(conditionMessage(err), case[[2]])
  }
  expect_identical(funRoutine(tiedZ, function(a, b) 1, queen)[3, 3], 1L)
})

test_that("fun is called once per interior cell, from the global environment", {
  calls <- 0
  where <- NULL
  fun <- function(z0, zLagged) {
    calls <<- calls + 1
    where <<- parent.frame()
    expect_identical(dim(zLagged), c(8L, 2L))
    expect_null(dim(z0))
    1
  }
  funRoutine(tiedZ, fun, queen)
  expect_identical(calls, 6)
  expect_identical(where, globalenv())
  calls <- 0
  empty <- funRoutine(array(0, c(3, 9, 2)), fun, queen)
  expect_identical(calls, 0)
  expect_true(all(is.na(empty)))
  expect_identical(funRoutine(tiedZ, sum, queen)[3, 3], 1L)
})

test_that("a zLagged kept without copying shows the last cell visited", {
  z <- array(as.double(seq_len(5 * 5 * 2)), c(5, 5, 2))
  kept <- NULL
  funRoutine(z, function(z0, zLagged) {
    kept <<- zLagged
    1
  }, queen)
  # The upper corner of the box is cell (3, 3) of the 5 x 5 grid.
  last <- t(sapply(seq_len(8), function(i) z[3 + queen[i, 1], 3 + queen[i, 2], ]))
  expect_identical(kept, last)
})

test_that("an error in fun reaches the caller as the same condition", {
  for (k in c(1, 4)) {
    calls <- 0
    signalled <- NULL
    fun <- function(z0, zLagged) {
      calls <<- calls + 1
      if (calls == k) {
        signalled <<- structure(class = c("myError", "error", "condition"),
                                list(message = "bad cell", call = NULL))
        stop(signalled)
      }
      rep(0, 8)  # a tie at every cell: one draw each
    }
    set.seed(1)
    caught <- tryCatch(funRoutine(tiedZ, fun, queen), myError = function(e) e)
    expect_identical(caught, signalled)
    expect_identical(calls, k)
    # The draws made before the failure are in R's state.
    after <- .Random.seed
    set.seed(1)
    runif(k - 1)
    expect_identical(after, .Random.seed)
  }
  expect_error(funRoutine(tiedZ, function() 1, queen), "unused arguments")
  expect_identical(funRoutine(tiedZ, function(a, b) 1, queen)[3, 3], 1L)
})

test_that("warnings in fun are ordinary warnings", {
  warned <- 0
  res <- withCallingHandlers(
    funRoutine(tiedZ, function(a, b) {
      warning("careful")
      1
    }, queen),
    warning = function(w) {
      if (conditionMessage(w) == "careful") warned <<- warned + 1
      invokeRestart("muffleWarning")
    }
  )
  expect_identical(warned, 6)
  expect_identical(res[3:5, 3:4], matrix(1L, 3, 2))
})
