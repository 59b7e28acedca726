#!/usr/bin/env bash
# busy_loops.sh as soak.sh uses it: N loops pinned to each core of the caller's affinity, and none
# left behind when the caller stops them, fails, is interrupted or is killed outright; soak.sh
# refuses a count that is not a number.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Two cores of this test's own affinity (one where there is only one).
cores=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
mapfile -t allowed < <(echo "$cores" | tr ',' '\n' | while IFS=- read -r a b; do seq "$a" "${b:-$a}"; done)
pinned="${allowed[0]}"
[[ ${#allowed[@]} -lt 2 ]] || pinned="${allowed[0]},${allowed[1]}"

# A caller shaped like soak.sh: cleanup on EXIT, INT and TERM turned into an exit. It writes the
# loops' pids, then ends as told: stop, fail, or wait to be signalled.
cat >"$work/caller.sh" <<CALLER
#!/bin/sh
set -eu
. "$here/busy_loops.sh"
trap busy_loops_stop EXIT
trap 'exit 130' INT TERM
busy_loops_start 2
echo \$busy_loops_pids | tr ' ' '\\n' > "$work/loops.new" && mv "$work/loops.new" "$work/loops"
case "\$1" in
    stop) started=\$busy_loops_pids; busy_loops_stop
          for p in \$started; do kill -0 "\$p" 2>/dev/null && exit 1; done
          echo stopped > "$work/done" ;;
    fail) false ;;
    wait) i=0; while [ "\$i" -lt 600 ]; do sleep 0.1; i=\$((i + 1)); done ;;
esac
CALLER
chmod +x "$work/caller.sh"

loops_gone() {
    local p
    while read -r p; do ! kill -0 "$p" 2>/dev/null || return 1; done <"$work/loops"
}
# Bounded: a loop notices its caller is gone within a few milliseconds; 10 s on a loaded machine.
wait_loops_gone() {
    for _ in $(seq 1 100); do loops_gone && return 0; sleep 0.1; done
    return 1
}
wait_loops_listed() {
    for _ in $(seq 1 100); do [[ -s "$work/loops" ]] && return 0; sleep 0.1; done
    return 1
}

# Stopped, the loops are gone before the caller goes on.
rm -f "$work/loops" "$work/done"
timeout 30 taskset -c "$pinned" "$work/caller.sh" stop || fail "stop: the caller failed or hung"
[[ -f "$work/done" ]] || fail "stop: loops still running after busy_loops_stop"

# Two loops on each allowed core, each pinned to one of them (just after it starts: bounded wait).
loop_cores() { while read -r p; do taskset -pc "$p" | sed 's/.*: //'; done <"$work/loops" | sort; }
check_cores() {
    local want
    want=$(for c in "${allowed[@]:0:2}"; do echo "$c"; echo "$c"; done | sort)
    for _ in $(seq 1 100); do [[ "$(loop_cores)" == "$want" ]] && return 0; sleep 0.1; done
    fail "loops on cores '$(echo $(loop_cores))', not '$(echo $want)'"
}

# Every way the caller ends leaves no loop: a failing command, Ctrl-C, TERM, and a kill that no
# trap sees.
for how in fail INT TERM KILL; do
    rm -f "$work/loops"
    if [[ $how == fail ]]; then
        status=0
        taskset -c "$pinned" "$work/caller.sh" fail || status=$?
        [[ $status -ne 0 ]] || fail "fail: the caller exited 0"
    else
        # Job control, so that the caller is not started with INT ignored and has its own process
        # group, which gets the signal as a terminal's Ctrl-C would send it.
        set -m
        taskset -c "$pinned" "$work/caller.sh" wait &
        caller=$!
        set +m
        wait_loops_listed || fail "$how: no loops listed"
        [[ $how != INT ]] || check_cores
        # Ctrl-C reaches the whole group; TERM and KILL only the caller, as from another shell.
        target=$caller
        [[ $how != INT ]] || target=-$caller
        kill "-$how" -- "$target"
        wait "$caller" || true
    fi
    wait_loops_gone || fail "$how: loops left running after the caller ended"
done
xargs -r kill -KILL <"$work/loops" 2>/dev/null || true

status=0
"$here/soak.sh" --busy-loops-per-core four >"$work/out" 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "soak.sh took a count that is not a number (status $status)"
grep -q "not a number: 'four'" "$work/out" || fail "soak.sh said: $(cat "$work/out")"

exit $((failures > 0))
