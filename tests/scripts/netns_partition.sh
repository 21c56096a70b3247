#!/usr/bin/env bash
# Hosts of their own, each in a network namespace: a Redis Cluster of three masters with a
# replica each, two service hosts on it with one session key, and a client, on one /24 joined by
# a bridge in a "switch" namespace; each service host's link is delayed a few ms by vde_switch and
# wirefilter where they are installed. netns_partition.py, on the client, then cuts service host 1
# off from one master for 10 s with nftables in that host's namespace, and checks what both hosts
# serve meanwhile and after. Every namespace and process is removed on exit, whatever the exit.
# Skips (77) where it is not root or cannot make the hosts.
# Usage: netns_partition.sh SERVICE-BINARY TEST-CERTS-DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_hosts.sh
. "$here/netns_hosts.sh"
bounded 150 "$@"
service=$1 certs=$2
delay_ms=3 # each way, on each service host's link: its round trip to Redis is twice this

net=10.213.0
declare -A address=([h1]=$net.11 [h2]=$net.12 [c]=$net.100
    [r1]=$net.21 [r2]=$net.22 [r3]=$net.23 [r4]=$net.24 [r5]=$net.25 [r6]=$net.26)
redis_hosts=(r1 r2 r3 r4 r5 r6)
ns() { echo "lmpart$$-$1"; }
sw=$(ns sw)

work=$(mktemp -d)
namespaces=() pids=()
trap end_hosts EXIT
trap 'exit 143' INT TERM

make_switch

for host in "${redis_hosts[@]}" h1 h2 c; do wire "$host"; done

# partition_rules ADDRESS: what cuts a host off from ADDRESS, both ways.
partition_rules() {
    cat <<NFT
table inet partition {
    chain in { type filter hook input priority 0; ip saddr $1 drop; }
    chain out { type filter hook output priority 0; ip daddr $1 drop; }
}
NFT
}
partition_rules "${address[r1]}" | on h1 nft -c -f - 2>/dev/null \
    || skip "nftables cannot filter in a namespace"

for host in "${redis_hosts[@]}"; do
    mkdir "$work/$host"
    on "$host" redis-server --bind "${address[$host]}" --port 6379 --protected-mode no \
        --cluster-enabled yes --cluster-announce-ip "${address[$host]}" \
        --cluster-node-timeout 5000 --cluster-config-file "$work/$host/nodes.conf" \
        --save '' --appendonly no --dir "$work/$host" --daemonize no \
        --logfile "$work/$host/redis.log" &
    pids+=($!)
done
pong() { [ "$(ask "$1" PING)" = PONG ]; }
nodes=()
for host in "${redis_hosts[@]}"; do
    until_ok 10 "redis-server on $host answered" pong "$host"
    nodes+=("${address[$host]}:6379")
done

# The round trip from a service host to Redis, through the delay.
on h1 timeout 10 python3 - "${address[r1]}" <<'PY'
import socket, statistics, sys, time
s = socket.create_connection((sys.argv[1], 6379), timeout=5)
trips = []
for _ in range(20):
    start = time.monotonic()
    s.sendall(b"PING\r\n")
    s.recv(64)
    trips.append(time.monotonic() - start)
print(f"round trip from service host 1 to Redis: {statistics.median(trips) * 1000:.1f} ms")
PY

if ! on r1 timeout 60 redis-cli --cluster create "${nodes[@]}" --cluster-replicas 1 \
    --cluster-yes >"$work/create.log" 2>&1; then
    echo "FAIL: the Cluster was not made:"
    cat "$work/create.log"
    exit 1
fi
cluster_ok() {
    local host
    for host in "${redis_hosts[@]}"; do
        [[ $(ask "$host" CLUSTER INFO) == *cluster_state:ok* ]] || return 1
        [[ $(ask "$host" ROLE) != slave* ]] \
            || [[ $(ask "$host" INFO replication) == *master_link_status:up* ]] || return 1
    done
}
until_ok 30 "every node said cluster_state:ok and every replica master_link_status:up" cluster_ok

# The masters, "ADDRESS FIRST-LAST..." by address, and the replicas' "ADDRESS:PORT"s.
view=$(ask r1 CLUSTER NODES)
masters=$(awk '$3 ~ /master/ {
    sub(/:.*/, "", $2); line = $2; for (i = 9; i <= NF; ++i) line = line " " $i; print line
}' <<<"$view" | sort)
replicas=$(awk '$3 ~ /slave/ { sub(/@.*/, "", $2); print $2 }' <<<"$view" | sort | paste -sd,)
[ "$(wc -l <<<"$masters")" = 3 ] || { echo "FAIL: not three masters:"; echo "$view"; exit 1; }
# Three names whose mailboxes each master holds, by the slots that Redis gives their keys.
candidates=()
for i in $(seq 0 199); do candidates+=("box$i"); done
slots=$(printf 'CLUSTER KEYSLOT lapse:{%s@lapse.test}:box\n' "${candidates[@]}" | ask r1)
declare -A chosen count
i=0
while read -r slot; do
    name=${candidates[$i]}
    i=$((i + 1))
    while read -r master ranges; do
        for range in $ranges; do
            if [ "$slot" -ge "${range%-*}" ] && [ "$slot" -le "${range#*-}" ] \
                && [ "${count[$master]:-0}" -lt 3 ]; then
                chosen[$master]="${chosen[$master]:-}${chosen[$master]:+,}$name"
                count[$master]=$((${count[$master]:-0} + 1))
            fi
        done
    done <<<"$masters"
done <<<"$slots"
boxes=()
while read -r master _; do
    [ "${count[$master]:-0}" = 3 ] || { echo "FAIL: no three names on $master"; exit 1; }
    boxes+=(--master "$master=${chosen[$master]}")
done <<<"$masters"
cut_off=$(head -n1 <<<"$masters" | cut -d' ' -f1)
partition_rules "$cut_off" >"$work/partition.nft"

head -c 32 /dev/urandom >"$work/session.key"
chmod 600 "$work/session.key"
# Host 1 names the master it will be cut off from first, host 2 only the replicas. The client,
# outside --own-networks, is held to the per-address limits as any stranger.
declare -A seeds=([h1]="$cut_off:6379,$replicas" [h2]="$replicas")
for host in h1 h2; do
    on "$host" "$service" --api "${address[$host]}:8443" --smtp "${address[$host]}:2525" \
        --domain lapse.test --threads 2 --cert "$certs/server.pem" --key "$certs/server.key" \
        --store "redis://${seeds[$host]}" --session-key-file "$work/session.key" \
        --own-networks 127.0.0.0/8 --mailbox-mails 100000 2>"$work/$host.log" &
    pids+=($!)
done
for host in h1 h2; do
    until_ok 10 "service host $host started" grep -q "API on https://" "$work/$host.log"
done

on c timeout 100 python3 "$here/netns_partition.py" --ca "$certs/ca.pem" \
    --host "${address[h1]}" --host "${address[h2]}" "${boxes[@]}" --cut-off "$cut_off" \
    --cut "ip netns exec $(ns h1) nft -f $work/partition.nft" \
    --heal "ip netns exec $(ns h1) nft delete table inet partition" &
client=$!
pids+=("$client")
wait "$client"
echo "service host 1's store, as it logged:"
grep 'store: ' "$work/h1.log" | sort | uniq -c | sort -rn | head -n 12 || true
