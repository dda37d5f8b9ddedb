# Ways another program puts a file of the same size and modification time
# in the place of `file`, as `writeOther(path)` writes it: renamed onto it,
# or written over it in place. `other` is a scratch path beside it.
sameStampReplacements <- function(writeOther, other) {
  list(
    renamed = function(file) {
      writeOther(other)
      Sys.setFileTime(other, file.info(file)$mtime)
      file.rename(other, file)
    },
    inPlace = function(file) {
      writeOther(other)
      bytes <- readBin(other, "raw", file.size(other))
      unlink(other)
      was <- file.info(file)$mtime
      writeBin(bytes, file)
      Sys.setFileTime(file, was)
    })
}
