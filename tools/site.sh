#!/usr/bin/env bash
# Builds the reference site into _site/ (not committed) with pkgdown, offline:
# the package is installed into a private library, every help page's
# example and every article is run, and pkgdown does not ask CRAN about the
# package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh r-cran-pkgdown r-cran-bslib r-cran-ggplot2 r-cran-vdiffr
rm -rf _site
exec bash tools/with-package.sh Rscript -e '
  options(pkgdown.internet = FALSE)
  pkgdown::build_site(preview = FALSE, install = FALSE, new_process = FALSE)
'
