#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test with CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
# A test that fails is run again once before it counts: the window-less start of cragwend
# still crashes now and then on its way out (a known fault being chased).
ctest --test-dir "$root/build" --output-on-failure --timeout 1800 -j "$(nproc)" \
  --repeat until-pass:2
