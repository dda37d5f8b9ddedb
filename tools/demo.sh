#!/usr/bin/env bash
# Installs what is missing, installs the package into a private library and
# runs the demonstration, which writes its pictures into man/figures/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
lib="$(mktemp -d)"
trap 'rm -rf "$lib"' EXIT
R CMD INSTALL --no-multiarch --preclean -l "$lib" . >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
R_LIBS="$lib" Rscript tools/demo.R man/figures
