# Busy loops that load the cores a script may use (its CPU affinity), sourced by scripts (POSIX sh,
# Linux). busy_loops_start N starts N loops pinned to each of those cores; busy_loops_stop ends them
# and waits for them. Each loop also ends by itself within a few milliseconds once the shell that
# started it is gone, so that none is left behind when that shell is killed outright.

# The cores in this shell's affinity, one a line ("0-2,5" gives 0 1 2 5).
busy_loops_cores() {
    list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$$/status")
    [ -n "$list" ] || { echo "busy loops: no Cpus_allowed_list in /proc/$$/status" >&2; return 1; }
    echo "$list" | tr ',' '\n' | while IFS=- read -r first last; do
        seq "$first" "${last:-$first}"
    done
}

busy_loops_pids=""
busy_loops_start() {  # loops per core
    case "$1" in ''|*[!0-9]*) echo "busy loops: not a number: '$1'" >&2; return 2 ;; esac
    [ "$1" -gt 0 ] || return 0
    cores=$(busy_loops_cores) || return 1
    for core in $cores; do
        for _ in $(seq 1 "$1"); do
            # The inner count keeps the check on the starting shell to one in many iterations.
            taskset -c "$core" sh -c 'while kill -0 "$1" 2>/dev/null; do
                    i=0; while [ "$i" -lt 20000 ]; do i=$((i + 1)); done
                done' busy-loop "$$" &
            busy_loops_pids="$busy_loops_pids $!"
        done
    done
}

busy_loops_stop() {
    for p in $busy_loops_pids; do kill -KILL "$p" 2>/dev/null || true; done
    for p in $busy_loops_pids; do wait "$p" 2>/dev/null || true; done
    busy_loops_pids=""
}
