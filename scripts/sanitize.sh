#!/usr/bin/env bash
# The sanitizer lane: the simulation, network, endpoint and relay libraries and their tests built
# with ASan and UBSan into build-sanitize/, and those tests run. (Not the GPU tests: their only
# reports are Mesa's own leaks at exit.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-sanitize"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="-g1" \
  -DVELTROCK_SANITIZE=ON -DVELTROCK_FUZZ=OFF
cmake --build "$build" --target sim_tests sim_mountain_level_tests p2p_tests relay_tests net_tests \
  veltrock-relay
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$root/scripts/ctest.sh" "$build" --output-on-failure --timeout 1800 \
  -L '^(sim|p2p|relay|net)$' -LE '^(digest|fuzz)$'
