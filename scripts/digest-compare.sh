#!/usr/bin/env bash
# Builds the digest program unoptimised (-O0) and compares its output with the optimised one.
# usage: digest-compare.sh <source dir> <-O0 build dir> <optimised digest program>
set -euo pipefail
src=$1 o0_dir=$2 o2_bin=$3
[[ -x "$o2_bin" ]] || { echo "digest-compare: no program at $o2_bin" >&2; exit 2; }
cmake -S "$src" -B "$o0_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTROCK_SIM_ONLY=ON >/dev/null
cmake --build "$o0_dir" --target veltrock-digest >/dev/null
o2_out=$("$o2_bin")
o0_out=$("$o0_dir/sim/veltrock-digest")
if [[ "$o2_out" != "$o0_out" ]]; then
  echo "digests differ between -O2 and -O0:" >&2
  diff <(echo "$o2_out") <(echo "$o0_out") >&2 || true
  exit 1
fi
echo "$o2_out"
echo "digests match between -O2 and -O0"
