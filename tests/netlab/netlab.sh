#!/bin/sh
# A small internet in network namespaces, for tests that need routers between peers.
#
#   netlab.sh up LAB KIND[:COUNT][@M]...
#                                      one node per KIND, numbered from 1 in the order given;
#                                      COUNT players behind a router (default 1); @M puts the
#                                      node's outside end on node M's link (an earlier node)
#   netlab.sh down LAB                 ends the lab's processes and removes its namespaces
#   netlab.sh loss LAB N PCT           drops PCT % of the packets to and from node N (0: none,
#                                      100: the link is dark)
#   netlab.sh delay LAB N MS JITTER TOOL SECONDS
#                                      holds every packet to and from node N for MS +- JITTER ms,
#                                      through the TUN forwarder TOOL, for at most SECONDS
#                                      (MS 0: no delay)
#   netlab.sh rate LAB N KBIT          limits node N's link to KBIT kbit/s each way (0: no limit)
#   netlab.sh block LAB on|off         drops all traffic between nodes in the core; the relay stays
#   netlab.sh sweep                    removes the labs of test processes that are gone
#
# The core namespace LAB-core routes between the nodes and holds the relay address 198.18.0.1.
# Node N's link to the core is 198.18.N.0/24 (core .1 on eN, node .2 on wan). A "public" node is
# the player itself on 198.18.N.2 (namespace LAB-pN). Any other node is a router LAB-rN with its
# players behind it: the first is LAB-pN on 10.N.0.2, the K-th (K from 2) LAB-pN-K on 10.N.(K-1).2,
# each on a veth of its own. A node given @M has no link of its own: its outside end joins node
# M's link (a bridge in the core) as 198.18.M.(100+N), so that the two nodes reach each other in
# one routed hop, not through the core; loss and delay rules see only its traffic to the core.
# Router kinds (nftables): "cone" masquerades keeping the port for
# every destination; "symmetric" masquerades to a random port per destination; both take only
# replies from the outside and drop the rest silently. "cone-answering" is a cone router whose
# own address answers unsolicited packets (a port-unreachable message) instead of dropping them.
# A delayed node's packets to another delayed node are held once, by the sender's forwarder.
# LAB is a name of letters, digits and dashes that the caller makes unique per run.
set -eu

die() { echo "netlab: $*" >&2; exit 1; }

check_name() {
    case "$1" in
        ''|*[!A-Za-z0-9-]*) die "bad lab name '$1'" ;;
    esac
}

check_number() {
    case "$1" in
        ''|*[!0-9]*) die "not a number: '$1'" ;;
    esac
}

nsx() { ns=$1; shift; ip netns exec "$ns" "$@"; }

add_core() {
    core="$1-core"
    ip netns add "$core"
    nsx "$core" ip link set lo up
    nsx "$core" ip addr add 198.18.0.1/32 dev lo
    nsx "$core" sysctl -qw net.ipv4.ip_forward=1
    nsx "$core" sysctl -qw net.ipv4.conf.all.rp_filter=0
    # The local table after the delay rules, so that packets to the relay can be held too.
    nsx "$core" ip rule add pref 30000 lookup local
    nsx "$core" ip rule del pref 0 lookup local
}

# A veth between the core and namespace $2 (the node's outside end, named wan).
link_core() {
    lab=$1 edge=$2 n=$3
    ip -n "$lab-core" link add "e$n" type veth peer name wan netns "$edge"
    ip -n "$lab-core" addr add "198.18.$n.1/24" dev "e$n"
    ip -n "$lab-core" link set "e$n" up
    outside_up "$edge" "198.18.$n.2" "198.18.$n.1"
}

# The node's end of its outside link: address and default route.
outside_up() {
    edge=$1 address=$2 gateway=$3
    ip -n "$edge" link set lo up
    ip -n "$edge" addr add "$address/24" dev wan
    ip -n "$edge" link set wan up
    ip -n "$edge" route add default via "$gateway"
}

# Node N's outside end (wan in namespace $2) on node M's link, which becomes a bridge in the core.
join_link() {
    lab=$1 edge=$2 n=$3 m=$4
    core="$lab-core"
    ip -n "$core" link show "e$m" >/dev/null 2>&1 || die "node $n: no node $m to share a link with"
    if ! ip -n "$core" link show "b$m" >/dev/null 2>&1; then
        ip -n "$core" link add "b$m" type bridge
        ip -n "$core" addr del "198.18.$m.1/24" dev "e$m"
        ip -n "$core" link set "e$m" master "b$m"
        ip -n "$core" addr add "198.18.$m.1/24" dev "b$m"
        ip -n "$core" link set "b$m" up
    fi
    ip -n "$core" link add "e$n" type veth peer name wan netns "$edge"
    ip -n "$core" link set "e$n" master "b$m"
    ip -n "$core" link set "e$n" up
    outside_up "$edge" "198.18.$m.$((100 + n))" "198.18.$m.1"
}

# Node N's outside end: a link of its own to the core, or a place on node M's link.
link_outside() {
    lab=$1 edge=$2 n=$3 m=$4
    if [ -z "$m" ]; then link_core "$lab" "$edge" "$n"; else join_link "$lab" "$edge" "$n" "$m"; fi
}

outside_address() {
    n=$1 m=$2
    if [ -z "$m" ]; then echo "198.18.$n.2"; else echo "198.18.$m.$((100 + n))"; fi
}

router_rules() {
    kind=$1
    masq="masquerade"
    [ "$kind" = symmetric ] && masq="masquerade random"
    input_drop='iifname "wan" ct state != { established, related } drop'
    [ "$kind" = cone-answering ] && input_drop='iifname "wan" accept'
    cat <<RULES
table ip nat {
    chain outbound { type nat hook postrouting priority srcnat; oifname "wan" $masq; }
}
table ip filter {
    chain forwarded {
        type filter hook forward priority filter; policy accept;
        iifname "wan" ct state != { established, related } drop
    }
    chain inbound { type filter hook input priority filter; policy accept; $input_drop; }
}
RULES
}

player_name() {
    lab=$1 n=$2 k=$3
    if [ "$k" -eq 1 ]; then echo "$lab-p$n"; else echo "$lab-p$n-$k"; fi
}

# Player K behind router N: its own veth (lanK-1 in the router, lan in the player).
add_player_behind() {
    lab=$1 n=$2 k=$3
    r="$lab-r$n" p=$(player_name "$lab" "$n" "$k") s=$((k - 1))
    ip netns add "$p"
    ifname=lan
    [ "$k" -gt 1 ] && ifname="lan$s"
    ip -n "$r" link add "$ifname" type veth peer name lan netns "$p"
    ip -n "$r" addr add "10.$n.$s.1/24" dev "$ifname"
    ip -n "$r" link set "$ifname" up
    ip -n "$p" link set lo up
    ip -n "$p" addr add "10.$n.$s.2/24" dev lan
    ip -n "$p" link set lan up
    ip -n "$p" route add default via "10.$n.$s.1"
    echo "  player $k: $p on 10.$n.$s.2"
}

add_router() {
    lab=$1 n=$2 kind=$3 count=$4 m=$5
    r="$lab-r$n"
    ip netns add "$r"
    link_outside "$lab" "$r" "$n" "$m"
    nsx "$r" sysctl -qw net.ipv4.ip_forward=1
    router_rules "$kind" | nsx "$r" nft -f -
    echo "node $n: $kind router $r on $(outside_address "$n" "$m")"
    k=1
    while [ "$k" -le "$count" ]; do
        add_player_behind "$lab" "$n" "$k"
        k=$((k + 1))
    done
}

up() {
    lab=$1; shift
    check_name "$lab"
    trap 'down "$lab"' EXIT INT TERM
    add_core "$lab"
    echo "core $lab-core: relay address 198.18.0.1"
    n=0
    for node in "$@"; do
        n=$((n + 1))
        m=""
        case "$node" in
            *@*) m=${node##*@} node=${node%@*}
                 check_number "$m"
                 [ "$m" -ge 1 ] && [ "$m" -lt "$n" ] || die "node $n: @$m is not an earlier node" ;;
        esac
        kind=${node%%:*} count=1
        [ "$kind" != "$node" ] && count=${node#*:}
        check_number "$count"
        [ "$count" -ge 1 ] && [ "$count" -le 200 ] || die "bad player count '$count'"
        case "$kind" in
            public)
                [ "$count" -eq 1 ] || die "a public node has one player"
                ip netns add "$lab-p$n"
                link_outside "$lab" "$lab-p$n" "$n" "$m"
                echo "node $n: public, player $lab-p$n on $(outside_address "$n" "$m")"
                ;;
            cone|cone-answering|symmetric) add_router "$lab" "$n" "$kind" "$count" "$m" ;;
            *) die "unknown node kind '$kind'" ;;
        esac
    done
    trap - EXIT INT TERM
}

# Every process inside the lab's namespaces (forwarders, peers, relays) ends with it.
down() {
    check_name "$1"
    spaces=$(ip netns list | awk '{print $1}' | grep "^$1-" || true)
    for ns in $spaces; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    done
    for ns in $spaces; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "/run/netlab-$1"
}

loss() {
    lab=$1 n=$2 pct=$3
    check_number "$n"; check_number "$pct"
    core="$lab-core"
    nsx "$core" nft delete table ip "loss$n" 2>/dev/null || true
    [ "$pct" -gt 0 ] || return 0
    [ "$pct" -le 100 ] || die "loss over 100 %"
    drop="numgen random mod 100 < $pct drop"
    [ "$pct" -eq 100 ] && drop="drop"
    nsx "$core" nft -f - <<RULES
table ip loss$n {
    chain forwarded { type filter hook forward priority -10; iifname "e$n" $drop; oifname "e$n" $drop; }
    chain inbound { type filter hook input priority -10; iifname "e$n" $drop; }
    chain outbound { type filter hook output priority -10; oifname "e$n" $drop; }
}
RULES
}

# Packets from eN and to node N go into tunN; what the forwarder writes back is routed normally.
delay() {
    lab=$1 n=$2 ms=$3 jitter=$4 tool=$5 seconds=$6
    check_number "$n"; check_number "$ms"; check_number "$jitter"; check_number "$seconds"
    core="$lab-core" tun="tun$n" table=$((100 + n))
    pidfile="/run/netlab-$lab/$tun.pid"
    [ -f "$pidfile" ] && kill -KILL "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
    ip -n "$core" rule del pref $((1000 + n)) 2>/dev/null || true
    ip -n "$core" rule del pref $((1500 + n)) 2>/dev/null || true
    while ip -n "$core" rule del pref $((2000 + n)) 2>/dev/null; do :; done
    ip -n "$core" link del "$tun" 2>/dev/null || true
    [ "$ms" -gt 0 ] || return 0
    [ -x "$tool" ] || die "no forwarder at '$tool'"
    mkdir -p "/run/netlab-$lab"
    nsx "$core" "$tool" "$tun" "$ms" "$jitter" "$seconds" </dev/null >/dev/null 2>&1 &
    echo $! > "$pidfile"
    tries=0
    until ip -n "$core" link show "$tun" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || die "the forwarder made no $tun"
        sleep 0.05
    done
    nsx "$core" sysctl -qw "net.ipv4.conf.$tun.rp_filter=0" "net.ipv4.conf.$tun.accept_local=1"
    ip -n "$core" link set "$tun" up
    ip -n "$core" route replace default dev "$tun" table "$table"
    ip -n "$core" rule add pref $((1000 + n)) iif "$tun" lookup main
    # The core's own end of the link stays local (its address answers the node's ARP requests).
    ip -n "$core" rule add pref $((1500 + n)) to "198.18.$n.1" lookup local
    ip -n "$core" rule add pref $((2000 + n)) iif "e$n" lookup "$table"
    ip -n "$core" rule add pref $((2000 + n)) to "198.18.$n.0/24" lookup "$table"
    echo "node $n: packets held $ms +- $jitter ms each way"
}

rate() {
    lab=$1 n=$2 kbit=$3
    check_number "$n"; check_number "$kbit"
    edge="$lab-p$n"
    ip netns list | awk '{print $1}' | grep -qx "$lab-r$n" && edge="$lab-r$n"
    ip -n "$lab-core" link show "e$n" >/dev/null || die "no node $n"
    tc -n "$lab-core" qdisc del dev "e$n" root 2>/dev/null || true
    tc -n "$edge" qdisc del dev wan root 2>/dev/null || true
    [ "$kbit" -gt 0 ] || return 0
    tc -n "$lab-core" qdisc add dev "e$n" root tbf rate "${kbit}kbit" burst 4kb latency 300ms
    tc -n "$edge" qdisc add dev wan root tbf rate "${kbit}kbit" burst 4kb latency 300ms
    echo "node $n: link limited to $kbit kbit/s each way"
}

block() {
    lab=$1
    nsx "$lab-core" nft delete table ip block 2>/dev/null || true
    [ "$2" = on ] || return 0
    printf 'table ip block {\n chain forwarded {\n type filter hook forward priority filter;\n ip saddr != 198.18.0.1 ip daddr != 198.18.0.1 drop\n }\n}\n' |
        nsx "$lab-core" nft -f -
}

# Labs are named nl<pid>-...; a lab whose process is gone is left over from a crash.
sweep() {
    for lab in $(ip netns list | awk '{print $1}' | sed -n 's/^\(nl[0-9]*x[0-9]*\)-.*/\1/p' | sort -u); do
        pid=$(echo "$lab" | sed 's/^nl\([0-9]*\)x.*/\1/')
        [ -d "/proc/$pid" ] || down "$lab"
    done
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
    up) [ $# -ge 2 ] || die "usage: up LAB KIND[:COUNT][@M]..."; up "$@" ;;
    down) [ $# -eq 1 ] || die "usage: down LAB"; down "$1" ;;
    loss) [ $# -eq 3 ] || die "usage: loss LAB N PCT"; check_name "$1"; loss "$@" ;;
    delay) [ $# -eq 6 ] || die "usage: delay LAB N MS JITTER TOOL SECONDS"; check_name "$1"; delay "$@" ;;
    rate) [ $# -eq 3 ] || die "usage: rate LAB N KBIT"; check_name "$1"; rate "$@" ;;
    block) [ $# -eq 2 ] || die "usage: block LAB on|off"; check_name "$1"; block "$@" ;;
    sweep) sweep ;;
    *) die "usage: netlab.sh up|down|loss|delay|rate|block|sweep ..." ;;
esac
