# trajectoryClasses(): classes of cells from seeded trajectories.

test_that("hand-built fields take the classes their shape gives them", {
  g <- expand.grid(i = 1:12, j = 1:12)
  at <- function(z) matrix(z, 12)
  classesOf <- function(x, years) {
    className(trajectoryClasses(gradientVelocity(x, times = c(0, 10)), years = years,
                                nonMoving = 0.1, slowMoving = 0.2))
  }
  # A warm spot on a gentle slope: its climate leaves in every direction
  # and none arrives.
  spot <- classesOf(twoFrames(at(with(g, 0.05 * j + 3 * exp(-((i - 6)^2 + (j - 6)^2) / 8))),
                              0.1), 10)
  expect_equal(spot[5:7, 5:7], matrix("source", 3, 3))
  # A coast to the north, cooler northwards: under warming the climate of
  # the coast has nowhere to go; under cooling it moves south, inland, and
  # the southern edge of the data is cut off from warmer cells instead.
  coast <- twoFrames(at(with(g, 15 - 0.5 * j)), 0.03)
  coast[, 9:12, ] <- NA
  warming <- classesOf(coast, 50)
  expect_equal(warming[, 8], rep("boundary sink", 12))
  expect_false(any(warming[, 1:7] == "boundary sink"))
  coast <- twoFrames(at(with(g, 15 - 0.5 * j)), -0.03)
  coast[, 9:12, ] <- NA
  cooling <- classesOf(coast, 50)
  expect_equal(cooling[, 1], rep("boundary sink", 12))
  expect_equal(cooling[, 8], rep("source", 12))
  # A cold hollow, its bottom nudged off the cell's centre so that the
  # bottom cell has a gradient: every neighbour points at it.
  hollow <- classesOf(twoFrames(at(with(g, 0.2 * ((i - 6)^2 + (j - 6)^2) + 0.1 * i)), 0.03), 50)
  expect_equal(hollow[6, 6], "internal sink")
  sinks <- which(hollow == "internal sink", arr.ind = TRUE)
  expect_true(all(abs(sinks[, 1] - 6) <= 1 & abs(sinks[, 2] - 6) <= 1))
  # A valley that falls northwards gathers the trajectories of its sides
  # onto its floor and carries them north.
  g9 <- expand.grid(i = 1:9, j = 1:12)
  valley <- classesOf(twoFrames(matrix(with(g9, 0.3 * (i - 5)^2 - 0.5 * j), 9), 0.03), 150)
  expect_equal(valley[5, 3:10], rep("corridor", 8))
  expect_false(any(valley[c(1:2, 8:9), ] == "corridor"))
})

test_that("a field that spreads diverges and one that gathers converges", {
  u <- matrix(0.02 * (1:12 - 6.5), 12, 12)
  inner <- matrix(TRUE, 12, 12)
  inner[c(1:2, 11:12), ] <- inner[, c(1:2, 11:12)] <- FALSE
  inner[6:7, 6:7] <- FALSE
  spread <- className(trajectoryClasses(uvField(u, t(u)), 10, nonMoving = 0, slowMoving = 0))
  expect_true(all(spread[inner] == "divergence"))
  gather <- className(trajectoryClasses(uvField(-u, -t(u)), 10, nonMoving = 0, slowMoving = 0))
  expect_true(all(gather[inner] == "convergence"))
  # The middle of the gathering field is a hollow its neighbours point at.
  expect_equal(gather[6:7, 6:7], matrix("internal sink", 2, 2))
})

test_that("how far a cell's velocity goes over the period makes it non-moving or slow", {
  cases <- data.frame(speed = c(0.1, 0.39, 0.41, 1.9, 2.1, 0), years = c(50, 50, 50, 50, 50, 10),
                      class = c("non-moving", "non-moving", "slow-moving", "slow-moving", NA,
                                "non-moving"))
  for (k in seq_len(nrow(cases))) {
    u <- matrix(cases$speed[k], 6, 5)
    got <- className(trajectoryClasses(uvField(u, 0 * u), cases$years[k], seeds = 4))
    if (is.na(cases$class[k])) {
      expect_false(any(got %in% c("non-moving", "slow-moving")), info = k)
    } else {
      expect_equal(got, matrix(cases$class[k], 6, 5), info = k)
    }
  }
})

test_that("classes equal those of a pure-R reference on small random fields", {
  set.seed(43)
  speeds <- c(-1, -0.5, 0, 0.25, 0.5, 1)
  for (case in seq_len(40)) {
    nx <- sample(3:7, 1)
    ny <- sample(3:7, 1)
    u <- matrix(sample(speeds, nx * ny, TRUE) * if (case %% 2) 1 else runif(nx * ny), nx, ny)
    v <- matrix(sample(speeds, nx * ny, TRUE) * if (case %% 3) 1 else runif(nx * ny), nx, ny)
    if (case %% 4 == 0) {
      # A hollow: the neighbours of a cell point at it, more or less.
      i <- sample(2:(nx - 1), 1)
      j <- sample(2:(ny - 1), 1)
      for (di in -1:1) for (dj in -1:1) {
        u[i + di, j + dj] <- -di * runif(1, 0.5, 1) + runif(1, -0.3, 0.3)
        v[i + di, j + dj] <- -dj * runif(1, 0.5, 1) + runif(1, -0.3, 0.3)
      }
    }
    u[sample(nx * ny, sample(0:3, 1))] <- NA
    years <- sample(c(1, 2.5, 4, 8), 1)
    k <- sample(1:3, 1)
    limits <- list(nonMoving = sample(c(0, 0.25), 1), slowMoving = sample(c(0.5, 1, 2), 1),
                   sinkEnd = sample(c(0.3, 0.45), 1), sinkStart = sample(c(0.15, 0.3), 1),
                   corridor = sample(c(0.4, 0.7), 1))
    want <- do.call(referenceClasses, c(list(u, v, years, k), limits))
    got <- do.call(trajectoryClasses, c(list(uvField(u, v), years, seeds = k^2), limits))
    text <- function(x) paste(deparse(x), collapse = "")
    label <- paste0("case ", case, ": u = ", text(u), ", v = ", text(v), ", years = ", years,
                    ", k = ", k, ", ", text(limits))
    expect_equal(unname(got[, , "class"]), want$class, info = label)
    expect_equal(unname(got[, , "touched"]), unname(want$touched), info = label)
    expect_equal(unname(got[, , c("start", "end", "through")]),
                 unname(want$counts[, , c("start", "end", "through")]), info = label)
    if (k == 1) {
      # One seed per cell is the centre, where trajectoryCounts() starts.
      centres <- trajectoryCounts(uvField(u, v), years)
      expect_equal(unname(got[, , c("start", "end", "through")]),
                   unname(centres[, , c("start", "end", "through")]), info = label)
    }
  }
})

test_that("results take the input's kind, with class names as levels and the counts", {
  skip_if_not_installed("terra")
  skip_if_not_installed("stars")
  g <- expand.grid(i = 1:10, j = 1:8)
  z <- matrix(with(g, 0.5 * j + 2 * exp(-((i - 4)^2 + (j - 4)^2) / 6)), 10)
  x <- twoFrames(z, 0.05)
  x[8:10, 6:8, ] <- NA
  limits <- list(years = 40, nonMoving = 0.2, slowMoving = 0.5)
  onArray <- do.call(trajectoryClasses, c(list(gradientVelocity(x, times = c(0, 10))), limits))
  expect_identical(typeof(onArray), "integer")
  expect_identical(attr(onArray, "levels"), c("non-moving", "slow-moving", "internal sink",
                                             "boundary sink", "source", "relative sink",
                                             "corridor", "divergence", "convergence"))
  expect_identical(dimnames(onArray)[[3]], c("class", "start", "end", "through", "touched"))
  expect_true(all(is.na(onArray[8:10, 6:8, "class"])))
  # The same cells as a north-up SpatRaster of 1 km cells and as stars.
  r <- terra::rast(aperm(x, c(2, 1, 3))[8:1, , ], extent = terra::ext(0, 10, 0, 8),
                   crs = "+proj=laea +units=km")
  onTerra <- do.call(trajectoryClasses, c(list(gradientVelocity(r, times = c(0, 10))), limits))
  expect_identical(names(onTerra), dimnames(onArray)[[3]])
  expect_true(terra::is.factor(onTerra)[1])
  labels <- terra::levels(onTerra)[[1]]
  expect_identical(labels[[2]][match(terra::values(onTerra[[1]], mat = FALSE), labels[[1]])],
                   as.vector(className(onArray)[, 8:1]))
  expect_equal(terra::values(onTerra$touched, mat = FALSE), as.vector(onArray[, 8:1, "touched"]))
  onStars <- do.call(trajectoryClasses,
                     c(list(gradientVelocity(stars::st_as_stars(r), times = c(0, 10))), limits))
  expect_true(is.factor(onStars$class))
  expect_identical(levels(onStars$class), attr(onArray, "levels"))
  expect_identical(matrix(as.character(onStars$class), 10), className(onArray)[, 8:1])
  expect_equal(unclass(onStars$end), onArray[, 8:1, "end"], ignore_attr = TRUE)
})

test_that("arguments out of range are refused by name", {
  field <- uvField(matrix(1, 4, 4), matrix(0, 4, 4))
  cases <- list(
    list(args = list(seeds = 3), arg = "seeds"),
    list(args = list(seeds = 0), arg = "seeds"),
    list(args = list(nonMoving = -1), arg = "nonMoving"),
    list(args = list(slowMoving = NA), arg = "slowMoving"),
    list(args = list(nonMoving = 5, slowMoving = 2), arg = "slowMoving"),
    list(args = list(sinkEnd = 1.5), arg = "sinkEnd"),
    list(args = list(sinkStart = "a"), arg = "sinkStart"),
    list(args = list(corridor = c(0.5, 0.7)), arg = "corridor"),
    list(args = list(years = 0), arg = "years")
  )
  for (case in cases) {
    args <- utils::modifyList(list(x = field, years = 10), case$args)
    expect_error(do.call(trajectoryClasses, args), paste0("`", case$arg, "`"),
                 class = "veltrim_error_argument")
  }
})

test_that("a global grid gives the same classes whichever column starts it", {
  skip_if_not_installed("terra")
  lon <- seq(-175, 175, by = 10)
  lat <- seq(85, -85, by = -10)
  # A cold hollow on the seam (its bottom just east of -180, so that its
  # cell has a gradient) and a lake across it.
  mean <- outer(lat, lon, function(la, lo) {
    25 * cos(la * pi / 180) + 4 * sin(2 * lo * pi / 180) -
      30 * exp(-(((lo + 354.5) %% 360 - 180)^2 + (la - 5.5)^2) / 150)
  })
  mean[lat %in% c(35, 45, 55), lon %in% c(165, 175)] <- NA
  mean[lat %in% c(55, 65), lon %in% c(-175, -165)] <- NA
  # Its velocity down the gradient (central differences across the seam,
  # so that the field itself does not depend on the cut), in km a year.
  east <- (mean[, c(2:36, 1)] - mean[, c(36, 1:35)]) / (2 * 1112 * cos(lat * pi / 180))
  north <- (rbind(mean[1, ], mean[-18, ]) - rbind(mean[-1, ], mean[18, ])) / (2 * 1112)
  trend <- outer(lat, lon, function(la, lo) 0.5 + 0.2 * cos(lo * pi / 180))
  u <- -trend * east / (east^2 + north^2)
  v <- -trend * north / (east^2 + north^2)
  global <- function(first) {
    cols <- (seq_along(lon) + first - 2) %% length(lon) + 1
    west <- lon[cols[1]] - 5
    r <- terra::rast(ncols = 36, nrows = 18, nlyrs = 2, crs = "EPSG:4326", names = c("u", "v"),
                     extent = terra::ext(west, west + 360, -90, 90))
    terra::values(r) <- cbind(as.vector(t(u[, cols])), as.vector(t(v[, cols])))
    r
  }
  # Columns of a result of the grid that starts at column `first`, back in
  # the order of the grid that starts at -180.
  unrolled <- function(x, first) {
    m <- matrix(terra::values(x, mat = FALSE), 36)
    m[(seq_len(36) - first) %% 36 + 1, ]
  }
  years <- 50
  # The classes the velocities alone decide do not wait for trajectories
  # across the seam.
  first <- lapply(c(1, 19), function(first) {
    classes <- trajectoryClasses(global(first), years, seeds = 1)
    unrolled(classes$class, first)
  })
  alone <- first[[1]] <= 4 | first[[2]] <= 4
  alone[is.na(alone)] <- FALSE
  expect_identical(first[[1]][alone], first[[2]][alone])
  expect_true(any(first[[1]][c(1, 36), ] == 3, na.rm = TRUE))
  counts <- lapply(c(1, 19), function(first) trajectoryCounts(global(first), years))
  expect_identical(unrolled(counts[[1]]$end, 1), unrolled(counts[[2]]$end, 19))
  classes <- lapply(c(1, 19), function(first) trajectoryClasses(global(first), years))
  expect_identical(unrolled(classes[[1]]$class, 1), unrolled(classes[[2]]$class, 19))
  expect_identical(unrolled(classes[[1]]$touched, 1), unrolled(classes[[2]]$touched, 19))
})

test_that("the map of classes keeps its legend within the device, whatever its size", {
  u <- matrix(0.02 * (1:12 - 6.5), 12, 10)
  v <- matrix(0.02 * (1:10 - 5.5), 12, 10, byrow = TRUE)
  classes <- trajectoryClasses(uvField(-u, -v), 10, nonMoving = 0, slowMoving = 0)
  sizes <- data.frame(width = c(480, 900, 1400, 480, 300), height = c(480, 600, 900, 200, 900))
  for (k in seq_len(nrow(sizes))) {
    grDevices::pdf(NULL, width = sizes$width[k] / 96, height = sizes$height[k] / 96)
    drawn <- plotTrajectoryClasses(classes)
    box <- drawn$rect
    # The legend's corners in inches from the device's lower left corner.
    xs <- graphics::grconvertX(c(box$left, box$left + box$w), "user", "inches")
    ys <- graphics::grconvertY(c(box$top - box$h, box$top), "user", "inches")
    plotRight <- graphics::grconvertX(graphics::par("usr")[2], "user", "inches")
    din <- graphics::par("din")
    grDevices::dev.off()
    info <- paste(sizes$width[k], "x", sizes$height[k])
    expect_true(xs[1] >= plotRight && xs[2] <= din[1], info = info)
    expect_true(ys[1] >= 0 && ys[2] <= din[2], info = info)
    expect_identical(drawn$text$y, sort(drawn$text$y, decreasing = TRUE), info = info)
  }
  expect_error(plotTrajectoryClasses(uvField(u, v)), "`x`", class = "veltrim_error_argument")
})

test_that("counts and classes are the same in batches and on any plan", {
  skip_on_cran()
  skip_if_not_installed("terra")
  set.seed(7)
  nx <- 14
  ny <- 11
  # Whole and half cells a year, with zeros (of both signs) and a coast, on
  # a grid round the globe so that batches cross the seam and the poles.
  pick <- function() matrix(sample(c(-1, -0.5, -0, 0, 0.5, 1, runif(4, -2, 2)), nx * ny, TRUE),
                            nx, ny)
  u <- pick()
  v <- pick()
  u[sample(nx * ny, 12)] <- NA
  r <- terraField(u * 2000, v * 1500, 360 / nx, "EPSG:4326", west = -180, south = -90)
  terra::ext(r) <- terra::ext(-180, 180, -90, 90)
  starts <- cbind(runif(300, -180, 180), runif(300, -90, 90))
  run <- function() {
    list(classes = terra::values(trajectoryClasses(r, 30, seeds = 9)),
         counts = terra::values(trajectoryCounts(r, 30, start = starts)))
  }
  whole <- run()
  old <- options(veltrim.trajectoryBatch = 37)
  on.exit(options(old), add = TRUE)
  batched <- run()
  expect_identical(batched, whole)
  oldPlan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(oldPlan), add = TRUE)
  expect_identical(run(), whole)
})
