# CF NetCDF files: results written row band by row band through ncdf4, one
# variable per layer (per variable with a time axis for the pairs of
# lagMotion()), and the times of climate model calendars read from a file.

isNetCDF <- function(path) grepl("\\.nc$", path, ignore.case = TRUE)

# What a NetCDF file holds beside the values: the unit and long name of
# each variable, and for layers that come one per pair (u_1, u_2, ...) the
# times of the pairs (see cfTimes()).
describeOutput <- function(output, units, longNames, times = NULL) {
  if (is.null(output)) return(NULL)
  output$about <- list(units = units, longNames = longNames, times = times)
  output
}

# The pairs' times as a CF time axis: the file's own values, units and
# calendar for layers read from a model's file, else dates and times in the
# standard calendar; numbers of years or months stay numbers.
cfTimes <- function(grid, layers) {
  if (!is.null(grid$calendar)) {
    return(list(values = grid$calendar$raw[layers], units = grid$calendar$units,
                calendar = grid$calendar$name))
  }
  t <- grid$time
  if (is.null(t)) return(NULL)
  t <- t[layers]
  if (inherits(t, "Date")) {
    return(list(values = as.numeric(t), units = "days since 1970-01-01", calendar = "standard"))
  }
  if (inherits(t, "PCICt")) {
    return(list(values = as.numeric(t), units = "seconds since 1970-01-01 00:00:00",
                calendar = pcictCalendar(t)))
  }
  if (inherits(t, "POSIXct")) {
    return(list(values = as.numeric(t), units = "seconds since 1970-01-01 00:00:00",
                calendar = "standard"))
  }
  list(values = as.numeric(t), units = if (identical(grid$timeStep, "years")) "year" else "",
       calendar = NULL)
}

# The long names of the layers of each kind of result.
layerLongNames <- list(
  search = c(index = "row of the lag table chosen", dx = "eastward displacement to the best match",
             dy = "northward displacement to the best match", distance = "distance to the best match",
             bearing = "bearing of the best match, clockwise from north",
             score = "score of the best match"),
  analog = c(dx = "eastward displacement to the nearest analogue",
             dy = "northward displacement to the nearest analogue",
             distance = "distance to the nearest analogue",
             bearing = "bearing of the nearest analogue, clockwise from north",
             velocity = "analogue velocity of climate change",
             climate = "climate distance to the analogue", analog = "analogue found (1) or not (0)"),
  backward = c(dx = "eastward displacement from the nearest source",
               dy = "northward displacement from the nearest source",
               distance = "distance from the nearest source",
               bearing = "bearing from the nearest source, clockwise from north",
               velocity = "backward analogue velocity of climate change",
               climate = "climate distance to the source", analog = "source found (1) or not (0)"),
  gradient = c(u = "eastward gradient velocity of climate change",
               v = "northward gradient velocity of climate change",
               velocity = "gradient velocity of climate change",
               bearing = "bearing of the gradient velocity, clockwise from north",
               trend = "temporal trend", gradient = "magnitude of the spatial gradient"),
  motion = c(u = "eastward velocity", v = "northward velocity", speed = "speed",
             bearing = "bearing of the motion, clockwise from north", score = "score of the match"))

# A writer of layers by row band (as geoTiffWriter()) into a CF NetCDF file.
# `space`: the cell centres x, y of the stored columns and rows, whether the
# stored axes run east and south, the CRS's WKT and whether it is
# longitude/latitude, and the unit of projected coordinates. The file's
# axes ascend, as GDAL reads NetCDF grids by default. Layers u_1, ..., u_n
# become one variable u with an axis of n pairs: the time of each pair where
# `about$times` has them.
netcdfWriter <- function(path, names, datatype, space, about) {
  if (!requireNamespace("ncdf4", quietly = TRUE)) {
    stop("writing a NetCDF file needs the package ncdf4", call. = FALSE)
  }
  nx <- length(space$x)
  ny <- length(space$y)
  variable <- sub("_[0-9]+$", "", names)
  perPair <- any(duplicated(variable)) || !is.null(about$times)
  if (!perPair) variable <- names
  vars <- unique(variable)
  step <- stats::ave(seq_along(names), variable, FUN = seq_along)
  pairs <- max(step)
  lonlat <- isTRUE(space$lonlat)
  dimX <- ncdf4::ncdim_def(if (lonlat) "lon" else "x", if (lonlat) "degrees_east" else space$unit,
                           sort(space$x))
  dimY <- ncdf4::ncdim_def(if (lonlat) "lat" else "y", if (lonlat) "degrees_north" else space$unit,
                           sort(space$y))
  dims <- list(dimX, dimY)
  if (perPair) {
    times <- about$times
    axis <- if (!is.null(times) && length(times$values) == pairs) {
      ncdf4::ncdim_def("time", times$units, times$values,
                       calendar = if (!is.null(times$calendar)) times$calendar)
    } else {
      ncdf4::ncdim_def("pair", "", seq_len(pairs))
    }
    dims <- c(dims, list(axis))
  }
  # NetCDF's default fill value, which GDAL and terra read as missing.
  fill <- 9.969209968386869e36
  prec <- if (datatype == "FLT8S") "double" else "float"
  wkt <- if (is.character(space$wkt) && nzchar(space$wkt)) space$wkt
  # A grid of one row or column needs GDAL's geotransform, kept with the
  # CRS, to be read back in its place.
  mapped <- !is.null(wkt) || nx == 1L || ny == 1L
  defs <- lapply(vars, function(v) {
    unit <- unname(about$units[v])
    long <- unname(about$longNames[v])
    ncdf4::ncvar_def(v, if (is.null(unit) || is.na(unit)) "" else unit, dims, missval = fill,
                     longname = if (is.null(long) || is.na(long)) v else long, prec = prec)
  })
  if (mapped) defs <- c(defs, list(ncdf4::ncvar_def("crs", "", list(), prec = "integer")))
  nc <- ncdf4::nc_create(path, defs)
  open <- TRUE
  ok <- FALSE
  on.exit(if (!ok) try(ncdf4::nc_close(nc), silent = TRUE))
  ncdf4::ncatt_put(nc, 0, "Conventions", "CF-1.8")
  ncdf4::ncatt_put(nc, dimX$name, "standard_name", if (lonlat) "longitude" else "projection_x_coordinate")
  ncdf4::ncatt_put(nc, dimY$name, "standard_name", if (lonlat) "latitude" else "projection_y_coordinate")
  ncdf4::ncatt_put(nc, dimX$name, "axis", "X")
  ncdf4::ncatt_put(nc, dimY$name, "axis", "Y")
  if (perPair && dims[[3]]$name == "time") {
    ncdf4::ncatt_put(nc, "time", "standard_name", "time")
    ncdf4::ncatt_put(nc, "time", "axis", "T")
  }
  if (mapped) {
    if (!is.null(wkt)) {
      mapping <- if (lonlat) {
        c(list(grid_mapping_name = "latitude_longitude"), wktEllipsoid(wkt))
      } else {
        cfGridMapping(wkt, space$metresPerUnit)
      }
      for (a in names(mapping)) {
        ncdf4::ncatt_put(nc, "crs", a, mapping[[a]],
                         prec = if (is.numeric(mapping[[a]])) "double" else "text")
      }
      ncdf4::ncatt_put(nc, "crs", "crs_wkt", wkt)
      # GDAL's own name for the WKT.
      ncdf4::ncatt_put(nc, "crs", "spatial_ref", wkt)
    }
    ncdf4::ncatt_put(nc, "crs", "GeoTransform", geoTransformText(space$x, space$y, space$res))
    for (v in vars) ncdf4::ncatt_put(nc, v, "grid_mapping", "crs")
  }
  ok <- TRUE
  # Columns west to east and rows south to north, as the axes ascend.
  eastward <- space$x[nx] >= space$x[1]
  southUp <- space$y[ny] >= space$y[1]
  put <- function(v, values, start, count) {
    if (prec == "float" && any(is.infinite(values))) {
      # The NetCDF library writes infinities to a float variable but reports
      # them out of range, which ncdf4 prints and raises.
      printed <- utils::capture.output(failed <- tryCatch({
        ncdf4::ncvar_put(nc, v, values, start, count)
        NULL
      }, error = function(e) e))
      if (!is.null(failed) && !any(grepl("not representable", printed))) {
        stop(paste(c(printed, conditionMessage(failed)), collapse = "; "), call. = FALSE)
      }
    } else {
      ncdf4::ncvar_put(nc, v, values, start, count)
    }
  }
  list(
    write = function(rows, values) {
      cells <- nx * length(rows)
      order <- fileOrder(nx, rows, southUp, eastward)
      first <- if (southUp) rows[1] else ny - rows[length(rows)] + 1L
      for (j in seq_along(names)) {
        block <- values[(j - 1) * cells + order]
        start <- c(1L, first, if (perPair) step[j])
        count <- c(nx, length(rows), if (perPair) 1L)
        put(variable[j], block, start, count)
      }
    },
    finish = function() {
      open <<- FALSE
      ncdf4::nc_close(nc)
    },
    close = function() {
      if (open) {
        open <<- FALSE
        try(ncdf4::nc_close(nc), silent = TRUE)
      }
    }
  )
}

# The times of a SpatRaster's layers in the calendar of the NetCDF files
# they come from, where that is one of the calendars of whole days and a
# fixed year (360_day, 365_day or noleap, 366_day or all_leap): terra gives
# their days as dates of the standard calendar, which spaces them unevenly
# (30 February becomes 1 March) and makes a year of 365.25 days. NULL for
# other calendars, layers not read from such a file, or stamps that were
# changed since. Else the raw values and units of the first file, the
# calendar, seconds since the calendar's year 0, and the year's length in
# seconds.
modelCalendar <- function(x, stamps) {
  if (is.null(stamps) || !inherits(stamps, c("Date", "POSIXct"))) return(NULL)
  src <- tryCatch(terra::sources(x, bands = TRUE), error = function(e) NULL)
  if (is.null(src) || nrow(src) != terra::nlyr(x) || any(!nzchar(src$source)) ||
      !all(grepl("\\.nc\"?(:[^/\\\\]*)?$", src$source, ignore.case = TRUE))) {
    return(NULL)
  }
  files <- unique(src$source)
  axes <- lapply(files, cfTimeAxis)
  if (any(vapply(axes, is.null, TRUE))) return(NULL)
  names <- unique(vapply(axes, `[[`, "", "calendar"))
  if (length(names) != 1L) return(NULL)
  seconds <- raw <- numeric(nrow(src))
  for (k in seq_along(files)) {
    at <- which(src$source == files[k])
    band <- src$bands[at]
    if (any(band > length(axes[[k]]$values))) return(NULL)
    # Stamps set on the raster since it was read are the user's to keep.
    # terra warns of the calendars it reads as the standard one, as it did
    # when the user opened the file.
    read <- terra::time(suppressWarnings(terra::rast(files[k])))[band]
    if (!isTRUE(all(as.numeric(read) == as.numeric(stamps[at])))) return(NULL)
    raw[at] <- axes[[k]]$values[band]
    seconds[at] <- axes[[k]]$origin + raw[at] * axes[[k]]$step
  }
  first <- axes[[match(src$source[1], files)]]
  units <- unique(vapply(axes, `[[`, "", "units"))
  list(name = names, units = first$units, raw = if (length(units) == 1L) raw,
       seconds = seconds, year = first$year)
}

# The time axis of a NetCDF file (one extra dimension besides the grid's),
# from GDAL's metadata: its values, units, calendar, the seconds of one unit
# and of its origin since year 0 of the calendar, and the calendar's year in
# seconds. NULL where the calendar is not one of a fixed year.
cfTimeAxis <- function(file) {
  meta <- tryCatch(terra::describe(file, meta = TRUE), error = function(e) character())
  value <- function(key) {
    hit <- meta[startsWith(meta, paste0(key, "="))]
    if (length(hit)) sub("^[^=]*=", "", hit[1]) else NA_character_
  }
  extra <- gsub("[{}]", "", value("NETCDF_DIM_EXTRA"))
  if (is.na(extra) || grepl(",", extra)) return(NULL)
  calendar <- tolower(value(paste0(extra, "#calendar")))
  days <- switch(calendar, "360_day" = 360, "365_day" = , noleap = 365, "366_day" = , all_leap = 366,
                 NA)
  if (is.na(days)) return(NULL)
  units <- value(paste0(extra, "#units"))
  values <- as.numeric(strsplit(gsub("[{}]", "", value(paste0("NETCDF_DIM_", extra, "_VALUES"))),
                                ",")[[1]])
  parts <- regmatches(units, regexec(paste0("^\\s*(\\w+)\\s+since\\s+(-?\\d+)-(\\d+)-(\\d+)",
                                            "(?:[ T](\\d+):(\\d+)(?::([0-9.]+))?)?"), units))[[1]]
  if (!length(parts) || anyNA(values)) return(NULL)
  step <- switch(tolower(parts[2]), days = , day = , d = 86400, hours = , hour = , hr = , h = 3600,
                 minutes = , minute = , min = 60, seconds = , second = , sec = , s = 1, NA)
  if (is.na(step)) return(NULL)
  n <- suppressWarnings(as.numeric(parts[-(1:2)]))
  n[is.na(n)] <- 0
  months <- if (days == 360) rep(30, 12) else c(31, if (days == 366) 29 else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)
  if (n[2] < 1 || n[2] > 12) return(NULL)
  day <- n[1] * days + sum(months[seq_len(n[2] - 1)]) + n[3] - 1
  list(values = values, units = units, calendar = calendar, step = step,
       origin = day * 86400 + n[4] * 3600 + n[5] * 60 + n[6], year = days * 86400)
}
