# The two periods of an analogue search: their layers read side by side,
# checked for one grid, times, tolerances and moments.

# The two periods as one source of windows [x, y, 2K]: the present layers,
# then the future ones. `reader` reads windows in a worker (every layer
# from files the worker can reopen), else NULL and windows are read here.
analogInput <- function(present, future, periods) {
  if (is.null(future)) {
    if (is.null(periods)) {
      argError("`future` must be given (a raster or array of the future period), or `periods` ",
               "with the layers of each period in `present`")
    }
    grid <- gridOf(present, "present", oneLayer = TRUE)
    layers <- checkPeriods(periods, grid, present)
    K <- length(layers) / 2L
    scale <- timeScale(grid)
    stamps <- if (!is.null(scale)) {
      list(scaleLayers(scale, layers[seq_len(K)]), scaleLayers(scale, layers[K + seq_len(K)]))
    }
    return(list(
      grid = grid, K = K, stamps = stamps,
      readWindow = function(c0, c1, r0, r1) grid$readWindow(c0, c1, r0, r1)[, , layers, drop = FALSE],
      reader = if (!is.null(grid$source)) pairedReader(list(readerFor(grid$source)), list(layers))))
  }
  if (!is.null(periods)) argError("`periods` is for `present` alone: give it or `future`, not both")
  grid <- gridOf(present, "present", oneLayer = TRUE)
  other <- gridOf(future, "future", oneLayer = TRUE)
  checkSameGrid(grid, other)
  if (other$nt != grid$nt) {
    argError("`future` must have the layers of `present` (", grid$nt, "), not ", other$nt)
  }
  K <- grid$nt
  both <- list(grid, other)
  stamps <- list(timeScale(grid), timeScale(other))
  list(
    grid = grid, K = K, stamps = stamps,
    readWindow = function(c0, c1, r0, r1) {
      joinLayers(lapply(both, function(g) g$readWindow(c0, c1, r0, r1)))
    },
    reader = if (!is.null(grid$source) && !is.null(other$source)) {
      pairedReader(list(readerFor(grid$source), readerFor(other$source)),
                   list(seq_len(K), seq_len(K)))
    })
}

# Made here, away from the frames that hold the rasters, so that sending it
# to a worker sends the readers alone.
pairedReader <- function(readers, layers) {
  force(readers)
  force(layers)
  function(c0, c1, r0, r1) {
    joinLayers(lapply(seq_along(readers), function(k) {
      readers[[k]](c0, c1, r0, r1)[, , layers[[k]], drop = FALSE]
    }))
  }
}

joinLayers <- function(parts) {
  d <- dim(parts[[1]])
  array(unlist(parts, use.names = FALSE), c(d[1:2], sum(vapply(parts, function(p) dim(p)[3], 1))))
}

checkSameGrid <- function(grid, other) {
  differ <- gridDifference(grid, other, "future", "present")
  if (is.null(differ)) return(invisible())
  if (differ$what == "cells") {
    argError("`future` must have the grid of `present` (", paste(grid$extents, collapse = " x "),
             " cells), not ", paste(other$extents, collapse = " x "))
  }
  argError("`future` must have the grid of `present`: ", differ$text)
}

# The layers of `present` that periods names, present then future.
checkPeriods <- function(periods, grid, x) {
  bad <- function() {
    argError("`periods` must be a list of two vectors of the same length, the layers of the ",
             "present and of the future period (numbers from 1 to ", grid$nt,
             if (grid$kind == "terra") " or names", "), not ", describe(periods))
  }
  if (!is.list(periods) || length(periods) != 2L) bad()
  names <- if (grid$kind == "terra") layerNamesOf(x)
  given <- unlist(periods, use.names = FALSE)
  if (is.character(given) && !is.null(names)) {
    missingLayers(unique(given[!given %in% names]), "names", "a layer", "layers",
                  paste0("\"", names, "\"", collapse = ", "))
  }
  if (is.numeric(given) && !anyNA(given)) {
    missingLayers(unique(given[given < 1 | given > grid$nt]), "holds", "a layer number",
                  "layer numbers", paste("1 to", grid$nt))
  }
  layers <- lapply(periods, function(p) {
    if (is.character(p) && !is.null(names)) p <- match(p, names)
    if (!is.numeric(p) || !length(p) || anyNA(p) || any(p != round(p)) || any(p < 1 | p > grid$nt)) bad()
    as.integer(p)
  })
  if (length(layers[[1]]) != length(layers[[2]])) bad()
  c(layers[[1]], layers[[2]])
}

# "`periods` names a layer that `x` does not have: "Dec" (its layers are ...)".
missingLayers <- function(absent, verb, one, many, layers) {
  if (!length(absent)) return(invisible())
  shown <- if (is.character(absent)) paste0("\"", absent, "\"") else format(absent, trim = TRUE)
  if (length(shown) > 1L) shown <- paste(paste(shown[-length(shown)], collapse = ", "), "and", shown[length(shown)])
  argError("`periods` ", verb, " ", if (length(absent) == 1L) one else many, " that `x` does not have: ",
           shown, " (its layers are ", layers, ")")
}

checkTolerance <- function(tolerance, match, K, needed) {
  if (is.null(tolerance)) {
    if (needed) {
      argError("`tolerance` must be given: how far an analogue's climate may lie from the ",
               "cell's (", if (match == "layer") "per layer" else "in standard deviations", ")")
    }
    return(NULL)
  }
  lengths <- if (match == "layer") c(1L, K) else 1L
  if (!is.numeric(tolerance) || !(length(tolerance) %in% lengths) || anyNA(tolerance) ||
      any(!is.finite(tolerance)) || any(tolerance < 0)) {
    argError("`tolerance` must be ", if (match == "layer") {
      paste0("one number or one per layer (", K, "), each 0 or more")
    } else {
      "one number, 0 or more (standard deviations)"
    }, ", not ", describe(tolerance))
  }
  if (match == "layer") rep_len(as.double(tolerance), K) else as.double(tolerance)
}

# The time between the periods in years: given, or from the mean stamps.
analogTimeDifference <- function(tdiff, input) {
  if (!is.null(tdiff)) {
    if (!is.numeric(tdiff) || length(tdiff) != 1L || !is.finite(tdiff) || tdiff <= 0) {
      argError("`tdiff` must be a positive number (years between the periods), not ",
               describe(tdiff))
    }
    return(as.double(tdiff))
  }
  missing <- vapply(input$stamps, is.null, TRUE)
  if (!length(missing) || all(missing)) {
    argError("`tdiff` must be given: the periods' layers have no time stamps to derive the ",
             "years between them from")
  }
  if (any(missing)) {
    argError("`tdiff` must be given: the layers of `", c("present", "future")[missing],
             "` have no time stamps (dates, times, PCICt values of a model calendar or terra's ",
             "years) to derive the years between the periods from, though those of `",
             c("present", "future")[!missing], "` have")
  }
  for (k in 1:2) {
    refuseMonthsOfYear(input$stamps[[k]], "`tdiff`", c("present", "future")[k],
                       "the time between the periods")
  }
  # Each period's stamps in years of its own calendar.
  years <- vapply(input$stamps, function(s) mean(s$years), 1)
  if (!is.finite(diff(years)) || diff(years) <= 0) {
    argError("`tdiff` must be given: the time stamps of `future` are not later than those of ",
             "`present`")
  }
  diff(years)
}

# The mean and standard deviation of each present layer over the grid, read
# a band of rows at a time.
layerMoments <- function(input) {
  K <- input$K
  ext <- input$grid$extents
  n <- s1 <- s2 <- numeric(K)
  step <- max(1L, as.integer(2^22 %/% (ext[1] * 2 * K)))
  shift <- rep(NA_real_, K)
  for (r0 in seq(1L, ext[2], by = step)) {
    v <- infiniteAsMissing(input$readWindow(1L, ext[1], r0, min(ext[2], r0 + step - 1L)))
    m <- matrix(v[, , seq_len(K)], ncol = K)
    # Sums about the first band's means, which keeps the variance accurate.
    if (anyNA(shift)) shift[is.na(shift)] <- colMeans(m, na.rm = TRUE)[is.na(shift)]
    m <- sweep(m, 2L, ifelse(is.na(shift), 0, shift))
    n <- n + colSums(!is.na(m))
    s1 <- s1 + colSums(m, na.rm = TRUE)
    s2 <- s2 + colSums(m^2, na.rm = TRUE)
  }
  shift[is.na(shift)] <- 0
  mean <- s1 / n
  sd <- sqrt(pmax(0, (s2 - n * mean^2) / (n - 1)))
  sd[!is.finite(sd) | sd == 0] <- 1
  mean[!is.finite(mean)] <- 0
  list(centre = shift + mean, scale = sd)
}
