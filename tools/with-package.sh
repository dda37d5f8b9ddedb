#!/usr/bin/env bash
# Installs what is missing, installs the package into a private library and
# runs the given command with that library first on R's search path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
lib="$(mktemp -d)"
trap 'rm -rf "$lib"' EXIT
R CMD INSTALL --no-multiarch --preclean -l "$lib" . >"$lib/install.log" 2>&1 ||
  { cat "$lib/install.log"; exit 1; }
R_LIBS="$lib" "$@"
