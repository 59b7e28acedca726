#!/usr/bin/env bash
# Compares the output of two builds of the digest program (other options or another compiler).
# usage: digest-compare.sh <name> <digest program> <other name> <other digest program>
set -euo pipefail
[[ $# -eq 4 ]] || { echo "usage: digest-compare.sh <name> <program> <other name> <other program>" >&2; exit 2; }
a_name=$1 a_bin=$2 b_name=$3 b_bin=$4
for bin in "$a_bin" "$b_bin"; do
  [[ -x "$bin" ]] || { echo "digest-compare: no program at $bin" >&2; exit 2; }
done
a_out=$("$a_bin")
b_out=$("$b_bin")
if [[ "$a_out" != "$b_out" ]]; then
  echo "digests differ between $a_name and $b_name:" >&2
  diff <(echo "$a_out") <(echo "$b_out") >&2 || true
  exit 1
fi
echo "$a_out"
echo "digests match between $a_name and $b_name"
