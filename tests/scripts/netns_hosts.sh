# Helpers of the network-namespace tests, sourced by them: on, ask, until_ok, and wire, which
# links a host to the switch's bridge (a service host's, named h*, delayed $delay_ms each way by
# vde_switch and wirefilter where they are installed). The sourcing script sets ns, sw, work,
# address, namespaces and delay_ms, and makes the switch's namespace and bridge first.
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
