#!/usr/bin/env bash
# Installs what is missing, installs the package into a private library and
# runs the demonstration, which writes its pictures into man/figures/.
exec bash "$(dirname "$0")/with-package.sh" Rscript tools/demo.R man/figures
