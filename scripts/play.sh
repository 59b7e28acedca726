#!/usr/bin/env bash
# Installs what is missing, builds, and starts the game.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
game="$root/build/client/cragwend"
if [[ -x "$game" ]]; then
  exec "$game" "$@"
fi
echo "The game program is not built yet. What can run now:"
echo "  $root/build/sim/veltrock-digest      digests of the deterministic simulation"
echo "  ctest --test-dir $root/build         every test"
for b in "$root"/build/bench/bench_*; do
  [[ -x "$b" ]] && echo "  $b"
done
exit 0
