# shellcheck shell=bash disable=SC2154  # what it reads is set by the script that sources it
# Helpers of the network-namespace tests, sourced by them first: skip, bounded, remove_hosts and
# end_hosts for the script's start and end; on, ask, until_ok, make_switch, and wire, which links a
# host to the switch's bridge (a service host's, named h*, delayed $delay_ms each way by vde_switch
# and wirefilter where they are installed). Before using the host helpers the sourcing script sets
# ns, sw, work, address, namespaces, pids and delay_ms, and calls make_switch first.
# skip WHY...: the test is reported skipped (77).
skip() {
    echo "SKIP: $*"
    exit 77
}
# bounded SECONDS ARGS...: skips where the hosts cannot be made, else runs the script again under
# timeout, whose TERM runs its cleanup, so that all of it is bounded.
bounded() {
    local limit=$1 tool
    shift
    [ "$(id -u)" = 0 ] || skip "not root: network namespaces need root"
    for tool in ip nft redis-server redis-cli python3 timeout; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    if [ -z "${LAPSEMAIL_NETNS_BOUNDED:-}" ]; then
        export LAPSEMAIL_NETNS_BOUNDED=1
        exec timeout -k 10 "$limit" "$0" "$@"
    fi
}
# remove_hosts: ends the processes started ($pids) and whatever else runs in the namespaces (such
# as vde_switch and wirefilter, which go off on their own), then removes the namespaces.
remove_hosts() {
    local n pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for n in "${namespaces[@]}"; do
        for pid in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    done
    wait 2>/dev/null || true
    for n in "${namespaces[@]}"; do ip netns del "$n" 2>/dev/null || true; done
}
# end_hosts: the EXIT trap. Removes the hosts; after a failure shows each service host's log
# ($work/h*.log), less its mails stored; removes $work and exits with the script's status.
end_hosts() {
    local rc=$? log
    trap - EXIT INT TERM
    remove_hosts
    if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then
        for log in "$work"/h*.log; do
            [ -f "$log" ] || continue
            echo "--- service host $(basename "$log" .log), less its mails stored:"
            grep -v "smtp: a message of" "$log" | tail -n 40
        done
    fi
    rm -rf "$work"
    exit "$rc"
}
# on HOST COMMAND...: runs COMMAND on that host.
on() {
    local host=$1
    shift
    ip netns exec "$(ns "$host")" "$@"
}
# ask HOST COMMAND...: what the Redis node on HOST answers, asked from the client.
ask() {
    local host=$1
    shift
    on c redis-cli -h "${address[$host]}" "$@"
}
# until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds, or fails the test.
until_ok() {
    local limit=$1 what=$2
    shift 2
    local end=$((SECONDS + limit))
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -lt "$end" ] || { echo "FAIL: $what within $limit s"; exit 1; }
        sleep 0.1
    done
}

delayed=
command -v vde_switch >/dev/null && command -v wirefilter >/dev/null && [ -c /dev/net/tun ] \
    && delayed=yes
[ -n "$delayed" ] || echo "no vde_switch, wirefilter or /dev/net/tun: the links are not delayed"
# make_switch: the switch's namespace and its bridge, which every host's link joins.
make_switch() {
    ip netns add "$sw" 2>/dev/null || skip "cannot make a network namespace"
    namespaces+=("$sw")
    ip -n "$sw" link set lo up
    ip -n "$sw" link add br0 type bridge 2>/dev/null || skip "cannot make a bridge"
    ip -n "$sw" link set br0 up
}
# wire HOST: its link to the switch; a service host's through a vde hub and a wirefilter that
# delays both ways: HOST's veth and tap A on a bridge of their own, tap B on the switch's bridge.
wire() {
    local host=$1 port=$1
    ip netns add "$(ns "$host")"
    namespaces+=("$(ns "$host")")
    ip -n "$(ns "$host")" link set lo up
    ip link add eth0 netns "$(ns "$host")" type veth peer name "$port" netns "$sw" \
        || skip "cannot make a veth pair"
    ip -n "$(ns "$host")" addr add "${address[$host]}/24" dev eth0
    ip -n "$(ns "$host")" link set eth0 up
    if [ -n "$delayed" ] && [[ $host == h* ]]; then
        ip -n "$sw" link add "b-$host" type bridge
        ip -n "$sw" link set "b-$host" up
        ip -n "$sw" link set "$port" master "b-$host"
        ip -n "$sw" tuntap add dev "ta-$host" mode tap
        ip -n "$sw" tuntap add dev "tb-$host" mode tap
        ip -n "$sw" link set "ta-$host" master "b-$host" up
        ip -n "$sw" link set "tb-$host" master br0 up
        ip netns exec "$sw" vde_switch --daemon --hub --tap "ta-$host" --sock "$work/vde-$host" \
            </dev/null >"$work/vde-$host.log" 2>&1
        until_ok 5 "vde_switch for $host made its socket" test -S "$work/vde-$host/ctl"
        ip netns exec "$sw" setsid -f sh -c \
            "sleep infinity | wirefilter -v $work/vde-$host:tap://tb-$host -d $delay_ms" \
            </dev/null >"$work/wirefilter-$host.log" 2>&1
    else
        ip -n "$sw" link set "$port" master br0
    fi
    ip -n "$sw" link set "$port" up
}
