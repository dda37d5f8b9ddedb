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
               lwd = call$lwd %||% 1)
  }))
  # A halo is an arrow drawn under the arrow itself, in white.
  halo <- !is.null(drawn) & drawn$col == "#FFFFFF"
  image <- calls[[which(routine == "C_image")[1]]]
  list(value = value, xlab = title[[4]], ylab = title[[5]], labels = gsub("\n", " ", labels),
       arrows = if (!is.null(drawn)) drawn[!halo, 1:4], halo = if (!is.null(drawn)) drawn[halo, ],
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
    # The key's arrow is the one above the field.
    a <- seen$arrows
    keyArrow <- a[a$y0 > seen$usr[4], ]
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
