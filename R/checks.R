# Argument checks shared by the user functions: errors of their own class,
# messages that name the argument and say what it got.

# Errors in the arguments a user gave: a condition of class
# "veltrim_error_argument" (then "error", "condition"), so that callers can
# catch them apart from failures of the search itself (see ?veltrim).
argError <- function(...) {
  stop(structure(class = c("veltrim_error_argument", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}

# One of `choices` (a unique abbreviation will do, as with match.arg()); the
# whole vector of choices, the default of the argument, gives the first.
matchChoice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[1L])
  if (is.character(value) && length(value) == 1L && !is.na(value) && nzchar(value)) {
    k <- pmatch(value, choices)
    if (!is.na(k)) return(choices[k])
  }
  quoted <- encodeString(choices, quote = "\"")
  argError("`", name, "` must be ", paste(quoted[-length(quoted)], collapse = ", "), " or ",
           quoted[length(quoted)], ", not ", describe(value))
}

# What a user gave, for messages: a single plain value as itself ("corr",
# 4, TRUE), anything else by its kind and shape.
describe <- function(x) {
  d <- dim(x)
  if (is.null(d) && length(x) == 1L && is.atomic(x) && !is.object(x) &&
      (is.character(x) || is.numeric(x) || is.logical(x))) {
    if (is.nan(x)) return("NaN")
    if (is.na(x)) return("NA")
    return(if (is.character(x)) encodeString(x, quote = "\"") else format(x, digits = 15))
  }
  what <- if (is.array(x) && !is.object(x)) paste(typeof(x), if (length(d) == 2L) "matrix" else "array")
          else class(x)[1L]
  article <- if (grepl("^[aeiou]", what)) "an " else "a "
  if (is.null(d)) {
    if (length(x) == 1L && is.atomic(x) && is.na(x)) return("NA")
    paste0(article, what, " of length ", length(x))
  } else {
    paste0(article, what, " with dim ", paste(d, collapse = " x "))
  }
}

# `arg`: the argument's name, for the messages.
checkValueArray <- function(z, arg = "z") {
  d <- dim(z)
  if (is.array(z) && !is.object(z) && length(d) >= 2L && !(is.numeric(z) || is.logical(z))) {
    argError("`", arg, "` must be numeric (double, integer or logical), not ", describe(z))
  }
  if (!(is.numeric(z) || is.logical(z)) || is.object(z) || length(d) < 2L) {
    argError("`", arg, "` must be a numeric array whose last extent is the series and ",
             "whose other extents form the grid (at least two extents), not ",
             describe(z))
  }
  if (length(z) != prod(as.double(d))) {
    argError("`", arg, "` is corrupt: it holds ", length(z), " values but its dim ",
             paste(d, collapse = " x "), " needs ", format(prod(as.double(d)), scientific = FALSE))
  }
  z
}

# Refused before the search, so that R's own error (which prints the call,
# with the whole series) never comes from the first cell.
checkScoringFunction <- function(fun) {
  if (!is.function(fun)) {
    argError("`fun` must be a function of two arguments (z0, zLagged), not ",
             describe(fun))
  }
  # A builtin's arguments are known only where args() can tell them.
  params <- if (is.primitive(fun)) formals(args(fun)) else formals(fun)
  known <- !is.primitive(fun) || !is.null(params)
  if (known && !("..." %in% names(params)) && length(params) < 2L) {
    argError("`fun` must take two arguments (z0, zLagged), but it takes ", length(params),
             if (length(params)) paste0(" (", paste(names(params), collapse = ", "), ")"))
  }
  invisible(fun)
}

# `extra`: what more columns than grid axes get. The array searches warn
# (their callers may widen the border on purpose); searches of rasters, whose
# axes are fixed, refuse them, since the extra columns would only make lags
# that point at the cell itself.
checkLagTable <- function(lags, axes, extra = c("allow", "warn", "error"), arg = "z") {
  extra <- match.arg(extra)
  if (is.data.frame(lags)) {
    numeric <- vapply(lags, function(col) is.numeric(col) || is.logical(col), TRUE)
    if (!all(numeric)) {
      argError("`lags` must have numeric columns only; column ",
               names(lags)[which(!numeric)[1L]], " is not numeric")
    }
    lags <- as.matrix(lags)
    dimnames(lags) <- NULL
  }
  if (!is.matrix(lags) || !(is.numeric(lags) || is.logical(lags))) {
    argError("`lags` must be a numeric matrix (or data frame) with one row per ",
             "lag and one column per grid axis, not ", describe(lags))
  }
  axesText <- paste0(axes, " grid ax", if (axes == 1L) "is" else "es")
  if (ncol(lags) < axes) {
    argError("`lags` has ", ncol(lags), " column", if (ncol(lags) != 1L) "s",
             " but `", arg, "` has ", axesText, ": give one column per grid axis")
  }
  if (extra == "error" && ncol(lags) > axes) {
    argError("`lags` has ", ncol(lags), " columns but `", arg, "` has ", axesText,
             ": give one column per grid axis, for example lagTable(\"queen\", axes = ", axes, ")")
  }
  # Raster searches work out their borders from the lags before the compiled
  # search would refuse them, so they check here.
  if (extra == "error" && nrow(lags) == 0L) argError("`lags` has no rows: give at least one lag")
  if (extra == "error" && !all(is.finite(lags))) {
    at <- which(!is.finite(lags), arr.ind = TRUE)[1L, ]
    argError("`lags` must be finite, but lags[", at[1], ", ", at[2], "] is ",
             describe(lags[at[1], at[2]]))
  }
  if (extra == "warn" && ncol(lags) > axes) {
    warning("`lags` has ", ncol(lags), " columns but `z` has ", axesText,
            ": the extra columns do not move the ",
            "neighbour, they only widen the border that is not searched. For a single ",
            "field with ", ncol(lags), " grid axes, add a series extent of 1: ",
            "dim(z) <- c(dim(z), 1)", call. = FALSE)
  }
  lags
}

# A single TRUE or FALSE, for the argument called `name`.
checkFlag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    argError("`", name, "` must be TRUE or FALSE, not ", describe(x))
  }
  x
}

# A radius in cells: a finite number of at least `least`, with `why` (if
# given) in brackets in the message.
checkRadius <- function(radius, least = 0, why = NULL) {
  if (!is.numeric(radius) || length(radius) != 1L || !is.finite(radius) || radius < least) {
    argError("`radius` must be ",
             if (least == 0) "a non-negative number" else paste("a number of at least", least),
             if (!is.null(why)) paste0(" (", why, ")"), ", not ", describe(radius))
  }
  radius
}

isWhole <- function(x) {
  is.numeric(x) && length(x) == 1L && is.finite(x) && x == round(x)
}

# " 3", or "s 3, 5 and 9" (the first 10): layer numbers for a message.
plural <- function(at) {
  shown <- at[seq_len(min(length(at), 10L))]
  text <- if (length(shown) == 1L) shown else
    paste(paste(shown[-length(shown)], collapse = ", "), "and", shown[length(shown)])
  paste0(if (length(at) > 1L) "s", " ", text, if (length(at) > 10L) " (and more)")
}
