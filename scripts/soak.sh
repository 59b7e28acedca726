#!/bin/sh
# A long game across routers, run by hand (as root): a namespaced lab (tests/netlab/netlab.sh)
# with veltrock-relay in its core and up to eight veltrock-peer players behind mixed routers (none,
# cone, a cone shared by two, symmetric, a symmetric shared by two), 2 % loss on every link (and,
# with --slow-kbit, a slow link for the third guest), on the mountain with every activity scripted; two guests leave and join again every
# so often. At the end it prints desyncs (ticks whose hashes differ between peers), failures
# (peers that did not end their game cleanly), the peak memory of every process with its size
# after the first minute, and the upstream bytes per second of every guest.
#
#   scripts/soak.sh [--build DIR] [--seconds S] [--players N] [--loss PCT] [--rejoin-every S]
#                   [--slow-kbit KBIT] [--busy-loops-per-core N] [--out DIR]
#
# --busy-loops-per-core N loads the machine as a busy player's is: N busy loops on each core the
# soak may use (its CPU affinity, e.g. under taskset -c 2-7), from the game's start to its end.
# Defaults: build/, 3600 s, 8 players, 2 %, rejoins every 600 s (a third of the game when it is
# shorter than 30 minutes), no busy loops. Exit 0 when there was no desync and no failure, 1
# otherwise, 77 when no namespaced network can be made here.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build" seconds=3600 players=8 loss=2 rejoin="" out="" slow=0 busy=0
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --players) players=$2; shift 2 ;;
        --loss) loss=$2; shift 2 ;;
        --rejoin-every) rejoin=$2; shift 2 ;;
        --slow-kbit) slow=$2; shift 2 ;;
        --busy-loops-per-core) busy=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        *) echo "usage: soak.sh [--build DIR] [--seconds S] [--players N] [--loss PCT] [--rejoin-every S] [--slow-kbit KBIT] [--busy-loops-per-core N] [--out DIR]" >&2; exit 2 ;;
    esac
done
for n in "$seconds" "$players" "$loss" "$slow" "$busy" ${rejoin:+"$rejoin"}; do
    case "$n" in ''|*[!0-9]*) echo "soak: not a number: '$n'" >&2; exit 2 ;; esac
done
[ "$players" -ge 2 ] && [ "$players" -le 8 ] || { echo "soak: 2 to 8 players" >&2; exit 2; }
if [ -z "$rejoin" ]; then
    rejoin=600
    [ "$seconds" -lt 1800 ] && rejoin=$((seconds / 3))
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "soak: skipped: network namespaces need root; not running as root"
    exit 77
fi
. "$here/scripts/busy_loops.sh"
netlab="$here/tests/netlab/netlab.sh"
peer="$build/tests/veltrock-peer" relay="$build/relay/veltrock-relay"
[ -x "$peer" ] && [ -x "$relay" ] || { echo "soak: build veltrock-peer and veltrock-relay first ($build)" >&2; exit 2; }
[ -n "$out" ] || out=$(mktemp -d /tmp/veltrock-soak-XXXXXX)
mkdir -p "$out"

# Named like the test labs (nl<pid>x<n>), so that a later lab sweeps it if this shell dies hard.
lab="nl$$x77"
pids=""
cleanup() {
    busy_loops_stop
    for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
    "$netlab" down "$lab" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Nodes: 1 public (the host), 2 cone:2, 3 symmetric, 4 cone, 5 symmetric:2, 6 public.
"$netlab" up "$lab" public cone:2 symmetric cone symmetric:2 public > "$out/lab.txt"
cat "$out/lab.txt"
for n in 1 2 3 4 5 6; do "$netlab" loss "$lab" "$n" "$loss"; done
echo "every link: $loss % loss"
[ "$slow" -eq 0 ] || "$netlab" rate "$lab" 3 "$slow"

ip netns exec "$lab-core" "$relay" --listen 198.18.0.1:0 > "$out/relay.log" 2>&1 &
pids="$pids $!"
port=""
for _ in $(seq 1 200); do
    port=$(sed -n 's/.*listening on 198\.18\.0\.1:\([0-9]*\).*/\1/p' "$out/relay.log" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "soak: the relay did not start" >&2; exit 1; }
export GXR_RELAY="198.18.0.1:$port" GXR_VERSION_URL=""
unset GXR_NET_LOOPBACK

# Guest slots: namespace and interface whose transmitted bytes are its upstream.
slots="$lab-p2:lan $lab-p2-2:lan $lab-p3:lan $lab-p4:lan $lab-p5:lan $lab-p5-2:lan $lab-p6:wan"
names="Ann Bo Cy Di Ed Flo Gus Hal"
code="$out/code"
start_peer() {  # name namespace args...
    name=$1 ns=$2; shift 2
    ip netns exec "$ns" "$peer" --name "$name" --seconds "$seconds" --every-activity "$@" \
        > "$out/$name.out" 2> "$out/$name.err" &
    echo "$!" > "$out/$name.pid"
    pids="$pids $!"
}
busy_loops_start "$busy"
[ "$busy" -eq 0 ] || echo "busy loops: $busy on each of cores $(busy_loops_cores | tr '\n' ' ')"
start_peer Ann "$lab-p1" --host "$code" --players "$players"
echo "Ann $lab-p1 wan host" > "$out/peers.txt"
i=1
for slot in $slots; do
    [ "$i" -lt "$players" ] || break
    name=$(echo "$names" | cut -d' ' -f$((i + 1)))
    ns=${slot%%:*}
    # Every guest reconnects when the host marks it disconnected, as the game's menus do; the
    # second and third also leave and join again on their own.
    extra="--reconnect"
    [ "$i" -eq 2 ] || [ "$i" -eq 3 ] && extra="$extra --rejoin-every $rejoin"
    # shellcheck disable=SC2086
    start_peer "$name" "$ns" --join "$code" $extra
    echo "$name $ns ${slot#*:} $extra" >> "$out/peers.txt"
    i=$((i + 1))
done
echo "players:"; cat "$out/peers.txt"

tx_bytes() {
    b=$(ip netns exec "$1" cat "/sys/class/net/$2/statistics/tx_bytes" 2>/dev/null || echo 0)
    p=$(ip netns exec "$1" cat "/sys/class/net/$2/statistics/tx_packets" 2>/dev/null || echo 0)
    echo "$b $p"
}
status_kb() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status" 2>/dev/null || true; }

# Until the host plays (bounded), then samples every 5 s until every peer has ended.
limit=$(( $(date +%s) + 300 ))
until grep -q "playing as player 0" "$out/Ann.err" 2>/dev/null; do
    [ "$(date +%s)" -lt "$limit" ] || { echo "soak: the game never started" >&2; cat "$out/Ann.err" >&2; exit 1; }
    sleep 0.5
done
began=$(date +%s)
while read -r name ns ifname _; do echo "$name $(tx_bytes "$ns" "$ifname")"; done < "$out/peers.txt" > "$out/tx-start.txt"
echo "playing from $(date -u +%H:%M:%S) for $seconds s"
hard_end=$((began + seconds + 600))
: > "$out/memory.txt"
while :; do
    alive=0
    now=$(date +%s)
    while read -r name _; do
        pid=$(cat "$out/$name.pid")
        [ -d "/proc/$pid" ] || continue
        alive=1
        # A rejoining guest is the same process throughout.
        echo "$((now - began)) $name $(status_kb "$pid" VmRSS) $(status_kb "$pid" VmHWM)" >> "$out/memory.txt"
    done < "$out/peers.txt"
    if [ "$now" -le $((began + seconds)) ]; then
        while read -r name ns ifname _; do echo "$name $(tx_bytes "$ns" "$ifname")"; done < "$out/peers.txt" > "$out/tx-end.txt"
    fi
    [ "$alive" -eq 1 ] || break
    [ "$now" -lt "$hard_end" ] || { echo "soak: peers still running at the time limit; ending them" >&2; break; }
    sleep 5
done
busy_loops_stop

failures=0
while read -r name _; do
    pid=$(cat "$out/$name.pid")
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    rc=0
    wait "$pid" || rc=$?
    echo "$name $rc" >> "$out/status.txt"
    if [ "$rc" -ne 0 ]; then
        failures=$((failures + 1))
        echo "failure: $name ended with status $rc: $(grep 'veltrock-peer:' "$out/$name.err" | tail -n 3 | tr '\n' ' ')"
    fi
done < "$out/peers.txt"

# Desyncs: ticks hashed by two or more peers with more than one hash.
for f in "$out"/*.out; do
    awk -v who="$(basename "$f" .out)" '$1 == "hash" { print $2, $3, who }' "$f"
done > "$out/hashes.txt"
desyncs=$(awk '{ seen[$1]++; if (!($1 in h)) h[$1] = $2; else if (h[$1] != $2) bad[$1] = 1 }
               END { n = 0; for (t in bad) n++; print n }' "$out/hashes.txt")
shared=$(awk '{ seen[$1]++ } END { n = 0; for (t in seen) if (seen[t] > 1) n++; print n }' "$out/hashes.txt")

echo
echo "== soak: $players players, $seconds s, $loss % loss, rejoins every $rejoin s =="
echo "desyncs: $desyncs (of $shared ticks hashed by two or more peers)"
echo "failures: $failures"
marked=$(cat "$out"/*.err | grep -c "the host marked this player disconnected" || true)
left=$(cat "$out"/*.err | grep -c "veltrock-peer: leaving at tick" || true)
echo "planned departures: $left; guests the host marked disconnected (they reconnected): $marked"
# A peer whose game stood still for a while shows as missing hash ticks (one a second).
echo "hash ticks printed (of $seconds), longest gap in seconds:"
for f in "$out"/*.out; do
    awk -v who="$(basename "$f" .out)" '$1 == "hash" { t = $2 / 60; n++; if (t - last > gap) gap = t - last; last = t }
         END { printf "  %-4s %6d %6d\n", who, n, gap }' "$f"
done
echo "memory (kB): process, resident after the first minute, at the end, peak"
awk '{ if ($1 >= 60 && !($2 in first)) first[$2] = $3; last[$2] = $3; if ($4 > peak[$2]) peak[$2] = $4 }
     END { for (p in peak) printf "  %-4s %8s %8s %8s\n", p, first[p], last[p], peak[p] }' "$out/memory.txt" | sort
echo "upstream (bytes/s over the game):"
span=$(( $(tail -n 1 "$out/memory.txt" | cut -d' ' -f1) ))
[ "$span" -gt "$seconds" ] && span=$seconds
[ "$span" -gt 0 ] || span=1
sort "$out/tx-start.txt" > "$out/tx-start.sorted"
sort "$out/tx-end.txt" > "$out/tx-end.sorted"
join "$out/tx-start.sorted" "$out/tx-end.sorted" | while read -r name a pa b pb; do
    role=guest
    [ "$name" = Ann ] && role=host
    echo "  $name ($role): $(( (b - a) / span )) bytes/s in $(( (pb - pa) / span )) packets/s"
done
echo "logs in $out"
[ "$desyncs" -eq 0 ] && [ "$failures" -eq 0 ] && [ "$shared" -gt 0 ]
