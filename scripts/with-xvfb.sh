#!/usr/bin/env bash
# Runs a command against a private Xvfb display with Mesa's software OpenGL, then stops the server.
# Usage: with-xvfb.sh <command> [args...]. Xvfb picks a free display number itself (-displayfd).
# VELTROCK_XVFB_START_TIMEOUT: seconds to wait for the server (120: on a small machine busy with
# many tests at once Xvfb's start, keymap compiler included, takes tens of seconds).
# VELTROCK_XVFB_TIMEOUT: seconds the command may run, the server's start included (240).
set -euo pipefail
if [ $# -eq 0 ]; then
    echo "usage: with-xvfb.sh <command> [args...]" >&2
    exit 2
fi
command -v Xvfb >/dev/null || { echo "with-xvfb.sh: Xvfb is not installed" >&2; exit 2; }
start_limit=${VELTROCK_XVFB_START_TIMEOUT:-120}
run_limit=${VELTROCK_XVFB_TIMEOUT:-240}

work_dir=$(mktemp -d)
display_file="$work_dir/display"
xvfb_log="$work_dir/xvfb.log"
: >"$display_file"
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp -noreset 3>"$display_file" 2>"$xvfb_log" &
xvfb_pid=$!
cleanup() {
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work_dir"
}
trap cleanup EXIT

fail_start() {
    echo "with-xvfb.sh: $1; the server's log:" >&2
    cat "$xvfb_log" >&2
    exit 2
}

# The server writes its display number once it accepts clients.
started=$SECONDS
until grep -q '[0-9]' "$display_file"; do
    kill -0 "$xvfb_pid" 2>/dev/null || fail_start "Xvfb exited before it reported a display"
    ((SECONDS - started < start_limit)) ||
        fail_start "Xvfb reported no display within ${start_limit} s"
    sleep 0.1
done
display=$(tr -dc '0-9' <"$display_file")
waited=$((SECONDS - started))
if ((waited > 5)); then
    echo "with-xvfb.sh: Xvfb took ${waited} s to start" >&2
fi

export DISPLAY=":$display"
export LIBGL_ALWAYS_SOFTWARE=1
export GALLIUM_DRIVER=llvmpipe
export SDL_VIDEODRIVER=x11
# Bounded in time: a hung GL call must not hold the test run. The wait for the server counts.
remaining=$((run_limit - waited))
((remaining > 10)) || remaining=10
timeout --kill-after=10 "$remaining" "$@"
