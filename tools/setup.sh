#!/usr/bin/env bash
# Installs what building, testing and the demonstration need, from Debian's
# archive, when it is missing; further Debian packages can be named as
# arguments. Safe to run again.
set -euo pipefail

packages=(r-base-dev r-cran-rcpp r-cran-testthat r-cran-roxygen2 r-cran-knitr
          r-cran-rmarkdown r-cran-terra r-cran-stars r-cran-future r-cran-future.apply
          r-cran-progressr r-cran-sf r-cran-wk r-cran-units r-cran-brew r-cran-ncdf4 r-cran-pcict
          r-cran-future.batchtools r-cran-ggplot2 r-cran-vdiffr r-cran-pkgdown r-cran-bslib
          chromium python3 pandoc qpdf make "$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
