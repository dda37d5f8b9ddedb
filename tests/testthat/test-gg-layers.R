# ggplot2 layers: what they build is the field itself (arrows at the
# thinned cells' centres along the field's vectors, one scale for all and
# for the key), the raster underneath holds the layer's values at their
# cells, and the trajectories keep their lines, starts, ends and CRS.
skip_if_not_installed("ggplot2")
skip_if_not_installed("terra")

# A search result built by hand: arrows of one length (so that any rule
# scaling arrows to their lengths' spread draws them all unclipped) in
# random directions, some cells missing, and a score layer underneath.
handField <- function(nx, ny, crs, res, missing = 0.1) {
  angle <- runif(nx * ny, 0, 2 * pi)
  len <- 3 * res
  dx <- len * cos(angle)
  dy <- len * sin(angle)
  gone <- runif(nx * ny) < missing
  dx[gone] <- NA
  dy[gone] <- NA
  score <- matrix(rnorm(nx * ny), ny, nx)
  layers <- list(dx = matrix(dx, ny, nx), dy = matrix(dy, ny, nx), score = score,
                 distance = matrix(sqrt(dx^2 + dy^2), ny, nx))
  r <- terra::rast(lapply(layers, function(m) terra::rast(m, crs = crs,
                                                            extent = terra::ext(1000, 1000 + nx * res,
                                                                                2000, 2000 + ny * res))))
  names(r) <- names(layers)
  terra::units(r) <- c("m", "m", "", "m")
  r
}

withNullDevice <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expr
}

layerOf <- function(p, geom) {
  built <- ggplot2::ggplot_build(p)
  classes <- vapply(p$layers, function(l) class(l$geom)[1], "")
  lapply(which(classes == geom), function(i) built$data[[i]])
}

test_that("arrows are the field's vectors at the thinned cells, on one scale with the key", {
  set.seed(44)
  for (case in seq_len(30)) {
    nx <- sample(3:9, 1)
    ny <- sample(3:9, 1)
    thin <- sample(1:3, 1)
    res <- sample(c(1, 30, 250), 1)
    r <- handField(nx, ny, "EPSG:32617", res)
    p <- ggplot2::ggplot() + geom_lagfield(r, layer = "score", thin = thin, halo = NA)
    info <- sprintf("case %d: %d x %d cells of %g m, thin %d", case, nx, ny, res, thin)
    segs <- layerOf(p, "GeomSegment")
    arrows <- segs[[1]]
    key <- segs[[2]]
    # The reference: every thin-th column from the west and row from the
    # south, where the field has a vector.
    xy <- terra::xyFromCell(r, seq_len(terra::ncell(r)))
    v <- terra::values(r)
    col <- terra::colFromCell(r, seq_len(terra::ncell(r)))
    row <- ny + 1L - terra::rowFromCell(r, seq_len(terra::ncell(r)))
    keep <- (col - 1L) %% thin == 0 & (row - 1L) %% thin == 0 & is.finite(v[, "dx"])
    want <- data.frame(x = xy[keep, 1], y = xy[keep, 2], dx = v[keep, "dx"], dy = v[keep, "dy"])
    got <- data.frame(x = (arrows$x + arrows$xend) / 2, y = (arrows$y + arrows$yend) / 2,
                      dx = arrows$xend - arrows$x, dy = arrows$yend - arrows$y)
    want <- want[order(want$x, want$y), ]
    got <- got[order(got$x, got$y), ]
    expect_equal(nrow(got), nrow(want), info = info)
    expect_equal(got$x, want$x, info = info)
    expect_equal(got$y, want$y, info = info)
    scale <- got$dx / want$dx
    expect_equal(got$dx, scale[1] * want$dx, info = info)
    expect_equal(got$dy, scale[1] * want$dy, info = info)
    expect_gt(scale[1], 0)
    # The key's arrow is its labelled length at the same scale.
    label <- layerOf(p, "GeomText")[[1]]$label
    expect_equal(key$xend - key$x, scale[1] * as.numeric(sub(" .*", "", trimws(label))),
                 info = info)
    expect_match(label, "m\\s*$", info = info)
  }
})

test_that("the raster underneath holds the chosen layer at its cells, labelled with its unit", {
  set.seed(4)
  r <- handField(6, 4, "EPSG:32617", 10, missing = 0)
  p <- ggplot2::ggplot() + geom_lagfield(r)
  fill <- p$layers[[1]]$data
  at <- terra::cellFromXY(r, as.matrix(fill[, c("x", "y")]))
  expect_equal(fill$value, terra::values(r)[at, "distance"])
  expect_setequal(at, seq_len(terra::ncell(r)))
  built <- ggplot2::ggplot_build(p)
  # Every arrow of this field has one length: the layer is drawn as one value.
  expect_equal(built$plot$scales$get_scales("fill")$name, "distance (m)\n(one value)")
  expect_true(sf::st_crs(built$plot$coordinates$crs) == sf::st_crs("EPSG:32617"))
})

test_that("a field whose values a few outliers stretch is coloured by quantiles, as plotLagField() does", {
  set.seed(5)
  r <- handField(10, 10, "EPSG:32617", 1, missing = 0)
  s <- terra::values(r[["score"]])
  s[1:3] <- 1000
  r[["score"]] <- s
  p <- ggplot2::ggplot() + geom_lagfield(r, layer = "score")
  name <- ggplot2::ggplot_build(p)$plot$scales$get_scales("fill")$name
  expect_match(name, "quantile scale")
  p <- ggplot2::ggplot() + geom_lagfield(r, layer = "score", breaks = "linear")
  expect_no_match(ggplot2::ggplot_build(p)$plot$scales$get_scales("fill")$name, "quantile")
})

test_that("arrays and motion results are drawn in cells, matching plotLagField()'s arrows", {
  set.seed(6)
  field <- function(x, y) sin(x / 3) * cos(y / 4) + sin((x + y) / 7)
  frames <- array(0, c(24, 18, 2))
  for (t in 1:2) frames[, , t] <- outer(1:24 - 2 * t, 1:18 + t, field)
  motion <- lagMotion(frames, radius = 3)
  cases <- list(list(x = motion, lags = NULL),
                list(x = argmaxLagIndexSqDiff(array(rnorm(12 * 9 * 5), c(12, 9, 5)), lagTable("queen")),
                     lags = lagTable("queen")))
  for (case in cases) {
    p <- ggplot2::ggplot() + geom_lagfield(case$x, case$lags, thin = 2)
    base <- withNullDevice(plotLagField(case$x, case$lags, thin = 2))
    s <- attr(base, "scale")
    arrows <- layerOf(p, "GeomSegment")[[2]]
    dots <- layerOf(p, "GeomPoint")
    drawn <- rbind(data.frame(x = (arrows$x + arrows$xend) / 2, y = (arrows$y + arrows$yend) / 2,
                              dx = (arrows$xend - arrows$x) / s, dy = (arrows$yend - arrows$y) / s),
                   if (length(dots) && nrow(dots[[2]])) data.frame(x = dots[[2]]$x, y = dots[[2]]$y,
                                                                   dx = 0, dy = 0))
    drawn <- drawn[order(drawn$x, drawn$y), ]
    base <- base[order(base$x, base$y), ]
    moving <- sqrt(base$dx^2 + base$dy^2) * s >= max(dim(case$x)[1:2]) / 200
    expect_equal(drawn$x, base$x)
    expect_equal(drawn$y, base$y)
    expect_equal(drawn$dx[moving], base$dx[moving])
    expect_equal(drawn$dy[moving], base$dy[moving])
    expect_equal(p$labels$x, "first axis (cells)")
  }
})

test_that("trajectories keep their lines, starts, ends and CRS", {
  skip_if_not_installed("sf")
  years <- 1991:2020
  x <- array(0, c(8, 7, 30))
  for (k in seq_along(years)) {
    x[, , k] <- outer(1:8, 1:7, function(i, j) 15 - 0.5 * j - 0.2 * i) + 0.03 * (years[k] - 1991)
  }
  x[1, 1, ] <- NA
  r <- terra::rast(aperm(x, c(2, 1, 3))[7:1, , ], crs = "EPSG:32617",
                   extent = terra::ext(5e5, 5.4e5, 4e6, 4.035e6))
  tr <- velocityTrajectories(gradientVelocity(r, times = years), years = 100)
  p <- ggplot2::ggplot() + geom_lagfield(gradientVelocity(r, times = years)) + geom_trajectories(tr)
  built <- ggplot2::ggplot_build(p)
  sfLayers <- which(vapply(p$layers, function(l) inherits(l$geom, "GeomSf"), NA))
  expect_length(sfLayers, 3)
  lines <- p$layers[[sfLayers[1]]]$data
  expect_equal(sf::st_geometry(lines), sf::st_geometry(tr[!sf::st_is_empty(tr), ]))
  starts <- sf::st_coordinates(p$layers[[sfLayers[2]]]$data)
  ends <- p$layers[[sfLayers[3]]]$data
  expect_equal(unname(starts), unname(as.matrix(as.data.frame(tr)[, c("x0", "y0")])))
  expect_equal(unname(sf::st_coordinates(ends)), unname(as.matrix(as.data.frame(tr)[, c("x1", "y1")])))
  expect_equal(as.character(ends$end), as.character(tr$end))
  expect_true(sf::st_crs(lines) == sf::st_crs("EPSG:32617"))
  expect_true(sf::st_crs(built$layout$coord_params$crs) == sf::st_crs("EPSG:32617"))
})

test_that("the layers refuse what they cannot draw, with the package's error class", {
  r <- handField(4, 4, "EPSG:32617", 1)
  cases <- list(
    list(call = quote(geom_trajectories(data.frame(a = 1))), msg = "velocityTrajectories"),
    list(call = quote(geom_lagfield(r, key = -1)), msg = "`key`"),
    list(call = quote(geom_lagfield(r, layer = "nope")), msg = "`layer`"))
  for (case in cases) {
    expect_error(eval(case$call), case$msg, class = "veltrim_error_argument")
  }
})

test_that("the layers draw as they did", {
  skip_if_not_installed("vdiffr")
  skip_if_not_installed("sf")
  set.seed(3)
  r <- handField(8, 6, "EPSG:32617", 100, missing = 0.15)
  vdiffr::expect_doppelganger("projected field", ggplot2::ggplot() +
                                geom_lagfield(r, layer = "score") + ggplot2::theme_minimal())
  steady <- array(0, c(10, 8, 4))
  steady[, , 1] <- 1
  steady[, , 2] <- 1
  steady[, , 3] <- outer(1:10, 1:8, function(i, j) (i + j) / 10)
  steady[, , 4] <- sqrt(2)
  dimnames(steady) <- list(NULL, NULL, c("dx", "dy", "score", "distance"))
  vdiffr::expect_doppelganger("array field", ggplot2::ggplot() +
                                geom_lagfield(steady, layer = "score", thin = 2) +
                                ggplot2::coord_equal())
  years <- 1991:2020
  x <- array(0, c(6, 5, 30))
  for (k in seq_along(years)) {
    x[, , k] <- outer(1:6, 1:5, function(i, j) 15 - 0.5 * j - 0.3 * i) + 0.03 * (years[k] - 1991)
  }
  r <- terra::rast(aperm(x, c(2, 1, 3))[5:1, , ], crs = "EPSG:32617",
                   extent = terra::ext(5e5, 5.3e5, 4e6, 4.025e6))
  g <- gradientVelocity(r, times = years)
  vdiffr::expect_doppelganger("trajectories", ggplot2::ggplot() +
                                geom_trajectories(velocityTrajectories(g, years = 100)) +
                                ggplot2::theme_minimal())
})
