# The scores lagSearch() takes: the built-in ones, or the
# caller's function with its further arguments, and misspelt arguments that
# reach `...`.

# The built-in scores, or the caller's function with the arguments to pass.
# `known`: the searching function's own arguments, suggested for misspelt
# ones that reach `...` when there is no function to pass them to.
scoreOptions <- function(score, minimize, extra, known = character()) {
  if (is.function(score)) {
    checkScoringFunction(score)
    if (is.null(minimize)) {
      argError("`minimize` must be given with a scoring function: TRUE if the smallest ",
               "score wins, FALSE if the largest")
    }
    scoreOf <- if (length(extra)) function(z0, zLagged) do.call(score, c(list(z0, zLagged), extra))
               else score
    # One score per lag, checked at every cell: a function that returns
    # fewer (sum() for rowSums(), say) would otherwise pick a lag index that
    # means nothing, everywhere.
    fun <- function(z0, zLagged) {
      s <- scoreOf(z0, zLagged)
      if (!(is.numeric(s) || is.logical(s)) || is.object(s)) {
        argError("`score` must return a numeric vector of scores, but it returned ", describe(s))
      }
      if (length(s) != nrow(zLagged)) {
        argError("`score` must return one score per lag (", nrow(zLagged), "), but it returned ",
                 length(s), " score", if (length(s) != 1L) "s",
                 "; for scores by row of zLagged, use functions such as rowSums() or apply()")
      }
      s
    }
    return(list(kind = "function", fun = fun, minimize = checkFlag(minimize, "minimize")))
  }
  if (!is.character(score) || length(score) != 1L || !(score %in% c("sqdiff", "correlation"))) {
    argError("`score` must be \"sqdiff\", \"correlation\" or a function, not ", describe(score))
  }
  builtIn <- score == "sqdiff"
  if (!is.null(minimize) && !identical(minimize, builtIn)) {
    argError("`minimize` cannot be changed for score = \"", score, "\": the ",
             if (builtIn) "smallest" else "largest", " wins")
  }
  if (length(extra)) {
    argError(unknownArguments(extra, known), ": arguments in `...` are passed to a scoring ",
             "function, but score = \"", score, "\"")
  }
  list(kind = score, minimize = TRUE)
}

# "lagSearch() has no argument `tilesize` (did you mean `tileSize`?)": what
# reached `...`, by name with the nearest known names, or by value.
unknownArguments <- function(extra, known) {
  given <- names(extra)
  if (is.null(given)) given <- rep("", length(extra))
  named <- nzchar(given)
  either <- function(x) {
    if (length(x) == 1L) return(x)
    paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
  }
  parts <- character()
  if (any(named)) {
    each <- vapply(given[named], function(g) {
      near <- nearestNames(g, known)
      paste0("`", g, "`",
             if (length(near)) paste0(" (did you mean ", either(paste0("`", near, "`")), "?)"))
    }, "")
    parts <- paste0("no argument", if (sum(named) > 1L) "s", " ", either(each))
  }
  if (any(!named)) {
    values <- vapply(extra[!named], describe, "")
    parts <- c(parts, paste0("no further unnamed argument", if (sum(!named) > 1L) "s",
                             " (", paste(values, collapse = ", "), ")"))
  }
  paste0("lagSearch() has ", paste(parts, collapse = " and "))
}

# The names in `known` that `given` most likely meant: the same but for
# case, one the start of the other, or (for names long enough not to match
# anything) one within an edit of the other.
nearestNames <- function(given, known) {
  g <- tolower(given)
  k <- tolower(known)
  near <- known[k == g]
  if (!length(near)) near <- known[startsWith(k, g) | (nchar(k) >= 3L & startsWith(g, k))]
  if (!length(near) && nchar(g) >= 4L) {
    near <- known[nchar(k) >= 3L & agrepl(g, k, max.distance = 1, fixed = TRUE)]
  }
  near
}
