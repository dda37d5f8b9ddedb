# GeoTIFF put together from pieces: each piece is a GeoTIFF of the whole
# grid that GDAL wrote with only some of its blocks (SPARSE_OK), already
# compressed; the blocks are copied into one file as they are, band by
# band, and the pieces' directory, with the blocks' new places, closes it.
# No value is decoded or encoded again, so the process that puts the file
# together does little more than copy bytes.

tiffTypeSizes <- c(1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 0, 0, 0, 8, 8, 8)

# Unsigned integers of `size` bytes from raw bytes, as doubles (exact below
# 2^53, far beyond any file).
tiffUnsigned <- function(bytes, size, endian) {
  if (size == 1) return(as.double(as.integer(bytes)))
  if (size == 2) return(as.double(readBin(bytes, "integer", length(bytes) / 2, 2, signed = FALSE,
                                          endian = endian)))
  words <- readBin(bytes, "integer", length(bytes) / 4, 4, endian = endian) %% 2^32
  if (size == 4) return(words)
  dim(words) <- c(2L, length(words) / 2)
  if (endian == "little") words[1, ] + words[2, ] * 2^32 else words[2, ] + words[1, ] * 2^32
}

tiffBytes <- function(values, size, endian) {
  if (size == 2) return(writeBin(as.integer(values), raw(), size = 2, endian = endian))
  low <- values %% 2^32
  words <- function(v) writeBin(as.integer(ifelse(v >= 2^31, v - 2^32, v)), raw(), size = 4, endian = endian)
  if (size == 4) return(words(low))
  high <- (values - low) / 2^32
  pairs <- if (endian == "little") rbind(low, high) else rbind(high, low)
  words(as.vector(pairs))
}

# The first directory of a TIFF (classic or BigTIFF): its entries, each with
# the bytes of its values, and where the blocks lie (offset 0 and no bytes:
# a block not written).
tiffLayout <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  bytes <- function(at, n) {
    seek(con, at)
    got <- readBin(con, "raw", n)
    if (length(got) != n) stop("the file ", path, " ends before its directory does", call. = FALSE)
    got
  }
  head <- readBin(con, "raw", 16L)
  order <- rawToChar(head[1:2])
  if (!(order %in% c("II", "MM"))) stop(path, " is not a TIFF file", call. = FALSE)
  endian <- if (order == "II") "little" else "big"
  magic <- tiffUnsigned(head[3:4], 2, endian)
  big <- magic == 43
  if (!big && magic != 42) stop(path, " is not a TIFF file", call. = FALSE)
  word <- if (big) 8 else 4
  at <- if (big) tiffUnsigned(head[9:16], 8, endian) else tiffUnsigned(head[5:8], 4, endian)
  n <- tiffUnsigned(bytes(at, if (big) 8 else 2), if (big) 8 else 2, endian)
  entrySize <- if (big) 20 else 12
  raw <- bytes(at + if (big) 8 else 2, n * entrySize)
  entries <- lapply(seq_len(n), function(k) {
    e <- raw[(k - 1) * entrySize + seq_len(entrySize)]
    type <- tiffUnsigned(e[3:4], 2, endian)
    count <- tiffUnsigned(e[5:(4 + word)], word, endian)
    size <- tiffTypeSizes[type] * count
    field <- e[(5 + word):entrySize]
    list(tag = tiffUnsigned(e[1:2], 2, endian), type = type, count = count,
         data = if (size <= word) field[seq_len(size)] else bytes(tiffUnsigned(field, word, endian), size))
  })
  tags <- vapply(entries, `[[`, 1, "tag")
  numbers <- function(tag) {
    e <- entries[[match(tag, tags)]]
    tiffUnsigned(e$data, tiffTypeSizes[e$type], endian)
  }
  # Strips, or tiles.
  where <- if (273 %in% tags) c(273, 279) else c(324, 325)
  list(endian = endian, big = big, entries = entries, tags = tags, where = where,
       offsets = numbers(where[1]), counts = numbers(where[2]))
}

# Writes a TIFF block by block: add(piece, file, blocks) copies the given
# blocks of a piece (tiffLayout() of its file) in, in the order given;
# finish(layout) writes the directory of `layout` with the blocks' new
# places, and gives the file's size. BigTIFF where the pieces are, or where
# the blocks end beyond what a classic TIFF can address.
tiffAssembler <- function(path, blocks) {
  con <- file(path, "w+b")
  open <- TRUE
  # Room for either header; blocks follow.
  writeBin(raw(16L), con)
  at <- 16
  offsets <- rep(0, blocks)
  counts <- rep(0, blocks)
  close <- function() {
    if (open) {
      open <<- FALSE
      base::close(con)
    }
  }
  add <- function(piece, file, which) {
    source <- base::file(file, "rb")
    on.exit(base::close(source))
    for (b in which) {
      n <- piece$counts[b]
      if (n > 0) {
        seek(source, piece$offsets[b])
        data <- readBin(source, "raw", n)
        if (length(data) != n) stop("the piece ", file, " ends before its block ", b, call. = FALSE)
        writeBin(data, con)
      }
      offsets[b] <<- if (n > 0) at else 0
      counts[b] <<- n
      at <<- at + n
    }
  }
  addBytes <- function(data, b) {
    writeBin(data, con)
    offsets[b] <<- at
    counts[b] <<- length(data)
    at <<- at + length(data)
  }
  finish <- function(layout) {
    big <- layout$big || at + 2^20 + sum(vapply(layout$entries, function(e) length(e$data), 1)) +
      16 * blocks >= 2^32
    endian <- layout$endian
    word <- if (big) 8 else 4
    entries <- layout$entries
    place <- if (big) 16 else 4
    entries[[match(layout$where[1], layout$tags)]] <- list(tag = layout$where[1], type = place,
                                                          count = blocks, data = tiffBytes(offsets, word, endian))
    entries[[match(layout$where[2], layout$tags)]] <- list(tag = layout$where[2], type = place,
                                                          count = blocks, data = tiffBytes(counts, word, endian))
    if (!big && any(vapply(entries, `[[`, 1, "type") >= 16)) {
      stop("a piece holds 64-bit entries that a classic TIFF cannot", call. = FALSE)
    }
    # The directory on a word boundary, its entries' values after it.
    if (at %% 2 == 1) {
      writeBin(raw(1L), con)
      at <<- at + 1
    }
    ifd <- at
    n <- length(entries)
    head <- if (big) 8 else 2
    entrySize <- if (big) 20 else 12
    extra <- ifd + head + n * entrySize + word
    directory <- list(tiffBytes(n, if (big) 8 else 2, endian))
    values <- list()
    for (e in entries) {
      data <- e$data
      field <- if (length(data) <= word) c(data, raw(word - length(data))) else {
        if (length(data) %% 2 == 1) data <- c(data, raw(1L))
        values[[length(values) + 1L]] <- data
        start <- extra
        extra <- extra + length(data)
        tiffBytes(start, word, endian)
      }
      directory[[length(directory) + 1L]] <- c(tiffBytes(e$tag, 2, endian), tiffBytes(e$type, 2, endian),
                                               tiffBytes(e$count, word, endian), field)
    }
    directory[[length(directory) + 1L]] <- raw(word)
    writeBin(unlist(c(directory, values)), con)
    # The header, pointing at the directory.
    magic <- charToRaw(if (endian == "little") "II" else "MM")
    header <- if (big) c(magic, tiffBytes(43, 2, endian), tiffBytes(8, 2, endian), raw(2L), tiffBytes(ifd, 8, endian))
              else c(magic, tiffBytes(42, 2, endian), tiffBytes(ifd, 4, endian))
    seek(con, 0, rw = "write")
    writeBin(header, con)
    close()
    extra
  }
  list(add = add, addBytes = addBytes, finish = finish, close = close)
}

# Tiles whose results can go into pieces: bands of whole rows, whose
# strips then hold no other band's rows. The strips take the most rows (up
# to what the writer would take) that every band's first row in the file
# starts a strip at; NULL when the tiles are no bands.
pieceRows <- function(tiles, geometry, layers, datatype) {
  nx <- geometry$ncols
  ny <- geometry$nrows
  if (any(tiles$c0 != 1L | tiles$c1 != nx)) return(NULL)
  # Rows before each band's first in the file, which runs north to south.
  before <- if (geometry$northDown) tiles$r0 - 1L else ny - tiles$r1
  most <- stripRows(nx, ny, layers, datatype)
  rows <- Filter(function(d) all(before %% d == 0L), seq_len(most))
  max(rows)
}

# The sink a tiled run's layers go to, and the tiles' context with what
# they need to write pieces: a GeoTIFF of bands of whole rows is written in
# pieces where the tiles run, with `layers` (see pieceContext()) and what
# it needs in `extra`; another file by fileSink(), a result in memory by
# memorySink().
tileSink <- function(output, grid, tiles, context, names, layers, extra = list()) {
  rows <- if (!is.null(output) && !isNetCDF(output$file) && !is.null(grid$tiffGeometry)) {
    pieceRows(tiles, grid$tiffGeometry, length(names), output$datatype)
  }
  if (is.null(rows)) {
    return(list(context = context,
                sink = if (is.null(output)) memorySink(grid) else fileSink(output, grid, names)))
  }
  context$piece <- c(pieceContext(output, grid, names, rows, layers), extra)
  context$store <- storePiece
  list(context = context, sink = pieceSink(output, grid, tiles, context))
}

# The name of tile k's piece beside the partial file: of its form, so that
# removeStalePartials() knows it.
pieceFile <- function(partial, k) {
  paste0(sub("\\.[A-Za-z]+$", "", partial), "-piece", k, sub("^.*(\\.[A-Za-z]+)$", "\\1", partial))
}

# What the tiles writing pieces need: `layers(tile, part, at, context)`, a
# function of this package (sent to the workers by name) that gives the
# layers of a tile's cells `at` one after another.
pieceContext <- function(output, grid, names, rows, layers) {
  list(file = output$file, partial = output$partial, geometry = grid$tiffGeometry, names = names,
       datatype = output$datatype, rows = rows, layers = layers)
}

# Writes tile k's layers into its piece and gives what the file is put
# together from: the piece's layout and each layer's least and greatest
# value (for the statistics GDAL keeps in the file). Run where the tile
# ran; a process that cannot see the partial file (a worker on another
# host) gives the part back for the main process to write. A piece written
# after the run gave up (another tile failed) is removed again: the main
# process removes its partial file before the pieces.
storePiece <- function(tile, part, context, k, force = FALSE) {
  piece <- context$piece
  if (!force && !file.exists(piece$partial)) return(part)
  file <- pieceFile(piece$partial, k)
  # GDAL reports a failed write as a warning: here it fails the tile.
  writing(piece, writePiece(tile, part, context, file))
  if (!force && !file.exists(piece$partial)) {
    unlink(file, expand = FALSE)
    return(part)
  }
  layout <- tiffLayout(file)
  c(list(piece = file, layout = layout), pieceStatistics(layout, length(piece$names)))
}

writePiece <- function(tile, part, context, file) {
  piece <- context$piece
  geometry <- piece$geometry
  nx <- geometry$ncols
  names <- piece$names
  writer <- geoTiffWriter(geometryTemplate(geometry, names), file, piece$datatype,
                          geometry$northDown, geometry$eastward, piece = TRUE, rows = piece$rows)
  on.exit(writer$close())
  # Whole strips of about 2^18 cells at a time, so that beyond the tile's
  # part only a few MB of layers are held.
  step <- max(1L, (2^18 %/% nx) %/% piece$rows) * piece$rows
  width <- tile$c1 - tile$c0 + 1L
  for (from in seq(tile$r0, tile$r1, by = step)) {
    rows <- from:min(tile$r1, from + step - 1L)
    block <- tile
    block$r0 <- rows[1]
    block$r1 <- rows[length(rows)]
    n <- width * length(rows)
    values <- piece$layers(block, part, seq.int((rows[1] - tile$r0) * width + 1L, length.out = n),
                           context)
    writer$write(rows, values)
  }
  writer$finish()
}

# Each layer's least and greatest value in a piece, as GDAL keeps them in
# the file (NA for a layer all missing): decimals of 14 digits, which read
# back as numbers and written again give the same decimals.
pieceStatistics <- function(layout, layers) {
  metadata <- layout$entries[[match(42112, layout$tags)]]
  text <- if (!is.null(metadata)) rawToChar(metadata$data[metadata$data != as.raw(0)]) else ""
  value <- function(name) {
    vapply(seq_len(layers) - 1L, function(j) {
      pattern <- sprintf("<Item name=\"%s\" sample=\"%d\">([^<]*)</Item>", name, j)
      found <- regmatches(text, regexec(pattern, text))[[1]]
      if (length(found) < 2L) NA_real_ else suppressWarnings(as.numeric(found[2]))
    }, 1)
  }
  list(low = value("STATISTICS_MINIMUM"), high = value("STATISTICS_MAXIMUM"))
}

# Puts the file together from the tiles' pieces, band by band in the order
# the bands come, each piece removed once its blocks are in. A block that
# GDAL left out of a piece (all missing) gets the block GDAL writes for
# missing values, and the statistics GDAL keeps (each layer's least and
# greatest value) are those of the whole grid: both are taken from small
# files written as the whole file would have been.
pieceSink <- function(output, grid, tiles, context) {
  piece <- context$piece
  geometry <- piece$geometry
  names <- piece$names
  blocks <- (geometry$nrows - 1L) %/% piece$rows + 1L
  pieces <- pieceFile(output$partial, seq_len(nrow(tiles)))
  scratch <- pieceFile(output$partial, 0L)
  assembler <- NULL
  abandon <- function() {
    if (!is.null(assembler)) assembler$close()
    removeOwnFiles(output)
    # After the partial file, which tells the workers to stop writing.
    own <- c(pieces, scratch)
    own <- c(own, paste0(own, ".aux.xml"))
    unlink(own[file.exists(own)], expand = FALSE)
  }
  tryCatch(assembler <- writing(output, tiffAssembler(output$partial, blocks)),
           error = function(e) {
             abandon()
             stop(e)
           })
  layout <- NULL
  low <- rep(Inf, length(names))
  high <- rep(-Inf, length(names))
  missing <- list()
  # The strips of the file that hold tile t's rows.
  stripsOf <- function(t) {
    first <- if (geometry$northDown) t$r0 else geometry$nrows - t$r1 + 1L
    ((first - 1L) %/% piece$rows + 1L):((first + t$r1 - t$r0 - 1L) %/% piece$rows + 1L)
  }
  # A small file written as the whole file is, with `values` in it.
  writeScratch <- function(ncols, nrows, values) {
    template <- terra::rast(ncols = ncols, nrows = nrows, nlyrs = length(names), names = names,
                            extent = terra::ext(0, ncols, 0, nrows))
    writer <- geoTiffWriter(template, scratch, piece$datatype, TRUE, TRUE, rows = nrows)
    on.exit(writer$close())
    writer$write(seq_len(nrows), values)
    writer$finish()
    layout <- tiffLayout(scratch)
    con <- file(scratch, "rb")
    seek(con, layout$offsets[1])
    layout$bytes <- readBin(con, "raw", layout$counts[1])
    close(con)
    unlink(c(scratch, paste0(scratch, ".aux.xml")), expand = FALSE)
    layout
  }
  # The bytes GDAL writes for a strip of `rows` rows all missing.
  emptyStrip <- function(rows) {
    key <- as.character(rows)
    if (is.null(missing[[key]])) {
      empty <- writeScratch(geometry$ncols, rows, rep(NA_real_, geometry$ncols * rows * length(names)))
      missing[[key]] <<- empty$bytes
    }
    missing[[key]]
  }
  list(
    collect = function(tiles, parts, expand = NULL) {
      for (k in seq_len(nrow(tiles))) {
        t <- tiles[k, ]
        part <- parts[[k]]
        # Written here when the worker could not.
        if (is.null(part$piece)) part <- writing(output, storePiece(t, part, context, t$id, force = TRUE))
        strips <- stripsOf(t)
        writing(output, {
          got <- part$layout
          if (is.null(layout)) layout <<- got
          if (length(got$offsets) != blocks || got$big != layout$big) {
            stop("the piece ", part$piece, " is not laid out as the file is", call. = FALSE)
          }
          for (b in strips) {
            if (got$counts[b] > 0) {
              assembler$add(got, part$piece, b)
            } else {
              rows <- min(piece$rows, geometry$nrows - (b - 1L) * piece$rows)
              assembler$addBytes(emptyStrip(rows), b)
            }
          }
        })
        unlink(c(part$piece, paste0(part$piece, ".aux.xml")), expand = FALSE)
        low <<- pmin(low, part$low, na.rm = TRUE)
        high <<- pmax(high, part$high, na.rm = TRUE)
      }
    },
    finish = function() {
      writing(output, {
        # A layer all missing has no statistics, as in a file written whole.
        unseen <- low > high
        stats <- writeScratch(2L, 1L, as.vector(rbind(replace(low, unseen, NA),
                                                       replace(high, unseen, NA))))
        keep <- layout$tags != 42112
        entries <- c(layout$entries[keep], stats$entries[stats$tags == 42112])
        tags <- vapply(entries, `[[`, 1, "tag")
        layout$entries <- entries[order(tags)]
        layout$tags <- sort(tags)
        size <- assembler$finish(layout)
        if (!isTRUE(file.size(output$partial) == size)) {
          stop("the file holds ", file.size(output$partial), " bytes of the ", size, " written",
               call. = FALSE)
        }
      })
      finishOutput(output, grid)
    },
    abandon = abandon
  )
}
