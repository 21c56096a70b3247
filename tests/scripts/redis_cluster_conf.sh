#!/usr/bin/env bash
# Makes a Redis Cluster of three masters with a replica each the way the deployment guide does:
# every node on packaging/redis/lapsemail.conf (included last from the system's redis.conf) with
# its Cluster block uncommented as written and only ports, folders and passwords filled in, then
# redis-cli --cluster create as the packaged admin user. Checks that every replica's link to its
# master comes up with the packaged replication user, that this user may do nothing else, and that
# the service, under --store-replicas 1 (a claim and a 250 wait for a replica to have the write),
# claims an address, takes a mail over SMTP and serves it.
# Usage: redis_cluster_conf.sh SERVICE-BINARY TEST-CERTS-DIR
set -euo pipefail
service=$1 certs=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
conf=$top/packaging/redis/lapsemail.conf
. "$top/tests/scripts/redis_conf_steps.sh"

secret() { head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
sha256() { printf %s "$1" | sha256sum | cut -d' ' -f1; }
password=$(secret) replication=$(secret) admin=$(secret)

# The operator's steps: the Cluster block's lines uncommented up to its TLS ones, the admin user
# too, each user's 64 zeros the SHA-256 of its own password, and masterauth the replication
# password.
sed -e '/^# --- Redis Cluster/,/^# With TLS/s/^#   \([a-z]\)/\1/' \
    -e 's/^#   \(user admin \)/\1/' \
    -e "/^user default /s/#0\{64\}/#$(sha256 "$password")/" \
    -e "/^user admin /s/#0\{64\}/#$(sha256 "$admin")/" \
    -e "/^user replica /s/#0\{64\}/#$(sha256 "$replication")/" \
    -e "s/^masterauth .*/masterauth $replication/" \
    "$conf" > "$work/lapsemail.conf"
for line in "user default on #$(sha256 "$password")" "user admin on #$(sha256 "$admin")" \
    "user replica on #$(sha256 "$replication")" "masteruser replica" "masterauth $replication" \
    "cluster-enabled yes"; do
    grep -q "^$line" "$work/lapsemail.conf" \
        || fail "lapsemail.conf gives no '${line%% #*}' to fill in"
done
{ cat /etc/redis/redis.conf 2>/dev/null || true; echo "include $work/lapsemail.conf"; } \
    > "$work/redis.conf"

# Six ports below the ephemeral range whose bus ports (the port + 10000) are free as well.
read -r -a ports <<<"$(python3 - <<'PYTHON'
import random, socket

def free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False

ports = []
while len(ports) < 6:
    port = random.randrange(10000, 22700)
    if all(abs(port - p) not in (0, 10000) for p in ports) and free(port) and free(port + 10000):
        ports.append(port)
print(*ports)
PYTHON
)"
as_admin() { # PORT COMMAND...
    timeout 5 redis-cli -p "$1" --no-auth-warning --user admin --pass "$admin" "${@:2}" 2>&1
}

nodes=()
for port in "${ports[@]}"; do
    mkdir "$work/$port"
    redis-server "$work/redis.conf" --dir "$work/$port" --port "$port" --daemonize no \
        --logfile "$work/$port.log" --pidfile "$work/$port.pid" > "$work/$port.out" 2>&1 &
    pids+=($!)
    nodes+=("127.0.0.1:$port")
done
for port in "${ports[@]}"; do
    for _ in $(seq 100); do
        [ "$(as_admin "$port" PING)" = PONG ] && break
        sleep 0.05
    done
    [ "$(as_admin "$port" PING)" = PONG ] \
        || { echo "redis-server did not start:"; cat "$work/$port.out" "$work/$port.log"; exit 1; }
done

timeout 60 redis-cli --no-auth-warning --user admin --pass "$admin" --cluster create "${nodes[@]}" \
    --cluster-replicas 1 --cluster-yes > "$work/create.log" 2>&1 \
    || { echo "redis-cli --cluster create failed:"; cat "$work/create.log"; exit 1; }

# Within 30 s (a full copy waits out Debian's repl-diskless-sync-delay of 5 s): every node sees
# the Cluster whole, and each of the three replicas has its link to its master up.
deadline=$((SECONDS + 30))
while :; do
    replicas=() down=()
    for port in "${ports[@]}"; do
        info=$(as_admin "$port" CLUSTER INFO; as_admin "$port" INFO replication) || true
        grep -q '^role:slave' <<<"$info" && replicas+=("$port")
        grep -q '^cluster_state:ok' <<<"$info" \
            && ! grep -q '^master_link_status:down' <<<"$info" || down+=("$port")
    done
    [ "${#replicas[@]}" = 3 ] && [ "${#down[@]}" = 0 ] && break
    [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.5
done
[ "${#replicas[@]}" = 3 ] || fail "the Cluster has ${#replicas[@]} replicas, not 3"
for port in "${down[@]}"; do
    fail "node $port: $({ as_admin "$port" CLUSTER INFO; as_admin "$port" INFO replication; } \
        | grep -E '^(cluster_state|role|master_link_status):' | tr '\r\n' '  ')"
    grep -E 'NOAUTH|NOPERM|WRONGPASS|MASTER aborted' "$work/$port.log" | tail -n 3 || true
done

# The replication user copies a master and nothing else.
as_replica() {
    timeout 5 redis-cli -p "${replicas[0]}" --no-auth-warning --user replica --pass "$replication" \
        "$@" 2>&1
}
reply=
[ "${#replicas[@]}" = 0 ] || reply=$(as_replica PING) || true
if [ "$reply" != PONG ]; then
    fail "the replication user's PING answered: $reply"
else
    while read -r command; do
        reply=$(eval as_replica "$command") || true
        [[ "$reply" == *NOPERM* ]] || fail "the replication user may run $command: $reply"
    done <<'TABLE'
GET {box}:owner
SET {box}:owner s1
KEYS '*'
CONFIG GET masterauth
FLUSHALL
SUBSCRIBE anything
CLUSTER NODES
REPLICAOF NO ONE
TABLE
fi

# The service on the Cluster, its writes waiting for a replica: a claim, a mail over SMTP, a fetch.
service_round_trip "$password" "redis://$(IFS=,; echo "${nodes[*]}")" --store-replicas 1

exit $failed
