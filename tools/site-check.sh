#!/usr/bin/env bash
# Opens the site that tools/site.sh built in headless Chromium (Debian's, or
# the one $VELTRIM_CHROMIUM names) and fails on a page that does not load, a
# broken image or link inside the site, or an R error in an example; keeps
# screenshots in site-check/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
exec python3 tools/site-check.py _site site-check
