# plotLagField(): every kind of result is drawn with north up, in map units,
# labelled with its units, with arrows that keep to their own cells.
withNullDevice <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expr
}

# What a plot put on the device, read back from its display list: the value
# of `expr`, the labels written (text and titles) and the arrows drawn, one
# row per arrow from (x0, y0) to (x1, y1).
drawing <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  value <- expr
  calls <- lapply(grDevices::recordPlot()[[1]], function(e) as.list(e[[2]]))
  routine <- vapply(calls, function(call) call[[1]]$name, "")
  # Guards the reading below: an image is always drawn.
  stopifnot(any(routine == "C_image"), any(routine == "C_title"))
  title <- calls[[which(routine == "C_title")[1]]]
  labels <- unlist(lapply(calls[routine == "C_text"], `[[`, 3L))
  drawn <- do.call(rbind, lapply(calls[routine == "C_arrows"], function(call) {
    if (!length(call[[2]])) return(NULL)
    data.frame(x0 = call[[2]], y0 = call[[3]], x1 = call[[4]], y1 = call[[5]],
               col = grDevices::rgb(t(grDevices::col2rgb(call$col %||% "black")), maxColorValue = 255),
               lwd = call$lwd %||% 1, lty = as.character(call$lty %||% "solid"))
  }))
  # Dots in the arrows' colour (not the halo's) stand for arrows too short to draw.
  dots <- sum(vapply(calls[routine == "C_points"], function(call) {
    col <- grDevices::rgb(t(grDevices::col2rgb(call$col %||% "black")), maxColorValue = 255)
    if (all(col == "#FFFFFF")) 0L else length(call[[2]])
  }, 1L))
  # A halo is an arrow drawn under the arrow itself, in white.
  halo <- !is.null(drawn) & drawn$col == "#FFFFFF"
  image <- calls[[which(routine == "C_image")[1]]]
  list(value = value, xlab = title[[4]], ylab = title[[5]], labels = gsub("\n", " ", labels),
       arrows = if (!is.null(drawn)) drawn[!halo, 1:4], halo = if (!is.null(drawn)) drawn[halo, ],
       lty = if (!is.null(drawn)) drawn$lty[!halo], dots = dots,
       allArrows = drawn, colours = image[[4]], usr = graphics::par("usr"))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The boxes, in the device's normalised units, of everything drawn beside
# the field: the legend's rectangles, ticks and labels, the key's arrow and
# label, read back from the display list of the open device.
inkOutside <- function() {
  calls <- lapply(grDevices::recordPlot()[[1]], function(e) as.list(e[[2]]))
  routine <- vapply(calls, function(call) call[[1]]$name, "")
  usr <- graphics::par("usr")
  box <- function(x0, x1, y0, y1, what) {
    data.frame(what = what, left = graphics::grconvertX(pmin(x0, x1), "user", "ndc"),
               right = graphics::grconvertX(pmax(x0, x1), "user", "ndc"),
               bottom = graphics::grconvertY(pmin(y0, y1), "user", "ndc"),
               top = graphics::grconvertY(pmax(y0, y1), "user", "ndc"))
  }
  boxes <- lapply(seq_along(calls), function(k) {
    call <- calls[[k]]
    switch(routine[k],
           C_rect = box(call[[2]], call[[4]], call[[3]], call[[5]], "rect"),
           C_segments = box(call[[2]], call[[4]], call[[3]], call[[5]], "segment"),
           C_arrows = box(call[[2]], call[[4]], call[[3]], call[[5]], "arrow"),
           C_text = {
             xy <- call[[2]]
             labels <- as.character(call[[3]])
             adj <- rep_len(if (is.null(call[[4]])) 0.5 else call[[4]], 2)
             cex <- if (is.null(call[[8]])) 1 else call[[8]]
             w <- graphics::strwidth(labels, cex = cex)
             h <- graphics::strheight(labels, cex = cex)
             box(xy$x - adj[1] * w, xy$x + (1 - adj[1]) * w,
                 xy$y - adj[2] * h, xy$y + (1 - adj[2]) * h, paste("text", labels))
           },
           NULL)
  })
  boxes <- do.call(rbind, boxes)
  # Arrows and text on the field itself are the field's.
  onField <- boxes$left >= graphics::grconvertX(usr[1], "user", "ndc") - 1e-9 &
    boxes$right <= graphics::grconvertX(usr[2], "user", "ndc") + 1e-9 &
    boxes$bottom >= graphics::grconvertY(usr[3], "user", "ndc") - 1e-9 &
    boxes$top <= graphics::grconvertY(usr[4], "user", "ndc") + 1e-9
  boxes[!onField, ]
}

# The boxes (left, right, bottom, top; in inches on the device) of the axis
# labels drawn at the bottom (side 1) and the left (side 2) of the open
# device's plot, from its display list: centred on their ticks along the
# axis, a line deep, mgp[2] lines out from the plot's edge.
axisLabelBoxes <- function() {
  calls <- lapply(grDevices::recordPlot()[[1]], function(e) as.list(e[[2]]))
  routine <- vapply(calls, function(call) call[[1]]$name, "")
  line <- graphics::par("mai")[1] / graphics::par("mar")[1]
  gap <- graphics::par("mgp")[2] * line
  left <- graphics::grconvertX(graphics::par("usr")[1], "user", "inches")
  bottom <- graphics::grconvertY(graphics::par("usr")[3], "user", "inches")
  boxes <- lapply(calls[routine == "C_axis"], function(call) {
    side <- call[[2]]
    if (!(side %in% 1:2)) return(NULL)
    at <- call[[3]] %||% graphics::axTicks(side)
    labels <- call[[4]]
    if (is.null(labels) || isTRUE(labels)) labels <- format(at, trim = TRUE)
    labels <- as.character(labels)
    keep <- nzchar(labels) & !is.na(labels)
    at <- at[keep]
    labels <- labels[keep]
    if (!length(at)) return(NULL)
    half <- graphics::strwidth(labels, "inches", cex = graphics::par("cex.axis")) / 2
    if (side == 1) {
      x <- graphics::grconvertX(at, "user", "inches")
      data.frame(side = 1, label = labels, left = x - half, right = x + half,
                 bottom = bottom - gap - line, top = bottom - gap)
    } else {
      y <- graphics::grconvertY(at, "user", "inches")
      data.frame(side = 2, label = labels, left = left - gap - line, right = left - gap,
                 bottom = y - half, top = y + half)
    }
  })
  do.call(rbind, boxes)
}

# Pairs of boxes (rows of two data frames of left, right, bottom, top) that
# overlap by more than touching.
overlapping <- function(a, b) {
  pairs <- expand.grid(i = seq_len(nrow(a)), j = seq_len(nrow(b)))
  hit <- a$left[pairs$i] < b$right[pairs$j] - 1e-9 & b$left[pairs$j] < a$right[pairs$i] - 1e-9 &
    a$bottom[pairs$i] < b$top[pairs$j] - 1e-9 & b$bottom[pairs$j] < a$top[pairs$i] - 1e-9
  pairs[hit, , drop = FALSE]
}

# A smooth pattern moved by `shift` cells (east, north) from frame to frame:
# the first pair moves east, the second north-east, so the pairs differ.
movingFrames <- function(nx = 20, ny = 16) {
  field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
  shift <- rbind(c(0, 0), c(2, 0), c(3, 1))
  frames <- array(0, c(nx, ny, 3))
  for (t in 1:3) frames[, , t] <- outer(1:nx - shift[t, 1], 1:ny - shift[t, 2], field)
  frames
}

# The frames as a SpatRaster (rows from the north) on 100 m cells, 10 and 20
# minutes apart.
framesRaster <- function(frames) {
  r <- terra::rast(nrows = dim(frames)[2], ncols = dim(frames)[1], nlyrs = dim(frames)[3],
                   crs = "EPSG:32633", extent = terra::ext(0, 100 * dim(frames)[1], 0, 100 * dim(frames)[2]))
  terra::values(r) <- matrix(frames[, dim(frames)[2]:1, ], ncol = dim(frames)[3])
  terra::time(r) <- as.POSIXct("2020-01-01", tz = "UTC") + c(0, 600, 1800)
  r
}

test_that("results of every kind are drawn as arrows in map units", {
  set.seed(13)
  a <- array(rnorm(12 * 10 * 4), c(12, 10, 4))  # stored order, rows from the north
  lags <- lagTable("queen")
  fromArray <- lagSearch(a, lags)
  drawn <- withNullDevice(plotLagField(fromArray, thin = 1))
  # Arrays: first axis east, second north, as stored.
  ok <- !is.na(fromArray[, , "dx"])
  expect_identical(nrow(drawn), sum(ok))
  expect_equal(drawn$dx, fromArray[, , "dx"][ok])
  kinds <- list()
  if (requireNamespace("terra", quietly = TRUE)) {
    r <- terra::rast(nrows = 10, ncols = 12, nlyrs = 4, crs = "EPSG:32633",
                     extent = terra::ext(0, 1200, 0, 2000))
    terra::values(r) <- matrix(a, ncol = 4)
    kinds$terra <- r
    if (requireNamespace("stars", quietly = TRUE)) kinds$stars <- stars::st_as_stars(r)
  }
  for (kind in names(kinds)) {
    set.seed(1)
    found <- lagSearch(kinds[[kind]], lags)
    drawn <- withNullDevice(plotLagField(found, thin = 1, layer = "score"))
    # North up: the stored first row (north) is drawn at the largest y.
    expect_equal(sort(unique(drawn$y)), seq(500, 1500, by = 200), info = kind)
    expect_equal(sort(unique(drawn$x)), seq(250, 950, by = 100), info = kind)
    # Each arrow is the displacement of the cell it is drawn on.
    row <- (2000 - drawn$y + 100) / 200
    col <- (drawn$x + 50) / 100
    dx <- if (kind == "terra") terra::values(found$dx) else as.vector(found$dx)
    expect_equal(drawn$dx, dx[(row - 1) * 12 + col], info = kind)
  }
  if (!is.null(kinds$stars)) {
    # Read back from its file, a stars result holds its layers along a band
    # dimension: the same arrows, with the same units.
    file <- tempfile(fileext = ".tif")
    on.exit(unlink(file))
    set.seed(1)
    inMemory <- lagSearch(kinds$stars, lags)
    set.seed(1)
    fromFile <- lagSearch(kinds$stars, lags, filename = file)
    expect_s3_class(fromFile, "stars_proxy")
    expect_identical(veltrim:::layerUnits(fromFile), veltrim:::layerUnits(inMemory))
    expect_identical(veltrim:::layerUnits(fromFile)[["dx"]], "m")
    expect_equal(withNullDevice(plotLagField(fromFile, thin = 1)),
                 withNullDevice(plotLagField(inMemory, thin = 1)))
  }
  # Lag indices with their table, and displacement arrays, as before.
  best <- argmaxLagIndexSqDiff(a, lags)
  expect_identical(nrow(withNullDevice(plotLagField(best, lags, thin = 1))), sum(!is.na(best)))
  disp <- lagDisplacement(best, lags)
  expect_identical(withNullDevice(plotLagField(disp, thin = 1, key = NA)),
                   withNullDevice(plotLagField(best, lags, thin = 1)))
})

test_that("a motion result is drawn one pair at a time, of every kind", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  frames <- movingFrames()
  r <- framesRaster(frames)
  # Each kind with a reader of the stored u or v of pair k at drawn cells
  # (x, y): terra and stars store rows from the north on 100 m cells.
  fromNorth <- function(x, y) list(col = (x + 50) / 100, row = (1600 - y + 50) / 100)
  kinds <- list(
    terra = list(motion = lagMotion(r, radius = 3, patch = 5, refine = FALSE), stored = function(m, var, k, x, y) {
      at <- fromNorth(x, y)
      terra::values(m[[paste0(var, "_", k)]], mat = FALSE)[(at$row - 1) * 20 + at$col]
    }),
    stars = list(motion = lagMotion(stars::st_as_stars(r), radius = 3, patch = 5, refine = FALSE),
                 stored = function(m, var, k, x, y) {
      at <- fromNorth(x, y)
      m[[var]][, , k][cbind(at$col, at$row)]
    }),
    array = list(motion = lagMotion(frames, radius = 3, patch = 5, refine = FALSE),
                 stored = function(m, var, k, x, y) m[, , var, k][cbind(x, y)])
  )
  # The same stars result with the pair dimension first.
  starsMotion <- kinds$stars$motion
  kinds$starsPairFirst <- list(motion = aperm(starsMotion, c(3, 1, 2)),
                               stored = function(m, ...) kinds$stars$stored(starsMotion, ...))
  # Written to a file: a proxy of its bands u_1, u_2, ..., v_1, ...
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file), add = TRUE)
  kinds$starsFile <- list(motion = lagMotion(stars::st_as_stars(r), radius = 3, patch = 5, refine = FALSE,
                                             filename = file, datatype = "FLT8S"),
                          stored = function(m, ...) kinds$stars$stored(starsMotion, ...))
  for (kind in names(kinds)) {
    m <- kinds[[kind]]$motion
    stored <- kinds[[kind]]$stored
    drawn <- lapply(1:2, function(k) withNullDevice(plotLagField(m, pair = k, thin = 1)))
    for (k in 1:2) {
      expect_equal(drawn[[k]]$dx, stored(m, "u", k, drawn[[k]]$x, drawn[[k]]$y), info = kind)
      expect_equal(drawn[[k]]$dy, stored(m, "v", k, drawn[[k]]$x, drawn[[k]]$y), info = kind)
    }
    # The fixture tells the pairs apart: the second moves north too.
    expect_gt(mean(drawn[[2]]$dy > 0), 0.5, label = kind)
    expect_lt(mean(drawn[[1]]$dy != 0), 0.2, label = kind)
    expect_error(plotLagField(m), "`x` holds 2 pairs of frames: give `pair =` one of 1, 2",
                 fixed = TRUE, info = kind)
    expect_error(plotLagField(m, pair = 3), "`pair` must be one of the pairs of frames in `x` (1, 2)",
                 fixed = TRUE, info = kind)
  }
  # A summary, or a single pair, is drawn without asking.
  for (motion in list(lagMotion(frames, radius = 3, patch = 5, refine = FALSE, summary = "mean"),
                      lagMotion(r, radius = 3, patch = 5, refine = FALSE, summary = "mean"),
                      lagMotion(stars::st_as_stars(r), radius = 3, patch = 5, refine = FALSE, summary = "mean"),
                      lagMotion(frames[, , 1:2], radius = 3, patch = 5, refine = FALSE),
                      lagMotion(r[[1:2]], radius = 3, patch = 5, refine = FALSE))) {
    drawn <- withNullDevice(plotLagField(motion, thin = 1))
    expect_gt(nrow(drawn), 0)
  }
  expect_error(plotLagField(lagMotion(frames, radius = 3, patch = 5, summary = "mean"), pair = 1),
               "leave out `pair`")
})

test_that("keys, legends and axes carry the units of what they show", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  frames <- movingFrames()
  r <- framesRaster(frames)
  queen <- lagTable("queen")
  set.seed(1)
  best <- argmaxLagIndexSqDiff(frames, queen)
  lonlat <- terra::rast(nrows = 16, ncols = 20, nlyrs = 3, crs = "EPSG:4326",
                        extent = terra::ext(-80, -77.5, 33, 35))
  terra::values(lonlat) <- terra::values(r)
  metres <- lagSearch(r, queen)
  unitless <- metres
  terra::units(unitless) <- rep("", terra::nlyr(unitless))
  arrayMean <- lagMotion(frames, radius = 3, patch = 5, summary = "mean")
  cases <- list(
    list("terra motion, time stamps", quote(plotLagField(lagMotion(r, radius = 3, patch = 5), pair = 1, key = 5)),
         key = "5 m/s", legend = "speed (m/s)", axes = c("x (m)", "y (m)")),
    list("stars motion",
         quote(plotLagField(lagMotion(stars::st_as_stars(r), radius = 3, patch = 5), pair = 2, key = 0.2)),
         key = "0.2 m/s", legend = "speed (m/s)", axes = c("x (m)", "y (m)")),
    list("array motion, one cell", quote(plotLagField(arrayMean, key = 1)),
         key = "1 cell/frame", legend = "speed (cells/frame)",
         axes = c("first axis (cells)", "second axis (cells)")),
    list("array motion, two cells", quote(plotLagField(arrayMean, key = 2, layer = "bearing")),
         key = "2 cells/frame", legend = "bearing (degrees)",
         axes = c("first axis (cells)", "second axis (cells)")),
    list("array motion placed by x0, y0",
         quote(plotLagField(arrayMean, key = 2, x0 = 1:20 * 4, y0 = 1:16 * 4)),
         key = "2 cells/frame", legend = "speed (cells/frame)", axes = c("first axis", "second axis")),
    list("terra search", quote(plotLagField(metres, key = 100)),
         key = "100 m", legend = "distance (m)", axes = c("x (m)", "y (m)")),
    list("terra search, units lost", quote(plotLagField(unitless, key = 100)),
         key = "100 m", legend = "distance (m)", axes = c("x (m)", "y (m)")),
    list("terra search, score", quote(plotLagField(metres, layer = "score", key = 100)),
         key = "100 m", legend = "score", axes = c("x (m)", "y (m)")),
    list("longitude and latitude", quote(plotLagField(lagSearch(lonlat, queen), key = 0.1)),
         key = "0.1 degrees", legend = "distance (m)", axes = c("longitude", "latitude")),
    list("one degree", quote(plotLagField(lagSearch(stars::st_as_stars(lonlat), queen), key = 1)),
         key = "1 degree", legend = "distance (m)", axes = c("longitude", "latitude")),
    list("lag indices placed in degrees",
         quote(plotLagField(best, queen, x0 = -85 + 1:20 / 8, y0 = 33 + 1:16 / 8)),
         key = "1 cell", legend = "length (cells)", axes = c("first axis", "second axis")),
    list("lag indices in cells", quote(plotLagField(best, queen, key = 2)),
         key = "2 cells", legend = "length (cells)",
         axes = c("first axis (cells)", "second axis (cells)")),
    list("units and title of the caller's",
         quote(plotLagField(arrayMean, key = 5, units = "km/h", legendTitle = "total mm",
                            background = frames[, , 1], xlab = "km east")),
         key = "5 km/h", legend = "total mm", axes = c("km east", "second axis (cells)"))
  )
  for (case in cases) {
    seen <- drawing(eval(case[[2]]))
    expect_true(case$key %in% seen$labels, label = paste(case[[1]], "key", case$key))
    expect_true(case$legend %in% seen$labels, label = paste(case[[1]], "legend", case$legend))
    expect_identical(c(seen$xlab, seen$ylab), case$axes, label = case[[1]])
  }
  # A background of one's own has no title unless given one.
  seen <- drawing(plotLagField(best, queen, background = frames[, , 1], key = 1))
  expect_false(any(grepl("length|cells\\)", seen$labels)))
})

test_that("the default scale keeps every arrow inside its own cell spacing", {
  data(monthlyTemperature, package = "veltrim", envir = environment())
  queen <- lagTable("queen")
  set.seed(1)
  similar <- argmaxLagIndexSqDiff(monthlyTemperature$tas, queen)
  # Long and short arrows facing each other along a row, and diagonals.
  facing <- array(0, c(6, 4, 2))
  facing[, , 1] <- c(3, -1, 3, -1, 0.5, -0.5)
  facing[, 2:3, 2] <- 1
  cases <- list(
    list("temperature lags in degrees, every second cell",
         quote(plotLagField(similar, queen, thin = 2, x0 = monthlyTemperature$lon,
                            y0 = monthlyTemperature$lat, key = NA)),
         spacing = 2 / 8, oneCell = 1),
    list("long and short arrows", quote(plotLagField(facing, thin = 1, key = NA)),
         spacing = 1, oneCell = NA),
    list("displacements every third cell", quote(plotLagField(lagDisplacement(similar, queen), thin = 3,
                                                               key = NA)),
         spacing = 3, oneCell = 1)
  )
  if (requireNamespace("terra", quietly = TRUE)) {
    r <- framesRaster(movingFrames())
    cases <- c(cases, list(list("a velocity raster on 100 m cells",
                                quote(plotLagField(lagMotion(r, radius = 3, patch = 5), pair = 2, thin = 2, key = NA)),
                                spacing = 200, oneCell = NA)))
  }
  for (case in cases) {
    seen <- drawing(eval(case[[2]]))
    drawn <- seen$value
    moving <- drawn[drawn$dx != 0 | drawn$dy != 0, ]
    a <- seen$arrows
    expect_identical(nrow(a), nrow(moving), label = case[[1]])
    # Tail and head stay within half the spacing of their own cell's centre.
    half <- case$spacing / 2 * (1 + 1e-9)
    inside <- abs(c(a$x0, a$x1) - moving$x) <= half & abs(c(a$y0, a$y1) - moving$y) <= half
    expect_true(all(inside), label = case[[1]])
    scale <- attr(drawn, "scale")
    expect_lte(scale * max(sqrt(drawn$dx^2 + drawn$dy^2)), case$spacing, label = case[[1]])
    # Drawn as the displacement, at one scale.
    expect_equal(a$x1 - a$x0, scale * moving$dx, label = case[[1]])
    expect_equal(a$y1 - a$y0, scale * moving$dy, label = case[[1]])
    if (!is.na(case$oneCell)) {
      # A lag of one cell (in the arrows' units) spans over half the spacing.
      expect_gte(scale * case$oneCell, 0.5 * case$spacing, label = case[[1]])
    }
  }
})

test_that("arrows under a pixel long are drawn as dots, without warnings", {
  still <- array(1e-9, c(8, 6, 2))
  still[2, 3, ] <- c(1, 0)
  still[5, 4, ] <- c(0, -1)
  seen <- expect_no_warning(drawing(plotLagField(still, thin = 1)))
  expect_identical(nrow(seen$arrows), 3L)  # the two moving cells and the key
  # Told to draw them at one map unit per cell, all are under a pixel.
  expect_no_warning(drawing(plotLagField(array(1e-9, c(8, 6, 2)), thin = 1, scale = 1, key = 1e-9)))
  # Relative to each other they are not: a field of tiny arrows alone is
  # drawn at a scale that shows them.
  seen <- expect_no_warning(drawing(plotLagField(array(1e-9, c(8, 6, 2)), thin = 1)))
  expect_identical(nrow(seen$arrows), 8L * 6L + 1L)
  expect_true("1e-09 cells" %in% seen$labels)
})

test_that("plotLagField() refuses what it cannot draw", {
  set.seed(13)
  a <- array(rnorm(12 * 10 * 4), c(12, 10, 4))
  lags <- lagTable("queen")
  fromArray <- lagSearch(a, lags)
  best <- argmaxLagIndexSqDiff(a, lags)
  motion <- lagMotion(movingFrames(), radius = 3, patch = 5)
  cases <- list(
    list(quote(plotLagField(fromArray, layer = "speed")),
         "`layer` must be one of the layers of `x` (index, dx, dy, distance, bearing, score), not \"speed\""),
    list(quote(plotLagField(1:3)), "`x` must be a search result"),
    list(quote(plotLagField(fromArray, pair = 1)), "leave out `pair`"),
    list(quote(plotLagField(best, lags, pair = 1)), "`pair` is for results of lagMotion()"),
    list(quote(plotLagField(motion, pair = 1.5)), "`pair` must be one of the pairs"),
    list(quote(plotLagField(motion, pair = "1")), "`pair` must be one of the pairs"),
    list(quote(plotLagField(best, lags, x0 = 1:5)), "`x0` must be 12 increasing"),
    list(quote(plotLagField(best, lags, y0 = 10:1)), "`y0` must be 10 increasing"),
    list(quote(plotLagField(best, lags, thin = 0)), "`thin` must be a whole number"),
    list(quote(plotLagField(best, lags, scale = -1)), "`scale` must be a positive number"),
    list(quote(plotLagField(best, lags, units = 3)), "`units` must be a single string")
  )
  if (requireNamespace("terra", quietly = TRUE)) {
    r <- framesRaster(movingFrames())
    cases <- c(cases, list(list(quote(plotLagField(lagSearch(r, lags), x0 = 1:20)),
                                "`x0` and `y0` are for matrices and arrays")))
  }
  for (case in cases) {
    expect_error(withNullDevice(eval(case[[1]])), case[[2]], fixed = TRUE,
                 class = "veltrim_error_argument", info = deparse(case[[1]]))
  }
})

# The shipped temperatures as a longitude/latitude raster, rows from the north.
temperatureRaster <- function() {
  data(monthlyTemperature, package = "veltrim", envir = environment())
  lon <- monthlyTemperature$lon
  lat <- monthlyTemperature$lat
  tas <- monthlyTemperature$tas
  terra::rast(aperm(tas, c(2, 1, 3))[length(lat):1, , ], crs = "EPSG:4326",
              extent = terra::ext(range(lon) + c(-1, 1) / 16, range(lat) + c(-1, 1) / 16))
}

test_that("the legend and the key stay on the device at any width", {
  skip_if_not_installed("terra")
  r <- temperatureRaster()
  set.seed(1)
  found <- lagSearch(r, lagTable("queen"))
  velocity <- gradientVelocity(r[[3:7]], times = (3:7) / 12)
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  sizes <- list(c(480, 400), c(900, 800), c(1400, 1200))
  plots <- list(
    distance = quote(plotLagField(found, thin = 3, asp = 1 / cos(35 * pi / 180))),
    velocity = quote(plotLagField(velocity, thin = 3, main = "Gradient velocity")),
    wide = quote(plotLagField(found, thin = 3, legendTitle = "distance to the most similar cell (m)"))
  )
  for (size in sizes) {
    for (name in names(plots)) {
      label <- paste(name, size[1], "x", size[2])
      grDevices::png(file, width = size[1], height = size[2])
      grDevices::dev.control("enable")
      old <- graphics::par(no.readonly = TRUE)
      eval(plots[[name]])
      ink <- inkOutside()
      graphics::par(old)
      grDevices::dev.off()
      expect_gt(nrow(ink), 5, label = label)
      expect_true(any(ink$what == "rect"), label = label)
      outside <- ink[ink$left < 0 | ink$right > 1 | ink$bottom < 0 | ink$top > 1, ]
      expect_identical(nrow(outside), 0L,
                       label = paste(label, paste(utils::head(unique(outside$what)), collapse = ", ")))
    }
  }
})

test_that("the key's arrow is drawn at the scale of the arrows", {
  skip_if_not_installed("terra")
  r <- temperatureRaster()
  set.seed(1)
  found <- lagSearch(r, lagTable("queen"))
  set.seed(1)
  spring <- lagAnalog(r[[4]], r[[5]], tolerance = 0.25, maxDistance = 300, tdiff = 1 / 12)
  frames <- movingFrames()
  cases <- list(
    list("analogues in degrees, flattened", quote(plotLagField(spring, layer = "distance", thin = 3,
                                                              asp = 1 / cos(35 * pi / 180))),
         key = "2 degrees", value = 2),
    list("search in degrees, key given", quote(plotLagField(found, thin = 2, key = 0.1)),
         key = "0.1 degrees", value = 0.1),
    list("velocity in degrees, scale given", quote(plotLagField(spring, scale = 0.05, key = 2, asp = 1)),
         key = "2 degrees", value = 2),
    list("cells", quote(plotLagField(lagMotion(frames, radius = 3, patch = 5, summary = "mean"),
                                     key = 2)),
         key = "2 cells/frame", value = 2)
  )
  for (case in cases) {
    seen <- drawing(eval(case[[2]]))
    expect_true(case$key %in% seen$labels, label = paste(case[[1]], case$key))
    # The key's arrow is the one right of the field.
    a <- seen$arrows
    keyArrow <- a[a$x0 > seen$usr[2], ]
    expect_identical(nrow(keyArrow), 1L, label = case[[1]])
    expect_equal(keyArrow$y1, keyArrow$y0, label = case[[1]])
    expect_equal(abs(keyArrow$x1 - keyArrow$x0), case$value * attr(seen$value, "scale"),
                 label = case[[1]])
  }
})

test_that("a few outliers do not wash out the colours of the rest", {
  skip_if_not_installed("terra")
  r <- temperatureRaster()
  velocity <- gradientVelocity(r[[3:7]], times = (3:7) / 12)
  # A smooth field with two cells a thousand times the rest.
  smooth <- outer(1:30, 1:20, function(x, y) x + y)
  spiked <- smooth
  spiked[c(3, 40)] <- 1e5
  arrowsOf <- array(0.5, c(30, 20, 2))
  northUp <- function(layer) {
    m <- t(terra::as.matrix(layer, wide = TRUE))
    m[, ncol(m):1]
  }
  shareOfColours <- function(codes, values, n) {
    bulk <- is.finite(values) & values <= stats::quantile(values, 0.95, na.rm = TRUE)
    length(unique(codes[bulk])) / n
  }
  cases <- list(
    list("gradient velocity", quote(plotLagField(velocity, thin = 3)),
         values = northUp(velocity$velocity), quantiles = TRUE),
    list("a spiked background", quote(plotLagField(arrowsOf, background = spiked)),
         values = spiked, quantiles = TRUE),
    list("a smooth background", quote(plotLagField(arrowsOf, background = smooth)),
         values = smooth, quantiles = FALSE)
  )
  for (case in cases) {
    seen <- drawing(eval(case[[2]]))
    # Most of the palette is spent on the 95% of cells that are not outliers.
    expect_gte(shareOfColours(seen$colours, case$values, 32), 0.75, label = case[[1]])
    expect_identical(any(grepl("quantile", seen$labels)), case$quantiles, label = case[[1]])
  }
  # Equal steps over the whole range when asked, as before.
  seen <- drawing(plotLagField(arrowsOf, background = spiked, breaks = "linear"))
  expect_lt(shareOfColours(seen$colours, spiked, 32), 0.1)
  expect_false(any(grepl("quantile", seen$labels)))
  # Breaks of one's own: one more than the colours.
  seen <- drawing(plotLagField(arrowsOf, background = smooth, col = c("white", "grey", "black"),
                               breaks = c(0, 10, 40, 60)))
  expect_identical(sort(unique(as.vector(seen$colours))), 0:2)
  expect_identical(as.vector(seen$colours)[smooth <= 10], rep(0L, sum(smooth <= 10)))
  for (bad in list("even", c(0, 10, 40), c(0, 40, 10, 60))) {
    expect_error(withNullDevice(plotLagField(arrowsOf, background = smooth,
                                             col = c("white", "grey", "black"), breaks = bad)),
                 "`breaks` must be", class = "veltrim_error_argument")
  }
})

test_that("arrows have a light halo that sets them off any background", {
  field <- array(0, c(6, 4, 2))
  field[, , 1] <- c(3, -1, 3, -1, 0.5, -0.5)
  field[, 2:3, 2] <- 1
  seen <- drawing(plotLagField(field, thin = 1, key = NA))
  expect_identical(nrow(seen$halo), nrow(seen$arrows))
  # Each arrow is drawn over its halo: the same arrow, wider, drawn first.
  expect_equal(seen$halo[, 1:4], seen$arrows, ignore_attr = TRUE)
  order <- seen$allArrows$col == "#FFFFFF"
  expect_true(all(seen$halo$lwd > 2 * seen$allArrows$lwd[!order]))
  expect_true(all(which(order) < min(which(!order))))
  # None when asked for none, nor in another colour of one's own.
  expect_identical(nrow(drawing(plotLagField(field, thin = 1, key = NA, halo = NA))$halo), 0L)
  seen <- drawing(plotLagField(field, thin = 1, key = NA, halo = "yellow"))
  expect_identical(unique(seen$allArrows$col), c("#FFFF00", "#000000"))
})

test_that("the key, the legend, the title and the axis labels never overlap, at 480, 900 and 1400 px", {
  skip_if_not_installed("terra")
  r <- temperatureRaster()
  set.seed(1)
  spring <- lagAnalog(r[[4]], r[[5]], tolerance = 0.25, maxDistance = 300, tdiff = 1 / 12)
  # Projected, with large coordinates and a tick at the corner of the plot.
  set.seed(2)
  utm <- terra::rast(nrows = 20, ncols = 20, nlyrs = 3, crs = "EPSG:32617",
                     extent = terra::ext(500000, 700000, 4100000, 4300000))
  terra::values(utm) <- outer(seq_len(400), 1:3, function(i, t) (i %% 20) / 4 + i / 200 + t +
                                 stats::rnorm(1200, sd = 0.1))
  utmVelocity <- gradientVelocity(utm, times = 1:3)
  readme <- "Where April's temperature is found in May, 1999\nnearest cell within 0.25 deg C, up to 300 km"
  plots <- list(
    # The README's picture, at its resolution and margins.
    readme = list(quote(plotLagField(spring, layer = "distance", thin = 3,
                                     col = grDevices::hcl.colors(40, "Viridis"),
                                     asp = 1 / cos(35 * pi / 180), xaxs = "i", yaxs = "i",
                                     legendTitle = "km", xlab = "longitude", ylab = "latitude",
                                     main = readme)),
                  res = 130, mar = c(4, 4, 3.5, 5.5), aspect = 560 / 980),
    projected = list(quote(plotLagField(utmVelocity, main = "Gradient velocity")), res = 72,
                     mar = NULL, aspect = 0.8),
    noLegend = list(quote(plotLagField(spring, thin = 3, legend = FALSE, main = "Analogues")), res = 72,
                    mar = NULL, aspect = 0.6))
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  for (width in c(480, 900, 1400)) {
    for (name in names(plots)) {
      case <- plots[[name]]
      label <- paste(name, width)
      grDevices::png(file, width = width, height = round(width * case$aspect), res = case$res)
      grDevices::dev.control("enable")
      old <- graphics::par(no.readonly = TRUE)
      if (!is.null(case$mar)) graphics::par(mar = case$mar)
      eval(case[[1]])
      ink <- inkOutside()
      axes <- axisLabelBoxes()
      usr <- graphics::par("usr")
      plot <- c(graphics::grconvertX(usr[1:2], "user", "ndc"), graphics::grconvertY(usr[3:4], "user", "ndc"))
      graphics::par(old)
      grDevices::dev.off()
      # Arrows of the field's edge cells may reach out of the plot, each
      # over its halo; the rest is the keys'.
      onField <- ink$what == "arrow" & (ink$left + ink$right) / 2 < plot[2] &
        (ink$bottom + ink$top) / 2 < plot[4] & (ink$bottom + ink$top) / 2 > plot[3]
      ink <- ink[!onField, ]
      # The title lies above the plot: the keys stay below its top.
      expect_true(any(grepl("^text", ink$what)), label = label)
      expect_true(all(ink$top <= plot[4] + 1e-9),
                  label = paste(label, paste(ink$what[ink$top > plot[4] + 1e-9], collapse = ", ")))
      # No label or arrow of the keys runs into another part of them.
      marks <- ink[grepl("^text", ink$what) | ink$what == "arrow", ]
      hits <- overlapping(marks, ink)
      same <- rownames(marks)[hits$i] == rownames(ink)[hits$j]
      hits <- hits[!same, , drop = FALSE]
      expect_identical(nrow(hits), 0L,
                       label = paste(label, paste(marks$what[hits$i], "/", ink$what[hits$j], collapse = "; ")))
      # The lowest y label stays clear of the first x label.
      hits <- overlapping(axes[axes$side == 2, ], axes[axes$side == 1, ])
      expect_identical(nrow(hits), 0L, label = paste(label, "axis labels"))
    }
  }
})

test_that("a layer whose values differ only by rounding is drawn in one colour, labelled with its value", {
  arrowsOf <- array(0.5, c(6, 5, 2))
  set.seed(4)
  cases <- list(
    list("velocities equal but for rounding",
         11.119508023353236 + stats::runif(30) * 7e-14, "11.11951"),
    list("one value", rep(-3.25, 30), "-3.25"),
    list("zero", rep(0, 30), "0"))
  for (case in cases) {
    seen <- drawing(plotLagField(arrowsOf, background = matrix(case[[2]], 6, 5)))
    expect_identical(length(unique(as.vector(seen$colours))), 1L, label = case[[1]])
    numbers <- seen$labels[!is.na(suppressWarnings(as.numeric(seen$labels)))]
    expect_identical(numbers, case[[3]], label = case[[1]])
  }
  # Values that differ in their eighth digit are a range.
  varied <- matrix(11.1195 + seq(0, 1e-4, length.out = 30), 6, 5)
  seen <- drawing(plotLagField(arrowsOf, background = varied))
  expect_gt(length(unique(as.vector(seen$colours))), 20)
})

test_that("the quantile legend labels distinct values with distinct labels", {
  arrowsOf <- array(0.5, c(10, 10, 2))
  set.seed(5)
  cases <- list(
    list("close quantiles", c(3.7301 + sort(stats::runif(95)) * 1e-3, 50, 60, 70, 80, 90)),
    list("merged breaks", c(rep(2, 60), 2 + sort(stats::runif(40)) * 1e-4)),
    list("large numbers", 123456 + c(sort(stats::runif(97)), 1e4, 2e4, 3e4)))
  for (case in cases) {
    seen <- drawing(plotLagField(arrowsOf, background = matrix(case[[2]], 10, 10), breaks = "quantile"))
    numbers <- seen$labels[!is.na(suppressWarnings(as.numeric(seen$labels)))]
    expect_gt(length(numbers), 1L, label = case[[1]])
    expect_false(anyDuplicated(numbers) > 0, label = paste(case[[1]], paste(numbers, collapse = " ")))
  }
})

test_that("arrows with a long tail of lengths are scaled to most of them, the longest cut and said so", {
  skip_if_not_installed("terra")
  r <- temperatureRaster()
  velocity <- gradientVelocity(r[[3:7]], times = (3:7) / 12)
  seen <- drawing(plotLagField(velocity, thin = 3))
  drawn <- seen$value
  len <- sqrt(drawn$dx^2 + drawn$dy^2)
  clip <- attr(drawn, "clip")
  expect_true(is.finite(clip))
  expect_lt(clip, max(len) / 2)
  # The arrows on the field (not the key, right of it) as drawn: the median
  # at least a quarter of the longest, and few too short to show.
  onField <- seen$arrows$x0 <= seen$usr[2]
  a <- seen$arrows[onField, ]
  shown <- sqrt((a$x1 - a$x0)^2 + (a$y1 - a$y0)^2)
  expect_gte(stats::median(shown) / max(shown), 0.25)
  expect_lt(seen$dots / nrow(drawn), 0.05)
  # Those longer than the clip are drawn at its length, dashed; the rest
  # solid, at their own. Each arrow is centred on its cell.
  key <- function(x, y) paste(signif(x, 8), signif(y, 8))
  row <- match(key((a$x0 + a$x1) / 2, (a$y0 + a$y1) / 2), key(drawn$x, drawn$y))
  expect_false(anyNA(row))
  long <- len[row] > clip
  expect_true(any(long))
  scale <- attr(drawn, "scale")
  expect_equal(shown[long], rep(clip * scale, sum(long)))
  expect_equal(shown[!long], scale * len[row][!long])
  lty <- seen$lty[onField]
  expect_true(all(lty[long] != "solid"))
  expect_true(all(lty[!long] == "solid"))
  expect_true(any(grepl("dashed", seen$labels)))
  # A field without such a tail is drawn whole, to its longest arrow.
  even <- array(c(rep(1:5, 6), rep(0, 30)), c(6, 5, 2))
  seen <- drawing(plotLagField(even, thin = 1))
  expect_true(is.na(attr(seen$value, "clip")))
  expect_true(all(seen$lty == "solid"))
  expect_false(any(grepl("dashed", seen$labels)))
})

test_that("a result without values draws an empty map that says so", {
  empty <- array(NA_real_, c(6, 4, 2))
  cases <- list(list("displacements", quote(plotLagField(empty))),
                list("a background alone", quote(plotLagField(empty, background = matrix(NA_real_, 6, 4)))))
  if (requireNamespace("terra", quietly = TRUE)) {
    r <- terra::rast(nrows = 8, ncols = 10, nlyrs = 3, crs = "EPSG:32633", extent = terra::ext(0, 1000, 0, 800))
    terra::values(r) <- NA_real_
    cases <- c(cases, list(list("a search of missing values", quote(plotLagField(lagSearch(r))))))
  }
  for (case in cases) {
    seen <- expect_no_warning(drawing(eval(case[[2]])), message = case[[1]])
    expect_identical(nrow(seen$value), 0L, label = case[[1]])
    expect_true("no values to draw" %in% seen$labels, label = case[[1]])
  }
})
