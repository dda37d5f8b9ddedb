# Runs the README's Quick start as a new user would, every R block under its
# heading in turn, with warnings as errors: a step that warns must say why
# in the README or change.
lines <- readLines("README.md")
start <- grep("^## Quick start", lines)
end <- c(grep("^## ", lines), length(lines) + 1L)
end <- end[end > start][1]
open <- grep("^```r", lines)
close <- grep("^```$", lines)
open <- open[open > start & open < end]
if (!length(open)) stop("the README's Quick start has no R block")
code <- unlist(lapply(open, function(from) lines[(from + 1):(close[close > from][1] - 1)]))
options(warn = 2)
pdf(NULL)
eval(parse(text = code), envir = new.env())
cat(sprintf("Quick start: %d blocks, %d lines ran without a warning\n", length(open), length(code)))
