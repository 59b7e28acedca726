#!/bin/sh
# A small internet in network namespaces, for tests that need routers between peers.
#
#   netlab.sh up LAB KIND...    one node per KIND, numbered from 1 in the order given
#   netlab.sh down LAB          removes every namespace of the lab
#   netlab.sh loss LAB N PCT    drops PCT % of the packets crossing node N's router (0: none)
#   netlab.sh block LAB on|off  drops all traffic between nodes in the core; the relay stays
#   netlab.sh sweep             removes the labs of test processes that are gone
#
# The core namespace LAB-core routes between the nodes and holds the relay address 198.18.0.1.
# Node N's link to the core is 198.18.N.0/24 (core .1, node .2). A "public" node is the player
# itself on 198.18.N.2 (namespace LAB-pN). Any other node is a router LAB-rN with the player
# LAB-pN behind it on 10.N.0.2. Router kinds (nftables): "cone" masquerades keeping the port for
# every destination; "symmetric" masquerades to a random port per destination; both take only
# replies from the outside and drop the rest silently. "cone-answering" is a cone router whose
# own address answers unsolicited packets (a port-unreachable message) instead of dropping them.
# LAB is a name of letters, digits and dashes that the caller makes unique per run.
set -eu

die() { echo "netlab: $*" >&2; exit 1; }

check_name() {
    case "$1" in
        ''|*[!A-Za-z0-9-]*) die "bad lab name '$1'" ;;
    esac
}

nsx() { ns=$1; shift; ip netns exec "$ns" "$@"; }

add_core() {
    core="$1-core"
    ip netns add "$core"
    nsx "$core" ip link set lo up
    nsx "$core" ip addr add 198.18.0.1/32 dev lo
    nsx "$core" sysctl -qw net.ipv4.ip_forward=1
}

# A veth between the core and namespace $2 (the node's outside end, named wan).
link_core() {
    lab=$1 edge=$2 n=$3
    ip -n "$lab-core" link add "e$n" type veth peer name wan netns "$edge"
    ip -n "$lab-core" addr add "198.18.$n.1/24" dev "e$n"
    ip -n "$lab-core" link set "e$n" up
    ip -n "$edge" link set lo up
    ip -n "$edge" addr add "198.18.$n.2/24" dev wan
    ip -n "$edge" link set wan up
    ip -n "$edge" route add default via "198.18.$n.1"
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

add_router() {
    lab=$1 n=$2 kind=$3
    r="$lab-r$n" p="$lab-p$n"
    ip netns add "$r"
    ip netns add "$p"
    link_core "$lab" "$r" "$n"
    nsx "$r" sysctl -qw net.ipv4.ip_forward=1
    ip -n "$r" link add lan type veth peer name lan netns "$p"
    ip -n "$r" addr add "10.$n.0.1/24" dev lan
    ip -n "$r" link set lan up
    ip -n "$p" link set lo up
    ip -n "$p" addr add "10.$n.0.2/24" dev lan
    ip -n "$p" link set lan up
    ip -n "$p" route add default via "10.$n.0.1"
    router_rules "$kind" | nsx "$r" nft -f -
}

up() {
    lab=$1; shift
    check_name "$lab"
    trap 'down "$lab"' EXIT INT TERM
    add_core "$lab"
    n=0
    for kind in "$@"; do
        n=$((n + 1))
        case "$kind" in
            public)
                ip netns add "$lab-p$n"
                link_core "$lab" "$lab-p$n" "$n"
                ;;
            cone|cone-answering|symmetric) add_router "$lab" "$n" "$kind" ;;
            *) die "unknown node kind '$kind'" ;;
        esac
        echo "node $n: $kind, player in $lab-p$n"
    done
    trap - EXIT INT TERM
}

down() {
    check_name "$1"
    for ns in $(ip netns list | awk '{print $1}'); do
        case "$ns" in "$1"-*) ip netns del "$ns" 2>/dev/null || true ;; esac
    done
}

loss() {
    lab=$1 n=$2 pct=$3
    r="$lab-r$n"
    nsx "$r" nft delete table ip loss 2>/dev/null || true
    [ "$pct" -gt 0 ] || return 0
    printf 'table ip loss {\n chain forwarded {\n type filter hook forward priority -10;\n numgen random mod 100 < %d drop\n }\n}\n' \
        "$pct" | nsx "$r" nft -f -
}

block() {
    lab=$1
    nsx "$lab-core" nft delete table ip block 2>/dev/null || true
    [ "$2" = on ] || return 0
    printf 'table ip block {\n chain forwarded {\n type filter hook forward priority filter;\n drop\n }\n}\n' |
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
    up) [ $# -ge 2 ] || die "usage: up LAB KIND..."; up "$@" ;;
    down) [ $# -eq 1 ] || die "usage: down LAB"; down "$1" ;;
    loss) [ $# -eq 3 ] || die "usage: loss LAB N PCT"; check_name "$1"; loss "$@" ;;
    block) [ $# -eq 2 ] || die "usage: block LAB on|off"; check_name "$1"; block "$@" ;;
    sweep) sweep ;;
    *) die "usage: netlab.sh up|down|loss|block|sweep ..." ;;
esac
