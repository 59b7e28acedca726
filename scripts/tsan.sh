#!/usr/bin/env bash
# The thread lane: the threaded libraries (network thread and roles, endpoint, relay, the client's
# session, the engine's task pool) and their tests built with ThreadSanitizer into build-tsan/, and
# those tests run; any report fails the test that caused it. Reports proven false are suppressed
# in scripts/tsan.supp, each with its reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTROCK_TSAN=ON \
  -DVELTROCK_FUZZ=OFF
cmake --build "$build" --target p2p_tests relay_tests net_tests netgame_tests client_tests \
  engine_tests veltrock-relay veltrock-peer
# ThreadSanitizer makes the games run five to fifteen times slower: a quarter as many tests at
# once, so that their games still keep within their bounds.
export VELTROCK_SLOTS_PER_CORE=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

# gtest suites of these source files, as a CTest name pattern.
suites_of() {
  local names
  names=$(grep -ho '^TEST\(_F\|_P\)\?([A-Za-z0-9_]*' "$@" | sed 's/.*(//' | sort -u | paste -sd '|')
  echo "^(.*/)?($names)\\."
}

# All three parts run; the lane fails if any of them did.
status=0
"$root/scripts/ctest.sh" "$build" --output-on-failure --timeout 1800 \
  -L '^(p2p|relay|net|netgame)$' -LE '^(digest|fuzz|netlab)$' || status=1
"$root/scripts/ctest.sh" "$build" --output-on-failure --timeout 1800 -L '^client$' \
  -R "$(suites_of "$root"/client/session/tests/*.cpp)" || status=1
"$root/scripts/ctest.sh" "$build" --output-on-failure --timeout 1800 -L '^engine$' \
  -R "$(suites_of "$root"/engine/tests/task_pool_test.cpp)" || status=1
exit "$status"
