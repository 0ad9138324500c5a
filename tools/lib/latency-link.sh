#!/usr/bin/env bash
# A link with real latency between two network namespaces, for tools/bench:
# the client's (10.77.0.1) and the server's (10.77.0.2), joined through a
# third one that holds a VDE hub and a wirefilter, which delays (and drops)
# every frame in each direction. Nothing is set up in the caller's network
# namespace. Needs root, iproute2, vde-switch and vde-wirefilter.
#
#   . tools/lib/latency-link.sh
#   hv_link_up DIR DELAY_MS [LOSS_PERCENT]   # sets HV_LINK_CLIENT, HV_LINK_SERVER
#   hv_link_client COMMAND...                # runs COMMAND in the client's namespace
# (nsenter -t "$HV_LINK_SERVER" -n COMMAND runs one in the server's)
#   hv_link_down
# hv_link_up says what is missing and returns non-zero when it cannot set
# up the link; it never falls back to loopback.

HV_LINK_CLIENT_ADDRESS=10.77.0.1
HV_LINK_SERVER_ADDRESS=10.77.0.2

hv_link_fail() {
    printf 'latency link: %s\n' "$*" >&2
    hv_link_down
    return 1
}

# A network namespace held by a process of its own; sets the variable NAME
# to the PID that names it.
hv_link_namespace() {
    unshare --net --fork --kill-child sleep infinity </dev/null >/dev/null 2>&1 &
    local holder=$! child=""
    for _ in $(seq 1 100); do
        child=$(pgrep -P "$holder" sleep || true)
        [ -n "$child" ] && break
        sleep 0.02
    done
    [ -n "$child" ] || return 1
    # unshare passes no signal on; the namespace goes with its sleep.
    HV_LINK_HOLDERS+=("$child")
    printf -v "$1" '%s' "$child"
}

hv_link_up() {
    local dir=$1 delay=$2 loss=${3:-0}
    HV_LINK_HOLDERS=()
    HV_LINK_DIR=$dir
    for tool in ip nsenter unshare vde_switch wirefilter; do
        command -v "$tool" >/dev/null 2>&1 \
            || hv_link_fail "$tool is missing (packages iproute2, util-linux, vde-switch, vde-wirefilter)" \
            || return 1
    done
    [ "$(id -u)" -eq 0 ] || { hv_link_fail "network namespaces need root"; return 1; }
    [ -c /dev/net/tun ] || { hv_link_fail "/dev/net/tun is missing"; return 1; }
    mkdir -p "$dir"
    hv_link_namespace HV_LINK_CLIENT && hv_link_namespace HV_LINK_SERVER \
        && hv_link_namespace HV_LINK_MIDDLE \
        || { hv_link_fail "cannot make network namespaces (unshare --net)"; return 1; }
    local side pid address
    for side in client server; do
        if [ $side = client ]; then
            pid=$HV_LINK_CLIENT address=$HV_LINK_CLIENT_ADDRESS
        else
            pid=$HV_LINK_SERVER address=$HV_LINK_SERVER_ADDRESS
        fi
        local inner=v$side outer=m$side tap=t$side bridge=b$side
        nsenter -t "$HV_LINK_MIDDLE" -n sh -ec "
            ip link set lo up
            ip link add $outer type veth peer name $inner
            ip link set $inner netns $pid
            ip tuntap add $tap mode tap
            ip link add $bridge type bridge
            ip link set $outer master $bridge
            ip link set $tap master $bridge
            ip link set $outer up; ip link set $tap up; ip link set $bridge up" \
            2>"$dir/link-$side.log" \
            || { hv_link_fail "cannot make the $side's side: $(cat "$dir/link-$side.log")"; return 1; }
        nsenter -t "$pid" -n sh -ec "
            ip link set lo up
            ip addr add $address/24 dev $inner
            ip link set $inner up" 2>>"$dir/link-$side.log" \
            || { hv_link_fail "cannot address the $side: $(cat "$dir/link-$side.log")"; return 1; }
    done
    # The hub takes the client's tap; the wirefilter joins it to the
    # server's tap, with the delay (and loss) in each direction.
    nsenter -t "$HV_LINK_MIDDLE" -n vde_switch --daemon --hub --tap tclient \
        --sock "$dir/hub" --pidfile "$dir/hub.pid" </dev/null >"$dir/hub.log" 2>&1 \
        || { hv_link_fail "vde_switch did not start: $(cat "$dir/hub.log")"; return 1; }
    local filter="-d $delay"
    [ "$loss" != 0 ] && filter="$filter -l $loss"
    nsenter -t "$HV_LINK_MIDDLE" -n setsid -f sh -c \
        "echo \$\$ >'$dir/filter.pid'; exec sleep infinity | wirefilter -v '$dir/hub:tap://tserver' $filter" \
        </dev/null >"$dir/filter.log" 2>&1
    # Until the first frame crosses, the link is not up.
    for _ in $(seq 1 100); do
        nsenter -t "$HV_LINK_CLIENT" -n ping -c 1 -W 1 "$HV_LINK_SERVER_ADDRESS" >/dev/null 2>&1 \
            && return 0
        sleep 0.1
    done
    hv_link_fail "no frame crossed the link: $(cat "$dir/filter.log" "$dir/hub.log")"
}

hv_link_client() { nsenter -t "$HV_LINK_CLIENT" -n "$@"; }

hv_link_down() {
    local dir=${HV_LINK_DIR:-}
    if [ -n "$dir" ]; then
        [ -s "$dir/filter.pid" ] && pkill -s "$(cat "$dir/filter.pid")" 2>/dev/null
        [ -s "$dir/hub.pid" ] && kill "$(cat "$dir/hub.pid")" 2>/dev/null
        [ -S "$dir/hub/ctl" ] && rm -rf "$dir/hub"
        rm -f "$dir/filter.pid" "$dir/hub.pid"
    fi
    local pid
    for pid in "${HV_LINK_HOLDERS[@]:-}"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null
    done
    HV_LINK_HOLDERS=()
    return 0
}
