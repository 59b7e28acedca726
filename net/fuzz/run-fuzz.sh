#!/usr/bin/env bash
# Builds the wire fuzzer with clang 14 into its own build tree and runs it for a bounded time on a
# corpus seeded with the golden messages. Usage: run-fuzz.sh <source root> <build dir> [seconds]
set -euo pipefail
src=$1
build=$2
seconds=${3:-60}

cxx=$(command -v clang++-14 || command -v clang++)
cmake -S "$src/net/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"

# A fresh corpus each run: the seeds, written from their hex notation.
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
while read -r name bytes; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    escaped=$(sed -E 's/([0-9A-Fa-f]{2}) ?/\\x\1/g' <<<"$bytes")
    printf "$escaped" >"$corpus/$name"
done <"$src/net/fuzz/seeds.txt"

# Bounded time, memory and single allocations; any sanitizer report or crash fails the test.
"$build/wire_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -malloc_limit_mb=64 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$build/" "$corpus"
