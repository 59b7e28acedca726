#!/usr/bin/env bash
# Builds the digest program with clang (-O2) and compares its output with the gcc build's.
# usage: digest-compare-clang.sh <source dir> <clang build dir> <gcc digest program>
set -euo pipefail
src=$1 clang_dir=$2 gcc_bin=$3
[[ -x "$gcc_bin" ]] || { echo "digest-compare-clang: no program at $gcc_bin" >&2; exit 2; }
clangxx=$(command -v clang++ || command -v clang++-14 || true)
clangc=$(command -v clang || command -v clang-14 || true)
[[ -n "$clangxx" && -n "$clangc" ]] || { echo "digest-compare-clang: clang is not installed" >&2; exit 2; }
launcher=$(command -v ccache || true)
cmake -S "$src" -B "$clang_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTROCK_SIM_ONLY=ON \
  ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher -DCMAKE_C_COMPILER_LAUNCHER=$launcher} \
  -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_C_COMPILER="$clangc" >/dev/null
cmake --build "$clang_dir" --target veltrock-digest >/dev/null
gcc_out=$("$gcc_bin")
clang_out=$("$clang_dir/sim/veltrock-digest")
if [[ "$gcc_out" != "$clang_out" ]]; then
  echo "digests differ between gcc and clang:" >&2
  diff <(echo "$gcc_out") <(echo "$clang_out") >&2 || true
  exit 1
fi
echo "$gcc_out"
echo "digests match between gcc and clang"
