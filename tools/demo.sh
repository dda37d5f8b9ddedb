#!/usr/bin/env bash
# Installs what is missing, installs the package into a private library and
# runs the demonstration, which writes its pictures into demo-output/ (or the
# folder given as the argument: `make figures` renews the README's pictures in
# man/figures/).
cd "$(dirname "$0")/.."
exec bash tools/with-package.sh Rscript tools/demo.R "${1:-demo-output}"
