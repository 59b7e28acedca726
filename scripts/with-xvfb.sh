#!/usr/bin/env bash
# Runs a command against a private Xvfb display with Mesa's software OpenGL, then stops the server.
# Usage: with-xvfb.sh <command> [args...]. Xvfb picks a free display number itself (-displayfd).
set -euo pipefail
if [ $# -eq 0 ]; then
    echo "usage: with-xvfb.sh <command> [args...]" >&2
    exit 2
fi
command -v Xvfb >/dev/null || { echo "with-xvfb.sh: Xvfb is not installed" >&2; exit 2; }

fifo_dir=$(mktemp -d)
display_file="$fifo_dir/display"
: >"$display_file"
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp -noreset 3>"$display_file" 2>"$fifo_dir/xvfb.log" &
xvfb_pid=$!
cleanup() {
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    rm -rf "$fifo_dir"
}
trap cleanup EXIT

# Wait (at most 10 s) for the server to report its display number.
for _ in $(seq 1 100); do
    if [ -s "$display_file" ] && grep -q '[0-9]' "$display_file"; then break; fi
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "with-xvfb.sh: Xvfb failed to start:" >&2
        cat "$fifo_dir/xvfb.log" >&2
        exit 2
    fi
    sleep 0.1
done
display=$(tr -dc '0-9' <"$display_file")
if [ -z "$display" ]; then
    echo "with-xvfb.sh: Xvfb reported no display within 10 s" >&2
    exit 2
fi

export DISPLAY=":$display"
export LIBGL_ALWAYS_SOFTWARE=1
export GALLIUM_DRIVER=llvmpipe
export SDL_VIDEODRIVER=x11
# Bounded in time: a hung GL call must not hold the test run.
timeout --kill-after=10 "${VELTROCK_XVFB_TIMEOUT:-240}" "$@"
