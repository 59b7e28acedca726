#!/usr/bin/env bash
# The thread lane: the threaded libraries (network thread and roles, endpoint, relay, the client's
# session, the engine's task pool) and their tests built with ThreadSanitizer into build-tsan/, and
# those tests run; any report fails the test that caused it. Reports proven false are suppressed
# in scripts/tsan.supp, each with its reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
# ThreadSanitizer makes the games run five to fifteen times slower: the tests' bounds on hangs
# (tests/hang_bound.h) and CTest's time limits are four times as long, so that a slow game
# that still gets there passes and one that hangs still fails.
hang_scale=4
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTROCK_TSAN=ON \
  -DVELTROCK_FUZZ=OFF -DVELTROCK_HANG_SCALE="$hang_scale"
cmake --build "$build" --target p2p_tests relay_tests net_tests netgame_tests client_tests \
  engine_tests veltrock-relay veltrock-peer
# And a quarter as many tests at once, so that their games still keep up with real time.
export VELTROCK_SLOTS_PER_CORE=1
export VELTROCK_HANG_SCALE="$hang_scale"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

# gtest suites of these source files, as a CTest name pattern.
suites_of() {
  local names
  names=$(grep -ho '^TEST\(_F\|_P\)\?([A-Za-z0-9_]*' "$@" | sed 's/.*(//' | sort -u | paste -sd '|')
  echo "^(.*/)?($names)\\."
}

# The games of four veltrock-peer processes run one at a time, after the rest: two side by side
# put eight sanitized games on two cores, whose mountains took over three minutes to build.
processes=$(suites_of "$root"/tests/netgame/peer_processes_test.cpp)

# All four parts run; the lane fails if any of them did.
status=0
"$root/scripts/ctest.sh" "$build" --output-on-failure --timeout 1800 \
  -L '^(p2p|relay|net|netgame)$' -LE '^(digest|fuzz|netlab)$' -E "$processes" || status=1
"$root/scripts/ctest.sh" "$build" --output-on-failure --timeout 1800 -L '^netgame$' \
  -R "$processes" --parallel 1 || status=1
"$root/scripts/ctest.sh" "$build" --output-on-failure --timeout 1800 -L '^client$' \
  -R "$(suites_of "$root"/client/session/tests/*.cpp)" || status=1
"$root/scripts/ctest.sh" "$build" --output-on-failure --timeout 1800 -L '^engine$' \
  -R "$(suites_of "$root"/engine/tests/task_pool_test.cpp)" || status=1
exit "$status"
