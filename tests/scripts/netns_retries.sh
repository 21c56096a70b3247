#!/usr/bin/env bash
# Hosts of their own, each in a network namespace on one bridge: a Redis master and its replica,
# and a service host storing on them under --store-replicas 1, its link delayed 1 ms each way
# (netns_hosts.sh). netns_retries.py, on the service host, then loses Redis's replies
# after the master wrote (mails answered 451, each found once after the sender's retry), and
# stops the replica (writes refused at once, and confirmed again once it is back in sync).
# Every namespace and process is removed on exit, whatever the exit. Skips (77) where it is not
# root or cannot make the hosts.
# Usage: netns_retries.sh SERVICE-BINARY TEST-CERTS-DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns_hosts.sh
. "$here/netns_hosts.sh"
bounded 100 "$@"
service=$1 certs=$2
delay_ms=1 # each way, on the service host's link

net=10.214.0
declare -A address=([h1]=$net.11 [r1]=$net.21 [r2]=$net.22)
ns() { echo "lmretry$$-$1"; }
sw=$(ns sw)
work=$(mktemp -d)
namespaces=() pids=()
trap end_hosts EXIT
trap 'exit 143' INT TERM

make_switch
for host in r1 r2 h1; do wire "$host"; done
# What loses the master's replies, and its acknowledgements, on the service host: what the
# service sends still reaches the master and is done there.
cat >"$work/lose.nft" <<NFT
table inet lose {
    chain in { type filter hook input priority 0; ip saddr ${address[r1]} drop; }
}
NFT
on h1 nft -c -f "$work/lose.nft" 2>/dev/null || skip "nftables cannot filter in a namespace"

for host in r1 r2; do
    mkdir "$work/$host"
    on "$host" redis-server --bind "${address[$host]}" --port 6379 --protected-mode no \
        --save '' --appendonly no --dir "$work/$host" --logfile "$work/$host/redis.log" &
    pids+=($!)
done
for host in r1 r2; do
    until_ok 10 "redis-server on $host answered" on "$host" redis-cli -h "${address[$host]}" PING
done
on r2 redis-cli -h "${address[r2]}" REPLICAOF "${address[r1]}" 6379 >/dev/null
in_sync() { on r1 redis-cli -h "${address[r1]}" INFO replication | grep -q state=online; }
until_ok 10 "the replica in sync" in_sync

on h1 "$service" --api 127.0.0.1:8443 --smtp 127.0.0.1:2525 --domain lapse.test --threads 1 \
    --cert "$certs/server.pem" --key "$certs/server.key" --store "redis://${address[r1]}:6379" \
    --store-replicas 1 2>"$work/h1.log" &
pids+=($!)
until_ok 10 "the service started" grep -q "API on https://" "$work/h1.log"

# The replica as the script stops and starts it: by its process in its namespace.
replica_pid=$(ip netns pids "$(ns r2)")
on h1 timeout 80 python3 "$here/netns_retries.py" --ca "$certs/ca.pem" \
    --master "${address[r1]}" \
    --lose-replies "ip netns exec $(ns h1) nft -f $work/lose.nft" \
    --heal "ip netns exec $(ns h1) nft delete table inet lose" \
    --stop-replica "kill $replica_pid" \
    --start-replica "ip netns exec $(ns r2) redis-server --bind ${address[r2]} --port 6379 --protected-mode no --save '' --appendonly no --dir $work/r2 --logfile $work/r2/redis.log --replicaof ${address[r1]} 6379 --daemonize yes"
echo "the service's store, as it logged:"
grep 'store: ' "$work/h1.log" | sed 's/[0-9.]*:6379/NODE/' | sort | uniq -c | sort -rn | head -n 10 || true
