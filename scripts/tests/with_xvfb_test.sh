#!/usr/bin/env bash
# with-xvfb.sh against a stand-in Xvfb on PATH: a slow start within the limit runs the command on
# the reported display, a start past the limit fails with exit status 2, a server that exits
# fails with exit status 2 and its own log, and the server is stopped in every case.
set -euo pipefail
script="$(cd "$(dirname "$0")/.." && pwd)/with-xvfb.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The stand-in: says something on stderr, waits FAKE_DELAY seconds, then reports display 97 on
# fd 3 (as -displayfd does) and serves until stopped; FAKE_EXIT makes it exit instead.
mkdir "$work/bin"
cat >"$work/bin/Xvfb" <<'FAKE'
#!/usr/bin/env bash
echo "stand-in server starting" >&2
echo $$ >"$FAKE_PID_FILE"
sleep "${FAKE_DELAY:-0}"
[[ -z "${FAKE_EXIT:-}" ]] || { echo "stand-in server gave up" >&2; exit 1; }
echo 97 >&3
exec sleep 100
FAKE
chmod +x "$work/bin/Xvfb"
export PATH="$work/bin:$PATH" FAKE_PID_FILE="$work/server.pid"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
server_stopped() { ! kill -0 "$(cat "$FAKE_PID_FILE")" 2>/dev/null; }

# case: delay, start limit, expected exit status, text expected in the output
run_case() {
    local delay=$1 limit=$2 want_status=$3 want_text=$4 status=0
    FAKE_DELAY=$delay VELTROCK_XVFB_START_TIMEOUT=$limit \
        timeout 60 "$script" sh -c 'echo "display is $DISPLAY"' >"$work/out" 2>&1 || status=$?
    local name="delay $delay, limit $limit"
    [[ $status -eq $want_status ]] || fail "$name: status $status, not $want_status"
    grep -q "$want_text" "$work/out" || fail "$name: no '$want_text' in: $(cat "$work/out")"
    server_stopped || fail "$name: the server was left running"
}

run_case 0 30 0 "display is :97"
run_case 2 30 0 "display is :97"    # slower than a poll or two, well inside the limit
run_case 5 1 2 "no display within 1 s"
# The server's log comes with the failure. Checked where the server has exited: a loaded machine
# may not have run a line of a server that is given only a second.
FAKE_EXIT=1 run_case 0 30 2 "stand-in server gave up"

# The command's own exit status passes through.
status=0
"$script" sh -c 'exit 7' >/dev/null 2>&1 || status=$?
[[ $status -eq 7 ]] || fail "the command's exit status 7 came back as $status"

exit $((failures > 0))
