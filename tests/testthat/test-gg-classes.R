# The classes' ggplot2 layer: one raster cell per classed cell holding its
# class, the classes in their customary order and colours, the CRS kept.
skip_if_not_installed("ggplot2")
skip_if_not_installed("terra")

test_that("the classes' layer holds every classed cell's class, in the customary order", {
  set.seed(11)
  for (case in 1:10) {
    nx <- sample(4:9, 1)
    ny <- sample(4:9, 1)
    u <- matrix(rnorm(nx * ny, sd = 0.5), nx, ny)
    v <- matrix(rnorm(nx * ny, sd = 0.5), nx, ny)
    u[sample(nx * ny, 3)] <- NA
    v[is.na(u)] <- NA
    classes <- trajectoryClasses(uvField(u, v), years = 10, seeds = 1, nonMoving = 0.5,
                                 slowMoving = 1)
    drop <- case %% 2 == 0
    p <- ggplot2::ggplot() + geom_trajectoryclasses(classes, drop = drop)
    cells <- p$layers[[1]]$data
    codes <- classes[, , "class"]
    at <- cbind(cells$x, cells$y)
    info <- paste("case", case)
    expect_identical(as.character(cells$class), trajectoryClassNames[codes[at]], info = info)
    expect_equal(nrow(cells), sum(!is.na(codes)), info = info)
    fill <- ggplot2::ggplot_build(p)$plot$scales$get_scales("fill")
    expect_identical(fill$get_limits(),
                     if (drop) trajectoryClassNames[sort(unique(codes[!is.na(codes)]))] else
                       trajectoryClassNames, info = info)
    expect_identical(unname(fill$palette(9)[trajectoryClassNames]),
                     unname(trajectoryClassColours), info = info)
  }
})

test_that("a raster's classes keep its CRS, and bad input is refused by name", {
  set.seed(3)
  u <- matrix(0.02 * (1:8 - 4.5), 8, 6)
  v <- matrix(0.02 * (1:6 - 3.5), 8, 6, byrow = TRUE)
  r <- terra::rast(nrows = 6, ncols = 8, nlyrs = 2, crs = "EPSG:32617", names = c("u", "v"),
                   extent = terra::ext(5e5, 5.8e5, 4e6, 4.06e6))
  terra::values(r) <- cbind(as.vector(u[, 6:1]), as.vector(v[, 6:1]))
  classes <- trajectoryClasses(r, years = 50)
  built <- ggplot2::ggplot_build(ggplot2::ggplot() + geom_trajectoryclasses(classes))
  skip_if_not_installed("sf")
  expect_true(sf::st_crs(built$plot$coordinates$crs) == sf::st_crs("EPSG:32617"))
  cells <- built$plot$layers[[1]]$data
  at <- terra::cellFromXY(classes, as.matrix(cells[, c("x", "y")]))
  levels <- terra::levels(classes$class)[[1]]
  expect_identical(as.character(cells$class),
                   levels$class[match(terra::values(classes$class, mat = FALSE)[at], levels$value)])
  expect_error(geom_trajectoryclasses(r), class = "veltrim_error_argument")
  expect_error(geom_trajectoryclasses(classes, col = "red"), "`col`", class = "veltrim_error_argument")
  expect_error(geom_trajectoryclasses(classes, drop = NA), "`drop`", class = "veltrim_error_argument")
})

test_that("the classes' layer draws as it did", {
  skip_if_not_installed("vdiffr")
  u <- matrix(c(rep(0.5, 4), rep(-0.5, 4)), 8, 6)
  classes <- trajectoryClasses(uvField(u, 0 * u), years = 20, nonMoving = 1, slowMoving = 2)
  vdiffr::expect_doppelganger("classes", ggplot2::ggplot() + geom_trajectoryclasses(classes) +
                                ggplot2::coord_equal())
})
