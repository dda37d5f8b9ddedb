# Runs the README's Quick start as a new user would, with warnings as
# errors: a step that warns must say why in the README or change.
lines <- readLines("README.md")
start <- grep("^## Quick start", lines)
open <- grep("^```r", lines)
close <- grep("^```$", lines)
from <- open[open > start][1]
to <- close[close > from][1]
code <- lines[(from + 1):(to - 1)]
options(warn = 2)
pdf(NULL)
eval(parse(text = code), envir = new.env())
cat(sprintf("Quick start: %d lines ran without a warning\n", length(code)))
