#!/usr/bin/env bash
# Installs what is missing, installs the package into a private library and
# runs its tests.
exec bash "$(dirname "$0")/with-package.sh" Rscript tools/run-tests.R
