#!/usr/bin/env bash
# SMTP intake and API fetches per second with the in-memory store in one process, with one Redis
# and with a Redis Cluster of 1, 3 and 6 masters, each behind 1, 2 and 4 processes sharing one pair
# of ports (--reuse-port) and one session key; with the CPU that each redis-server, the service and
# the load generators used in each run, so that the rows say where the bottleneck is. Real peers
# drive the load: Postfix's smtp-source and nghttp2's h2load. The load spreads over mailboxes whose
# hash slots lie evenly on every master, since a Cluster only scales with its keys spread; the
# in-memory and single-Redis rows get the same load, so that all the rows compare. Then the goal
# rows (3 masters against 1; 4 processes on 3 masters against the in-memory store) and what a
# Cluster needs for a million open windows, from the Redis CPU per operation and the memory per
# mailbox measured here. The pinned rows put each master on a core of its own and the service and
# the load on the rest, 1 master against 3, so that a master's CPU is its core's alone.
# Usage: bench/store_scale.sh BUILD_DIR [COSTS] (a Release build; COSTS the file that
# redis_cost.sh wrote in the same run, else it is run here). Table rows on stdout, progress on
# stderr. STORE_SCALE_SECONDS, STORE_SCALE_MAILS and STORE_SCALE_BOXES shorten a trial run;
# STORE_SCALE_PARTS=pinned runs the pinned Cluster rows alone. Ports 20500-20699 on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: store_scale.sh BUILD_DIR [COSTS]}" && pwd)
costs=${2:-}
exec 3>&1 1>&2 # only the rows go to stdout

. "$root/scripts/deps.sh"
lapsemail_packages+=(nghttp2-client postfix redis-server redis-tools)
if ! dpkg-query -W -f='${Status}' postfix 2>/dev/null | grep -q 'install ok installed'; then
    # Only smtp-source is wanted: no mail system is configured and the daemon never starts.
    sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    echo 'postfix postfix/main_mailer_type select No configuration' | "${sudo[@]}" debconf-set-selections
fi
lapsemail_install_missing

service_bin="$build/service/lapsemail-service"
[ -x "$service_bin" ] || { echo "no $service_bin; build first" >&2; exit 1; }
cores=$(nproc)
tick=$(getconf CLK_TCK)
smtp_source=/usr/sbin/smtp-source
boxes=12           # mailboxes the load spreads over, 2 in each sixth of the slots: 1, 3 or 6 masters
                   # get an even share; one smtp-source and one h2load for each
sessions=8         # SMTP sessions of each smtp-source: fewer leave the store's round trips the limit
mails=${STORE_SCALE_MAILS:-60000} # messages in all, each -l 2048 bytes of body
clients=8          # kept-alive HTTPS clients of each h2load, one thread each, as many as sessions
seconds=${STORE_SCALE_SECONDS:-10} # h2load's duration
claimed=${STORE_SCALE_BOXES:-10000} # mailboxes claimed to measure Redis's memory for each
kept_mails=3       # mails of 2 KB put in each of them then
lapse=120          # the service's default --lapse, s: a renewal is due once a quarter of it
windows=1000000    # the sizing: open windows, each fetching every 10 s,
fetches=100000     # so many fetches a second,
arriving=10000     # and so many mails a second
load_share=0.5     # of one core, what a master is kept at

work=$(mktemp -d)
pids=()        # the service's processes
redis_pids=()  # the store's redis-servers: one Redis, or a Cluster's masters
redis_ports=()
# Commands that the next redis-server, the service's processes and the load run under: empty but
# in the pinned rows, where each master has a core of its own.
redis_under=() service_under=() load_under=() master_cores=() pinned=
cleanup() {
    end "${pids[@]}" "${redis_pids[@]}"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Ports from this script's own range, on loopback.
. "$root/bench/ports.sh"
ports_range 20500 20699
# utime + stime of a process (all its threads), in clock ticks; the name may hold spaces.
ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
ticks_of() { local t=0 p; for p in "$@"; do t=$((t + $(ticks "$p"))); done; echo $t; }
# Busy ticks of the whole machine (others measure on it too).
machine_busy() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
now() { date +%s.%N; }
# Seconds of CPU that this shell's finished children used; times runs in this shell, not a pipe's.
child_cpu() {
    times >"$work/times"
    tail -n 1 "$work/times" | awk '{ gsub(/[ms]/, " "); print $1 * 60 + $2 + $3 * 60 + $4 }'
}
# Waits until FILE holds a line matching PATTERN, at most 10 s.
wait_for_line() {
    for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    echo "no '$2' in $1 after 10 s:" >&2
    cat "$1" >&2
    exit 1
}
rcli() { local port=$1; shift; timeout 10 redis-cli -p "$port" "$@"; }
# Percent of one core used between two tick counts over SECONDS.
pct() { awk -v a="$1" -v b="$2" -v s="$3" -v t="$tick" 'BEGIN { printf "%.0f", (b - a) / t / s * 100 }'; }
# Division for figures, with a fixed number of decimals.
calc() { awk "BEGIN { printf \"%.${1}f\", $2 }"; }

# The mailboxes of the load: intake0.. take mail, reader0.. are fetched, each set spread 2 to a
# sixth of the slots (away from the edges, where redis-cli's split of 3 and of 6 may round).
mapfile -t names < <(python3 "$root/bench/cluster_names.py" 6 $boxes intake reader)
intake=("${names[@]:0:boxes}") readers=("${names[@]:boxes}")

umask 077
head -c 32 /dev/urandom >"$work/session.key"
take_port api_port
take_port smtp_port
api="https://127.0.0.1:$api_port"
curl_api() { curl -sS --max-time 5 --cacert "$build/pki/ca.pem" "$@"; }

# One redis-server on PORT, with OPTIONS; its pid and port join the store's.
start_redis() { # port [options]
    local port=$1
    shift
    "${redis_under[@]}" redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
        --dir "$work" --logfile "$work/redis.$port.log" "$@" &
    redis_pids+=($!) redis_ports+=("$port")
    for _ in $(seq 100); do rcli "$port" ping 2>/dev/null | grep -q PONG && return 0; sleep 0.1; done
    echo "redis-server did not start on $port" >&2
    exit 1
}
stop_redis() {
    local port
    for port in "${redis_ports[@]}"; do
        grep WARNING "$work/redis.$port.log" | grep -v overcommit >&2 || true # saves are off
    done
    end "${redis_pids[@]}"
    rm -f "$work"/nodes.*.conf
    redis_pids=() redis_ports=()
}
# A Cluster of MASTERS, no replicas; its URL in $store.
start_cluster() { # masters
    local k=$1 i port bus ok nodes=()
    for i in $(seq "$k"); do
        take_port port
        take_port bus
        [ ${#master_cores[@]} -ge "$i" ] && redis_under=(taskset -c "${master_cores[i - 1]}")
        start_redis "$port" --cluster-enabled yes --cluster-port "$bus" \
            --cluster-config-file "$work/nodes.$port.conf"
        nodes+=("127.0.0.1:$port")
    done
    redis_under=()
    if [ "$k" -ge 3 ]; then
        timeout 60 redis-cli --cluster create "${nodes[@]}" --cluster-yes >"$work/create.log" 2>&1 || { cat "$work/create.log" >&2; exit 1; }
    else
        # redis-cli makes no Cluster of fewer than 3 masters: the one takes every slot itself.
        rcli "${redis_ports[0]}" cluster addslotsrange 0 16383 >/dev/null
    fi
    for _ in $(seq 200); do
        ok=0
        for port in "${redis_ports[@]}"; do
            rcli "$port" cluster info | grep -q 'cluster_state:ok' && ok=$((ok + 1))
        done
        [ $ok -eq "$k" ] && break
        sleep 0.1
    done
    [ $ok -eq "$k" ] || { echo "the Cluster of $k masters is not ok after 20 s" >&2; exit 1; }
    store=redis://$(printf '127.0.0.1:%s,' "${redis_ports[@]}")
    store=${store%,}
}
flush_store() { local port; for port in "${redis_ports[@]}"; do rcli "$port" flushall >/dev/null; done; }

# Starts N processes on STORE with T threads each, and OPTIONS.
start_service() { # store processes threads [options]
    local store=$1 n=$2 threads=$3 i extra=()
    shift 3
    [ "$store" != memory ] && extra=(--reuse-port)
    pids=()
    rm -f "$work"/service.*.log
    for i in $(seq "$n"); do
        "${service_under[@]}" "$service_bin" --api "127.0.0.1:$api_port" --smtp "127.0.0.1:$smtp_port" --store "$store" \
            --threads "$threads" --session-key-file "$work/session.key" --lapse 600 \
            --cert "$build/pki/server.pem" --key "$build/pki/server.key" "${extra[@]}" "$@" \
            2>"$work/service.$i.log" &
        pids+=($!)
    done
    for i in $(seq "$n"); do
        wait_for_line "$work/service.$i.log" 'API on'
    done
    return 0
}

stop_service() {
    end "${pids[@]}"
    pids=()
}

# Claims NAME, in the session of COOKIE if given, and prints the session's cookie.
claim() {
    local head
    head=$(curl_api -i ${2:+-b "lapse_session=$2"} "$api/api/email_apply" \
        -d "email_name=$1&site=%40lapse.localhost")
    grep -q '申请成功' <<<"$head" || { echo "claim of $1 failed: $head" >&2; exit 1; }
    sed -n 's/^[Ss]et-[Cc]ookie: lapse_session=\([0-9a-f]*\).*/\1/p' <<<"$head"
    [ -n "${2:-}" ] && echo "$2"
    return 0
}

# What saturated, from the CPU figures: each redis-server is one thread; the service has its
# threads.
verdict() { # busiest-redis% redis-servers service% service-max% load% load-max% machine-busy-cores
    awk -v r="$1" -v k="$2" -v s="$3" -v sm="$4" -v l="$5" -v lm="$6" -v m="$7" -v c="$cores" 'BEGIN {
        if (r != "" && r >= 85) print (k > 1 ? "bottleneck: the busiest Redis master, one core" : "bottleneck: redis-server, one core")
        else if (s >= 0.85 * sm) print "bottleneck: the service'"'"'s threads"
        else if (l >= 0.85 * lm) print "bottleneck: the load generator"
        else if (m >= 0.9 * c) print "bottleneck: the machine'"'"'s cores (all busy)"
        else print "no one part saturated: the time goes in waits"
    }'
}

# The store's redis-servers' CPU over the last run, percent of one core each, from ticks before.
redis_pcts() { # seconds ticks-before...
    local wall=$1 i=0 p
    shift
    for p in "${redis_pids[@]}"; do
        pct "${@:i+1:1}" "$(ticks "$p")" "$wall"
        echo
        i=$((i + 1))
    done
}
redis_ticks() { local p; for p in "${redis_pids[@]}"; do ticks "$p"; done; }

# Figures of the runs, by STORE.PROCESSES.smtp|fetch: the rate and redis-servers' CPU (sum).
declare -A busiest_of rate_of redis_of
kind=memory # memory, redis (one) or cluster
smtp_load="$((boxes * sessions)) sessions from $boxes smtp-source, each to its own of $boxes addresses; $mails mails of 2 KB"
fetch_load="$boxes h2load of $clients kept-alive clients, each on its own of $boxes mailboxes of 3 mails of 2 KB; ${seconds} s"
base_smtp='' base_fetch=''
run_config() { # store label key processes threads
    local store=$1 label=$2 key=$3 n=$4 threads=$5 i r0 s0 m0 t0 t1 r1 s1 m1 failed
    local cookies=() reply_bytes=() port log
    [ "$kind" != memory ] && flush_store
    echo "== $label: $n x $threads threads" >&2
    start_service "$store" "$n" "$threads"
    for i in "${intake[@]}"; do claim "$i" >/dev/null; done
    for i in "${!readers[@]}"; do
        cookies+=("$(claim "${readers[i]}")")
        [ -n "${cookies[i]}" ] || exit 1
        timeout 30 "${load_under[@]}" "$smtp_source" -d -m 3 -l 2048 -f bench@example.org \
            -t "${readers[i]}@lapse.localhost" "127.0.0.1:$smtp_port"
        printf 'email=%s%%40lapse.localhost' "${readers[i]}" >"$work/fetch.$i.body"
        curl_api -b "lapse_session=${cookies[i]}" "$api/api/email_get" -d @"$work/fetch.$i.body" \
            >"$work/fetch.reply"
        grep -q '获取邮件成功' "$work/fetch.reply" \
            || { echo "fetch failed: $(head -c 300 "$work/fetch.reply")" >&2; exit 1; }
        reply_bytes+=("$(wc -c <"$work/fetch.reply")")
    done
    # Each process links to each Redis node from each loop at its first call there: a little of the
    # same load first, so that no run pays for it.
    local warming=()
    for i in "${!intake[@]}"; do
        timeout 30 "${load_under[@]}" "$smtp_source" -d -s $sessions -m $((sessions * 10)) -l 2048 -f bench@example.org \
            -t "${intake[i]}@lapse.localhost" "127.0.0.1:$smtp_port" &
        warming+=($!)
    done
    for i in "${!readers[@]}"; do
        timeout 30 "${load_under[@]}" h2load --h1 -c $clients -t 1 -n $((clients * 20)) -d "$work/fetch.$i.body" \
            -H "Cookie: lapse_session=${cookies[i]}" -H 'Content-Type: application/x-www-form-urlencoded' \
            "$api/api/email_get" >/dev/null 2>&1 &
        warming+=($!)
    done
    wait "${warming[@]}" || true
    for log in "$work"/service.*.log; do
        for port in "${redis_ports[@]}"; do
            grep -q "connected to Redis at 127.0.0.1:$port" "$log" \
                || echo "$label: $log has no link to 127.0.0.1:$port" >&2
        done
    done
    if [ "$kind" = cluster ]; then # how the mailboxes' keys fell on the masters
        echo "keys by master: $(for port in "${redis_ports[@]}"; do rcli "$port" dbsize; done | xargs)" >&2
    fi

    # SMTP intake.
    local before
    before=$(cat "$work"/service.*.log | grep -c 'stored for' || true)
    mapfile -t r0 < <(redis_ticks)
    s0=$(ticks_of "${pids[@]}") m0=$(machine_busy) t0=$(now)
    local per=$((mails / boxes)) load
    load=$( (
        running=()
        for i in "${!intake[@]}"; do
            timeout 120 "${load_under[@]}" "$smtp_source" -d -s $sessions -m $per -l 2048 -f bench@example.org \
                -t "${intake[i]}@lapse.localhost" "127.0.0.1:$smtp_port" >"$work/smtp.$i.out" 2>&1 &
            running+=($!)
        done
        failed=0
        for i in "${running[@]}"; do wait "$i" || failed=1; done
        echo $failed >"$work/failed"
        child_cpu
    ))
    t1=$(now)
    local wall
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    mapfile -t r1 < <(redis_pcts "$wall" "${r0[@]}")
    s1=$(ticks_of "${pids[@]}") m1=$(machine_busy)
    local stored lfail
    lfail=$(cat "$work/failed")
    stored=$(cat "$work"/service.*.log | grep -c 'stored for' || true)
    stored=$((stored - before))
    if [ "$lfail" != 0 ] || [ "$stored" -ne $((per * boxes)) ]; then
        echo "SMTP intake: $stored of $((per * boxes)) stored; smtp-source said:" >&2
        cat "$work"/smtp.*.out >&2
    fi
    local rate sp lp mp
    rate=$(calc 0 "$stored / $wall")
    sp=$(pct "$s0" "$s1" "$wall")
    lp=$(calc 0 "$load / $wall * 100")
    mp=$(awk -v a="$m0" -v b="$m1" -v w="$wall" -v t="$tick" 'BEGIN { printf "%.1f", (b - a) / t / w }')
    [ "$kind" = memory ] && base_smtp=$rate
    rate_of[$key.$n.smtp]=$rate redis_of[$key.$n.smtp]=$(printf '%s\n' "${r1[@]}" | awk '{ s += $1 } END { print s + 0 }')
    busiest_of[$key.$n.smtp]=$(printf '%s\n' "${r1[@]}" | awk '$1 > m { m = $1 } END { print m + 0 }')
    row "SMTP intake, $label, $(processes "$n") x $threads threads ($smtp_load)" \
        "$rate mails/s$([ "$stored" -ne $((per * boxes)) ] && echo " ($stored of $((per * boxes)) stored)")" \
        "$base_smtp" "$rate" "${r1[*]}" "$sp" $((n * threads * 100)) "$lp" $((boxes * 100)) "$mp" \
        "$boxes smtp-source"

    # API fetches: h2load over HTTP/1.1 and TLS, kept alive, each POSTing its mailbox's fetch with
    # its cookie; an h2load takes one body, so one runs for each mailbox. The data it counts is that
    # of the requests started, the last few cut off by the end of the run.
    mapfile -t r0 < <(redis_ticks)
    s0=$(ticks_of "${pids[@]}") m0=$(machine_busy) t0=$(now)
    load=$( (
        running=()
        for i in "${!readers[@]}"; do
            { timeout $((seconds + 30)) "${load_under[@]}" h2load --h1 -c $clients -t 1 -D "$seconds" \
                -d "$work/fetch.$i.body" -H "Cookie: lapse_session=${cookies[i]}" \
                -H 'Content-Type: application/x-www-form-urlencoded' "$api/api/email_get" \
                >"$work/h2load.$i.out" 2>&1 || echo "h2load failed" >>"$work/h2load.$i.out"; } &
            running+=($!)
        done
        wait "${running[@]}"
        child_cpu
    ))
    t1=$(now)
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    mapfile -t r1 < <(redis_pcts "$wall" "${r0[@]}")
    s1=$(ticks_of "${pids[@]}") m1=$(machine_busy)
    local one done_ started data wrong=0
    rate=0
    for i in "${!readers[@]}"; do
        one=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' "$work/h2load.$i.out")
        done_=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' "$work/h2load.$i.out")
        started=$(sed -n 's/^requests: .* \([0-9]*\) started.*/\1/p' "$work/h2load.$i.out")
        data=$(sed -n 's/^traffic: .* (\([0-9]*\)) data.*/\1/p' "$work/h2load.$i.out")
        if grep -q 'h2load failed' "$work/h2load.$i.out" || [ -z "$one" ] \
            || ! awk -v d="$data" -v n="$done_" -v s="$started" -v b="${reply_bytes[i]}" \
                'BEGIN { exit !(n > 0 && d >= n * b && d <= s * b) }'; then
            echo "API fetches: not every reply was the mailbox (${reply_bytes[i]} bytes); h2load said:" >&2
            cat "$work/h2load.$i.out" >&2
            wrong=$((wrong + 1))
        fi
        rate=$(calc 0 "$rate + ${one:-0}")
    done
    sp=$(pct "$s0" "$s1" "$wall")
    lp=$(calc 0 "$load / $wall * 100")
    mp=$(awk -v a="$m0" -v b="$m1" -v w="$wall" -v t="$tick" 'BEGIN { printf "%.1f", (b - a) / t / w }')
    [ "$kind" = memory ] && base_fetch=$rate
    rate_of[$key.$n.fetch]=$rate redis_of[$key.$n.fetch]=$(printf '%s\n' "${r1[@]}" | awk '{ s += $1 } END { print s + 0 }')
    busiest_of[$key.$n.fetch]=$(printf '%s\n' "${r1[@]}" | awk '$1 > m { m = $1 } END { print m + 0 }')
    row "API fetches, $label, $(processes "$n") x $threads threads ($fetch_load)" \
        "$rate fetches/s$([ $wrong -gt 0 ] && echo " ($wrong of $boxes h2load runs not all answered with the mailbox)")" \
        "$base_fetch" "$rate" "${r1[*]}" "$sp" $((n * threads * 100)) "$lp" $((boxes * 100)) "$mp" \
        "$boxes h2load"

    stop_service
    local odd
    odd=$(cat "$work"/service.*.log | grep -v -e 'stored for' -e 'granted' -e 'API on' -e 'open files' \
        -e 'connected to Redis' -e 'Redis Cluster slots' -e 'is a single Redis, not a Cluster node' \
        -e 'stopping on SIGTERM' -e 'stopped$' -e 'store: .*: closed$' \
        | sort | uniq -c | head -n 20 || true)
    [ -n "$odd" ] && { echo "$label: log lines besides the expected:" >&2; echo "$odd" >&2; }
    return 0
}

row() { # what figure base rate redis%s service% service-max% load% load-max% machine load-name
    local against where max sum k
    if [ -n "$5" ]; then
        read -r k max sum < <(tr ' ' '\n' <<<"$5" | awk '$1 > m { m = $1 } { s += $1 } END { print NR, m + 0, s }')
        against=$(awk -v r="$4" -v b="$3" 'BEGIN { if (b) printf "%.2fx of the in-memory store", r / b; else printf "run without the in-memory store beside it" }')
        if [ -n "$pinned" ]; then
            where="$(tr ' ' '\n' <<<"$5" | paste -d' ' <(printf '%s\n' "${master_cores[@]:0:k}") - |
                awk -v k="$k" '{
                    lead = k > 1 ? "redis-server of " k " masters, each on a core of its own: " : "redis-server (1 master) on a core of its own: "
                    printf "%s%s%% on core %s", (NR > 1 ? ", " : lead), $2, $1 }'); $pinned; "
        elif [ "$kind" = redis ]; then
            where="redis-server $max% of one core; "
        elif [ "$k" = 1 ]; then
            where="redis-server (1 master) $max% of one core; "
        else
            where="redis-server of $k masters: the busiest $max%, all $sum% of one core; "
        fi
    else
        k=0 max='' sum=0
        against="the in-memory store, the base of the Redis rows"
        where=""
    fi
    where+="service $6% of ${7}%; ${11} $8%; "
    where+=$(awk -v m="${10}" -v r="$sum" -v s="$6" -v l="$8" \
        'BEGIN { o = m - (r + s + l) / 100; printf "others on the machine %.1f cores", o < 0 ? 0 : o }')
    where+=" of $cores"
    printf '| %s | - | %s | %s; %s; %s |\n' "$1" "$2" "$against" "$where" \
        "$(verdict "$max" "$k" "$6" "$7" "$8" "$9" "${10}")" >&3
}

# Redis's memory per live mailbox: used_memory of a Cluster's masters, summed, before and after
# claiming $claimed mailboxes (each in a session of its own, as each window has), and after
# $kept_mails mails of 2 KB in each. Sets mem_box and mem_full (bytes a mailbox, empty and with
# its mails), mem_frag (the masters' RSS over used_memory).
measure_memory() {
    local u0 u1 u2 rss
    used() { # field
        local port
        for port in "${redis_ports[@]}"; do rcli "$port" info memory; done \
            | awk -F: -v f="$1" '$1 == f { s += $2 } END { print s }'
    }
    flush_store
    echo "== memory: $claimed mailboxes, then $kept_mails mails in each" >&2
    start_service "$store" 1 "$cores" --mailboxes $((claimed * 2))
    u0=$(used used_memory)
    timeout 300 python3 "$work/fill.py" claim "$api_port" "$build/pki/ca.pem" "$claimed"
    u1=$(used used_memory)
    timeout 300 python3 "$work/fill.py" mail "$smtp_port" "$kept_mails" "$claimed"
    u2=$(used used_memory) rss=$(used used_memory_rss)
    stop_service
    [ "$(grep -c 'stored for' "$work/service.1.log")" -eq $((claimed * kept_mails)) ] \
        || { echo "memory: not every mail was stored" >&2; exit 1; }
    mem_box=$(calc 0 "($u1 - $u0) / $claimed") mem_full=$(calc 0 "($u2 - $u0) / $claimed")
    mem_frag=$(calc 2 "$rss / $u2")
}
cat >"$work/fill.py" <<'PY'
# claim PORT CA N: mailboxes m0.. over kept-alive HTTPS, each in a new session (no cookie sent);
# mail PORT MAILS N: MAILS mails of 2 KB of body to each; four connections at a time.
import http.client, os, smtplib, ssl, sys, threading
mode, port = sys.argv[1], int(sys.argv[2])
n = int(sys.argv[-1])
failed = []

def claim(names, ca):  # each thread's first error is kept, and ends it
    c = http.client.HTTPSConnection('127.0.0.1', port, timeout=10,
                                    context=ssl.create_default_context(cafile=ca))
    for name in names:
        c.request('POST', '/api/email_apply', 'email_name=%s&site=%%40lapse.localhost' % name,
                  {'Content-Type': 'application/x-www-form-urlencoded'})
        reply = c.getresponse().read().decode()
        if '申请成功' not in reply:
            failed.append('claim of %s: %s' % (name, reply[:200]))
            return

def mail(names, count):
    s = smtplib.SMTP('127.0.0.1', port, timeout=10)
    body = b''.join(os.urandom(31).hex().encode() + b'\r\n' for _ in range(32))
    for name in names:
        to = '%s@lapse.localhost' % name
        head = ('From: bench@example.org\r\nTo: %s\r\nSubject: kept\r\n\r\n' % to).encode()
        for _ in range(count):
            s.sendmail('bench@example.org', [to], head + body)
    s.quit()

def run(names):
    try:
        if mode == 'claim':
            claim(names, sys.argv[3])
        else:
            mail(names, int(sys.argv[3]))
    except Exception as e:
        failed.append('%s: %r' % (mode, e))

names = ['m%d' % i for i in range(n)]
# A fresh process's first mails parsed on several threads at once can crash it (GMime registers
# its types at their first use, unguarded): the first mailbox's alone, before the others.
run(names[:1])
work = [threading.Thread(target=run, args=(names[1 + i::4],)) for i in range(4)]
for t in work:
    t.start()
for t in work:
    t.join()
if failed:
    sys.exit('\n'.join(failed))
PY

processes() { if [ "$1" = 1 ]; then echo "1 process"; else echo "$1 processes"; fi; }
threads_for() { echo $(((cores + $1 / 2) / $1)); } # processes x threads ≈ cores

# Each master pinned to a core of its own, the service (one process, a thread for each core left)
# and the load on the others; 3 cores are kept for the masters in both runs, so that 1 master and
# 3 get the same cores for the rest and differ only in the masters.
pinned_rows() {
    mapfile -t usable < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
    [ ${#usable[@]} -ge 5 ] || { echo "the pinned rows need 5 cores" >&2; return 0; }
    master_cores=("${usable[@]: -3}")
    local rest k
    rest=$(IFS=,; echo "${usable[*]:0:${#usable[@]}-3}")
    service_under=(taskset -c "$rest") load_under=(taskset -c "$rest")
    pinned="the service's $((${#usable[@]} - 3)) threads and the load on the other $((${#usable[@]} - 3)) cores"
    kind=cluster
    for k in 1 3; do
        start_cluster "$k"
        run_config "$store" "pinned Redis Cluster of $k master$([ "$k" = 1 ] || echo s)" "pinned$k" 1 $((${#usable[@]} - 3))
        stop_redis
    done
    for op in smtp fetch; do
        unit=$([ $op = smtp ] && echo mails/s || echo fetches/s)
        what=$([ $op = smtp ] && echo "SMTP intake" || echo "API fetches")
        echo "| $what, pinned Redis Cluster of 3 masters against 1 master (each master on a core of its own; $pinned) | at least 2.5x | $(calc 2 "${rate_of[pinned3.1.$op]} / ${rate_of[pinned1.1.$op]}")x | ${rate_of[pinned3.1.$op]} against ${rate_of[pinned1.1.$op]} $unit; the busiest master ${busiest_of[pinned3.1.$op]}% against ${busiest_of[pinned1.1.$op]}% of its core |" >&3
    done
    service_under=() load_under=() master_cores=() pinned=
}
if [ "${STORE_SCALE_PARTS:-all}" = pinned ]; then
    pinned_rows
    exit 0
fi

run_config memory "in-memory store" memory 1 "$cores"
kind=redis
take_port port
start_redis "$port"
for n in 1 2 4; do
    run_config "redis://127.0.0.1:${redis_ports[0]}" "one Redis" redis "$n" "$(threads_for "$n")"
done
stop_redis
kind=cluster
for k in 1 3 6; do
    start_cluster "$k"
    masters="$k masters"
    [ "$k" = 1 ] && masters="1 master"
    for n in 1 2 4; do
        run_config "$store" "Redis Cluster of $masters" "cluster$k" "$n" "$(threads_for "$n")"
    done
    stop_redis
done
pinned_rows
start_cluster 3 # a fresh one, whose RSS is that of these mailboxes alone
measure_memory
stop_redis

# The goals. 3 masters against 1, at each number of processes, the best of them.
for op in smtp fetch; do
    unit=$([ $op = smtp ] && echo mails/s || echo fetches/s)
    what=$([ $op = smtp ] && echo "SMTP intake" || echo "API fetches")
    best='' others=''
    for n in 1 2 4; do
        ratio=$(calc 2 "${rate_of[cluster3.$n.$op]} / ${rate_of[cluster1.$n.$op]}")
        line="$(processes "$n"): ${rate_of[cluster3.$n.$op]} against ${rate_of[cluster1.$n.$op]} $unit, ${ratio}x"
        if [ -z "$best" ] || awk -v a="$ratio" -v b="${best%%x*}" 'BEGIN { exit !(a > b) }'; then
            best="${ratio}x at $(processes "$n")"
        fi
        others+="${others:+; }$line"
    done
    met=$(awk -v r="${best%%x*}" 'BEGIN { print (r >= 2.5 ? "met" : "not met") }')
    # Where the machine's cores run out before the masters do, what the masters could take: each
    # row's rate over its busiest master's share of a core, 3 masters against 1.
    room=$(calc 2 "(${rate_of[cluster3.1.$op]} / ${busiest_of[cluster3.1.$op]}) / (${rate_of[cluster1.1.$op]} / ${busiest_of[cluster1.1.$op]})")
    echo "| $what, Redis Cluster of 3 masters against 1 master (same load and processes, the best of 1, 2 and 4) | at least 2.5x | $best | $met; $others; the masters' own room at 1 process (rate over the busiest master's share of a core): ${room}x |" >&3
done
for op in smtp fetch; do
    unit=$([ $op = smtp ] && echo mails/s || echo fetches/s)
    what=$([ $op = smtp ] && echo "SMTP intake" || echo "API fetches")
    base=$([ $op = smtp ] && echo "$base_smtp" || echo "$base_fetch")
    ratio=$(calc 2 "${rate_of[cluster3.4.$op]} / $base")
    met=$(awk -v r="$ratio" 'BEGIN { print (r >= 1 ? "met" : "not met") }')
    echo "| $what, 4 processes on a Redis Cluster of 3 masters against 1 process on the in-memory store (same load) | at least 1.0x | ${rate_of[cluster3.4.$op]} $unit | ${ratio}x of the in-memory store's $base $unit; $met |" >&3
done

# The sizing, for W open windows each fetching every 10 s (F fetches a second) and M mails a
# second. Each mail makes at most one fetch a changed one (F_c = M), and each mailbox is renewed
# once a quarter of the lapse (F_r = W / (lapse / 4)). Redis CPU, in cores:
#   cpu = (F * c_u + F_c * (c_c - c_u) + F_r * (c_r - c_u) + M * c_m) / 1e6
# c_u and c_m, µs: redis-server's own CPU per fetch and per mail, summed over the masters, in the
# rows of 3 masters behind 4 processes (reading each request and writing its reply included).
# c_c and c_r: c_u and what redis_cost.sh finds that a changed or a renewing fetch's commands cost
# beyond an unchanged one's, each command more with the I/O one command costs, o = (c_u - u_u) / n_u
# (u, n: redis_cost.sh's µs and commands of the operation):
#   c_c = c_u + (u_c - u_u) + (n_c - n_u) * o, and c_r likewise.
#   masters = ceil(cpu / load_share), replicas = masters (one each)
#   memory = W * mem_full on the masters, as much again on the replicas
# The commands' own time alone (INFO commandstats) would give cpu_cmd, with u for c.
if [ -z "$costs" ]; then
    costs="$work/costs"
    "$root/bench/redis_cost.sh" "$build" "$costs"
fi
cost() { awk -v op="$1" -v f="$2" '$1 == op { print $f }' "$costs"; }
c_u=$(calc 2 "${redis_of[cluster3.4.fetch]} / 100 / ${rate_of[cluster3.4.fetch]} * 1e6")
c_m=$(calc 2 "${redis_of[cluster3.4.smtp]} / 100 / ${rate_of[cluster3.4.smtp]} * 1e6")
o=$(calc 2 "($c_u - $(cost unchanged 2)) / $(cost unchanged 3)")
c_c=$(calc 2 "$c_u + $(cost changed 2) - $(cost unchanged 2) + ($(cost changed 3) - $(cost unchanged 3)) * $o")
c_r=$(calc 2 "$c_u + $(cost renewing 2) - $(cost unchanged 2) + ($(cost renewing 3) - $(cost unchanged 3)) * $o")
f_c=$arriving f_r=$(calc 0 "$windows / ($lapse / 4)")
cpu=$(calc 2 "($fetches * $c_u + $f_c * ($c_c - $c_u) + $f_r * ($c_r - $c_u) + $arriving * $c_m) / 1e6")
cpu_cmd=$(calc 2 "($fetches * $(cost unchanged 2) + $f_c * ($(cost changed 2) - $(cost unchanged 2)) + $f_r * ($(cost renewing 2) - $(cost unchanged 2)) + $arriving * $(cost mail 2)) / 1e6")
need=$(awk -v c="$cpu" -v l="$load_share" 'BEGIN { m = c / l; print (m == int(m) ? m : int(m) + 1) }')
need_cmd=$(awk -v c="$cpu_cmd" -v l="$load_share" 'BEGIN { m = c / l; print (m == int(m) ? m : int(m) + 1) }')
kib() { calc 2 "$1 / 1024"; }
gib() { calc 1 "$1 / 1073741824"; }
all=$(calc 0 "$windows * $mem_full")
echo "| Redis CPU per operation at load: 3 masters behind 4 processes | - | fetch of an unchanged mailbox $c_u µs; mail $c_m µs | redis-server's own CPU over the runs above, summed over the masters; the commands alone (redis_cost.sh): $(calc 2 "$(cost unchanged 2)") and $(calc 2 "$(cost mail 2)") µs, so about $o µs more a command in reading it and writing its reply; a changed fetch $c_c µs and a renewing one $c_r µs by the same measure |" >&3
echo "| Redis memory per live mailbox ($claimed claimed on 3 masters, each in its own session) | - | $(kib "$mem_box") KiB empty; $(kib "$mem_full") KiB with $kept_mails mails of 2 KB | used_memory summed over the masters, before and after; RSS ${mem_frag}x of it |" >&3
echo "| Redis Cluster for $windows open windows: $fetches fetches/s (of them $f_c after a new mail and $f_r renewing, at the lapse of $lapse s), $arriving mails/s | - | $need masters and $need replicas (one each); $(gib "$all") GiB on the masters, $(gib $((all * 2))) GiB in all | $cpu cores of Redis at $c_u µs a fetch, $c_c a changed one, $c_r a renewing one, $c_m a mail; each master kept at $(calc 0 "$load_share * 100")% of one core, room for a replica's promotion, an uneven share of slots and bursts; $(gib "$(calc 0 "$all / $need")") GiB a master for mailboxes of $kept_mails mails of 2 KB ($(kib "$mem_full") KiB each) before fragmentation (RSS ${mem_frag}x here); the commands' own time alone would say $cpu_cmd cores, $need_cmd masters |" >&3
exit 0
