library(testthat)
library(veltrim)

test_check("veltrim")
