#!/usr/bin/env bash
# Redis's CPU per mail stored over SMTP as the service's threads grow, on a Cluster of 1 and of 3
# masters (no replicas): the masters' whole CPU (from /proc, reading and writing included, which
# is what grows with the number of connections) and their commands' own time (INFO commandstats),
# beside an RPUSH of the stored entry's bytes, replayed at load. Real peers drive the load:
# Postfix's smtp-source, 8 sessions to each of 12 mailboxes spread evenly over the slots. Then a
# delivery's commands replayed at load, beside the RPUSH of its entry.
# Usage: bench/redis_links.sh BUILD_DIR [THREADS...] (default 3 12). REDIS_LINKS_MAILS sets the
# mails of each run (default 24000). Table rows on stdout, progress on stderr. Ports 20700-20799.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: redis_links.sh BUILD_DIR [THREADS...]}" && pwd)
shift
threads_list=("${@:-3}")
[ $# -eq 0 ] && threads_list=(3 12)
mails=${REDIS_LINKS_MAILS:-24000}
boxes=12 sessions=8
exec 3>&1 1>&2 # only the rows go to stdout

service_bin="$build/service/lapsemail-service"
[ -x "$service_bin" ] || { echo "no $service_bin; build first" >&2; exit 1; }
smtp_source=/usr/sbin/smtp-source
[ -x "$smtp_source" ] || { echo "no $smtp_source (Debian's postfix)" >&2; exit 1; }
tick=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=() redis_pids=() redis_ports=()
. "$root/bench/ports.sh"
cleanup() { end "${pids[@]}" "${redis_pids[@]}"; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 1' INT TERM
ports_range 20700 20799
take_port api_port
take_port smtp_port
rcli() { local port=$1; shift; timeout 10 redis-cli -p "$port" "$@"; }
ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
ticks_of() { local t=0 p; for p in "$@"; do t=$((t + $(ticks "$p"))); done; echo $t; }
# Microseconds that the deliveries' own commands took, summed over the masters: their
# transactions (EXEC holds the time of the commands it runs, MULTI its own), or else their
# scripts (EVALSHA holds the time of the commands it calls). A command a script or a transaction
# runs is counted again in its own row, which is why the rows are not summed.
command_usec() {
    local port t=0 u
    for port in "${redis_ports[@]}"; do
        u=$(rcli "$port" info commandstats | awk -F'[_:=,]' '
            $2 == "exec" || $2 == "multi" { tx += $6 } $2 == "evalsha" { ev += $6 }
            END { print (tx > 0 ? tx : ev) + 0 }')
        t=$((t + u))
    done
    echo $t
}

# 12 mailboxes, 4 in each third of the slots.
mapfile -t names < <(python3 "$root/bench/cluster_names.py" 3 $boxes links)

start_cluster() { # masters
    local k=$1 i port bus nodes=()
    for i in $(seq "$k"); do
        take_port port
        take_port bus
        redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
            --logfile "$work/redis.$port.log" --cluster-enabled yes --cluster-port "$bus" \
            --cluster-config-file "$work/nodes.$port.conf" &
        redis_pids+=($!) redis_ports+=("$port") nodes+=("127.0.0.1:$port")
        for _ in $(seq 100); do rcli "$port" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
    done
    if [ "$k" -ge 3 ]; then
        timeout 60 redis-cli --cluster create "${nodes[@]}" --cluster-yes >"$work/create.log" 2>&1 \
            || { cat "$work/create.log" >&2; exit 1; }
    else
        rcli "${redis_ports[0]}" cluster addslotsrange 0 16383 >/dev/null
    fi
    for port in "${redis_ports[@]}"; do
        for _ in $(seq 200); do rcli "$port" cluster info | grep -q cluster_state:ok && break; sleep 0.1; done
    done
    store=redis://$(printf '127.0.0.1:%s,' "${redis_ports[@]}")
    store=${store%,}
}
stop_cluster() { end "${redis_pids[@]}"; rm -f "$work"/nodes.*.conf; redis_pids=() redis_ports=(); }

send() { # mails-per-box
    local i running=()
    for i in "${names[@]}"; do
        timeout 300 "$smtp_source" -d -s $sessions -m "$1" -l 2048 -f bench@example.org \
            -t "$i@lapse.localhost" "127.0.0.1:$smtp_port" >"$work/smtp.$i.out" 2>&1 &
        running+=($!)
    done
    for i in "${running[@]}"; do wait "$i"; done
}

rpush_usec() { # entry-bytes: an RPUSH of as many bytes at load, on the first master
    local port=${redis_ports[0]} key i
    for i in $(seq 100); do # a key the first master holds
        key="links:{rpush$i}"
        [ "$(rcli "$port" exists "$key")" = 0 ] && break
    done
    rcli "$port" config resetstat >/dev/null
    redis-benchmark -p "$port" -c 20 -n 20000 -q RPUSH "$key" "$(head -c "$1" /dev/zero | tr '\0' x)" >/dev/null
    rcli "$port" del "$key" >/dev/null
    rcli "$port" info commandstats | sed -n 's/^cmdstat_rpush:.*usec_per_call=\([0-9.]*\).*/\1/p'
}

run() { # masters threads
    local k=$1 threads=$2 r0 r1 c0 c1 i entry
    echo "== $k master(s), --threads $threads" >&2
    start_cluster "$k"
    "$service_bin" --api "127.0.0.1:$api_port" --smtp "127.0.0.1:$smtp_port" --store "$store" \
        --threads "$threads" --lapse 600 --mailbox-mails 100000 \
        --cert "$build/pki/server.pem" --key "$build/pki/server.key" 2>"$work/service.log" &
    pids=($!)
    for _ in $(seq 100); do grep -q "API on" "$work/service.log" && break; sleep 0.1; done
    grep -q "API on" "$work/service.log" || { cat "$work/service.log" >&2; exit 1; }
    for i in "${names[@]}"; do
        curl -sS --max-time 5 --cacert "$build/pki/ca.pem" "https://127.0.0.1:$api_port/api/email_apply" \
            -d "email_name=$i&site=%40lapse.localhost" | grep -q '申请成功' || { echo "claim of $i failed" >&2; exit 1; }
    done
    send 40 # every loop's links made before the run
    c0=$(command_usec) r0=$(ticks_of "${redis_pids[@]}")
    send $((mails / boxes))
    c1=$(command_usec) r1=$(ticks_of "${redis_pids[@]}")
    entry=$(rcli "${redis_ports[0]}" -c --no-raw lindex "lapse:{${names[0]}@lapse.localhost}:mails" 0 | wc -c)
    entry=$((entry - 3)) # the quotes and the newline
    local stored
    stored=$(grep -c 'stored for' "$work/service.log" || true)
    stored=$((stored - 40 * boxes))
    local rpush whole own
    rpush=$(rpush_usec "$entry")
    whole=$(awk -v a="$r0" -v b="$r1" -v t="$tick" -v n="$stored" 'BEGIN { printf "%.1f", (b - a) / t * 1e6 / n }')
    own=$(awk -v a="$c0" -v b="$c1" -v n="$stored" 'BEGIN { printf "%.2f", (b - a) / n }')
    printf '| %d master(s), 1 process of %d threads, %d mails of 2 KB | %s us | %s us | %s us (%d bytes) | %.1fx |\n' \
        "$k" "$threads" "$stored" "$whole" "$own" "$rpush" "$entry" "$(awk -v o="$own" -v r="$rpush" 'BEGIN { print o / r }')" >&3
    end "${pids[@]}"
    pids=()
    stop_cluster
}

# The delivery's commands replayed alone at load on one Redis, each mail with an identity of its
# own (redis-benchmark's __rand_int__), into a box with room for all: the RPUSH of the entry and
# the script that decides on it (lua/deliver.lua after lua/clock.lua); MULTI and EXEC around them
# cost next to nothing of their own.
replayed() {
    local port box now script entry args=()
    take_port port
    redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
        --logfile "$work/redis.$port.log" &
    redis_pids+=($!) redis_ports+=("$port")
    for _ in $(seq 100); do rcli "$port" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
    script=$(rcli "$port" script load "$(printf '#!lua\n'; cat "$root/service/store/lua/clock.lua" "$root/service/store/lua/deliver.lua")")
    box='lapse:{replay@lapse.localhost}'
    now=$(($(date +%s) * 1000))
    rcli "$port" hset "$box:box" renewed "$now" bytes 0 version 0 >/dev/null
    rcli "$port" pexpire "$box:box" 600000 >/dev/null
    entry="2272 $(head -c 2267 /dev/zero | tr '\0' x)"
    args=(3 "$box:box" "$box:mails" "$box:files" 0 150000 2272 1000000000 1000000000000 1000000000000 0)
    usec_of() { # command...: its time per call at load
        rcli "$port" config resetstat >/dev/null
        redis-benchmark -p "$port" -c 20 -n 50000 -r 100000000 -q "$@" >/dev/null
        rcli "$port" info commandstats | sed -n "s/^cmdstat_$(tr 'A-Z' 'a-z' <<<"$1"):.*usec_per_call=\([0-9.]*\).*/\1/p"
    }
    local rpush decides
    rpush=$(usec_of RPUSH "$box:mails" "$entry")
    decides=$(usec_of EVALSHA "$script" "${args[@]}" 'id__rand_int__')
    printf '| a delivery replayed at load: RPUSH of its %d-byte entry %s us + the script that decides %s us | %.1fx the RPUSH |\n' \
        2272 "$rpush" "$decides" "$(awk -v r="$rpush" -v d="$decides" 'BEGIN { print (r + d) / r }')" >&3
    stop_cluster
}

echo "| Redis per mail stored | masters' CPU per mail (whole) | the delivery's own time per mail | RPUSH of the entry | delivery / RPUSH |" >&3
echo '|---|---|---|---|---|' >&3
for k in 1 3; do
    for t in "${threads_list[@]}"; do run "$k" "$t"; done
done
replayed
