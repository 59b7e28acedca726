#!/usr/bin/env bash
# Runs CTest on a build tree with as many tests at once as the machine's cores can carry: four
# "cpu" slots per core (the unit of the tests' RESOURCE_GROUPS, cmake/Testing.cmake), so that tests
# that mostly wait run beside tests that compute. usage: ctest.sh <build dir> [ctest options...]
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: ctest.sh <build dir> [ctest options...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
# A build whose code runs several times slower (ThreadSanitizer) asks for fewer slots per core
# with VELTROCK_SLOTS_PER_CORE; never fewer than one whole core's four.
per_core=${VELTROCK_SLOTS_PER_CORE:-4}
slots=$((per_core * $(nproc)))
((slots >= 4)) || slots=4
resources="$build/cpu-resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
  "$slots" >"$resources"
exec ctest --test-dir "$build" --resource-spec-file "$resources" -j "$slots" "$@"
