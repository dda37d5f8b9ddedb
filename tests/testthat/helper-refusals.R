# Tables of refused calls, one table per function.
#
# refusal() makes one case: the call (quoted), the class its error must have
# first (NA: any error will do) and its message, pinned as the whole message
# (`exact`), as a part of it (`contains`) or as a regular expression
# (`matches`).
refusal <- function(call, class = NA_character_, exact = NULL, contains = NULL, matches = NULL) {
  stopifnot(is.call(call), length(c(exact, contains, matches)) == 1L)
  list(call = call, class = class, exact = exact, contains = contains, matches = matches)
}

# Evaluates each case's call in `env`: it must fail as the case says and
# leave R's random state as it was. `afterwards(label)`, if given, then runs
# further checks.
expectRefusals <- function(cases, afterwards = NULL, env = parent.frame()) {
  for (case in cases) {
    label <- paste(deparse(case$call, width.cutoff = 200L), collapse = " ")
    before <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    err <- tryCatch({
      eval(case$call, env)
      NULL
    }, error = function(e) e)
    expect_true(inherits(err, "error"), info = label)
    if (!inherits(err, "error")) next
    if (!is.na(case$class)) expect_identical(class(err)[1], case$class, info = label)
    message <- conditionMessage(err)
    if (!is.null(case$exact)) expect_identical(message, case$exact, info = label)
    if (!is.null(case$contains)) expect_match(message, case$contains, fixed = TRUE, info = label)
    if (!is.null(case$matches)) expect_match(message, case$matches, info = label)
    expect_identical(get0(".Random.seed", envir = globalenv(), inherits = FALSE), before,
                     info = label)
    if (!is.null(afterwards)) afterwards(label)
  }
}

# The check after a failure: R's generator is usable and a following search
# of `z` gives the reference result, draws included.
searchStillWorks <- function(z, lags) {
  function(label = NULL) {
    u <- runif(1)
    expect_true(u >= 0 && u < 1, info = label)
    expect_true(is.integer(get(".Random.seed", envir = globalenv())), info = label)
    expect_identical(withSeed(1, sqDiffRoutine(z, lags)), withSeed(1, referenceSearch(z, lags)),
                     info = label)
  }
}
