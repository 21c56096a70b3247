#!/usr/bin/env bash
# SMTP intake and API fetches per second with the in-memory store in one process, and with Redis
# behind 1, 2 and 4 processes sharing one pair of ports (--reuse-port) and one session key; with
# the CPU that redis-server, the service and the load generators used in each run, so that the rows
# say where the bottleneck is. Real peers drive the load: Postfix's smtp-source and nghttp2's h2load.
# Usage: bench/store_scale.sh BUILD_DIR (a Release build). Table rows on stdout, progress on stderr.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: store_scale.sh BUILD_DIR}" && pwd)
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
senders=4          # smtp-source processes: one alone is the bottleneck at about 10k mails/s
sessions=20        # SMTP sessions in all, spread over the senders
mails=20000        # messages in all, each -l 2048 bytes of body
clients=100        # kept-alive HTTPS clients of h2load
load_threads=4     # h2load's threads
seconds=10         # h2load's duration

work=$(mktemp -d)
pids=()
redis_pid=
# Alive and not a zombie.
alive() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ]
}
# Ends the processes by id: TERM, up to 5 s to finish, then KILL.
end() {
    local p
    for p in "$@"; do kill "$p" 2>/dev/null || true; done
    for p in "$@"; do
        for _ in $(seq 50); do alive "$p" || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
cleanup() {
    end "${pids[@]}" ${redis_pid:+"$redis_pid"}
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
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

umask 077
head -c 32 /dev/urandom >"$work/session.key"
api_port=$(free_port)
smtp_port=$(free_port)
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --daemonize no \
    --dir "$work" --logfile "$work/redis.log" &
redis_pid=$!
for _ in $(seq 100); do redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && break; sleep 0.1; done
redis-cli -p "$redis_port" ping | grep -q PONG || { echo "redis-server did not start" >&2; exit 1; }

api="https://127.0.0.1:$api_port"
curl_api() { curl -sS --max-time 5 --cacert "$build/pki/ca.pem" "$@"; }

# Starts N processes on STORE with T threads each.
start_service() {
    local store=$1 n=$2 threads=$3 i extra=()
    [ "$store" != memory ] && extra=(--reuse-port)
    pids=()
    rm -f "$work"/service.*.log
    for i in $(seq "$n"); do
        "$service_bin" --api "127.0.0.1:$api_port" --smtp "127.0.0.1:$smtp_port" --store "$store" \
            --threads "$threads" --session-key-file "$work/session.key" --lapse 600 \
            --cert "$build/pki/server.pem" --key "$build/pki/server.key" "${extra[@]}" \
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

# Percent of one core used between two tick counts over SECONDS.
pct() { awk -v a="$1" -v b="$2" -v s="$3" -v t="$tick" 'BEGIN { printf "%.0f", (b - a) / t / s * 100 }'; }

# What saturated, from the CPU figures: redis-server is one thread; the service has its threads.
verdict() { # redis% service% service-max% load% load-max% machine-busy-cores
    awk -v r="$1" -v s="$2" -v sm="$3" -v l="$4" -v lm="$5" -v m="$6" -v c="$cores" 'BEGIN {
        if (r != "" && r >= 85) print "bottleneck: redis-server, one core"
        else if (s >= 0.85 * sm) print "bottleneck: the service'"'"'s threads"
        else if (l >= 0.85 * lm) print "bottleneck: the load generator"
        else if (m >= 0.9 * c) print "bottleneck: the machine'"'"'s cores (all busy)"
        else print "no one part saturated: the time goes in waits"
    }'
}

base_smtp='' base_fetch=''
run_config() { # store label processes threads
    local store=$1 label=$2 n=$3 threads=$4 cookie r0 s0 m0 t0 t1 r1 s1 m1 i failed
    [ "$store" != memory ] && redis-cli -p "$redis_port" flushall >/dev/null
    echo "== $label: $n x $threads threads" >&2
    start_service "$store" "$n" "$threads"
    cookie=$(claim intake)
    claim reader "$cookie" >/dev/null
    timeout 30 "$smtp_source" -d -m 3 -l 2048 -f bench@example.org -t reader@lapse.localhost \
        "127.0.0.1:$smtp_port"
    printf 'email=reader%%40lapse.localhost' >"$work/fetch.body"
    curl_api -b "lapse_session=$cookie" "$api/api/email_get" -d @"$work/fetch.body" >"$work/fetch.reply"
    grep -q '获取邮件成功' "$work/fetch.reply" \
        || { echo "fetch failed: $(head -c 300 "$work/fetch.reply")" >&2; exit 1; }
    local reply_bytes
    reply_bytes=$(wc -c <"$work/fetch.reply")
    # Each process links to Redis at its first request: new connections until every one has, so
    # that no run pays for it. The kernel spreads connections over the processes by their ports.
    if [ "$store" != memory ]; then
        for _ in $(seq 200); do
            [ "$(grep -l 'connected to Redis' "$work"/service.*.log | wc -l)" -eq "$n" ] && break
            curl_api -o /dev/null -b "lapse_session=$cookie" "$api/api/email_get" -d @"$work/fetch.body"
        done
        [ "$(grep -l 'connected to Redis' "$work"/service.*.log | wc -l)" -eq "$n" ] \
            || { echo "not every process linked to Redis" >&2; exit 1; }
    fi

    # SMTP intake.
    local before
    before=$(cat "$work"/service.*.log | grep -c 'stored for' || true)
    r0=$(ticks_of $redis_pid) s0=$(ticks_of "${pids[@]}") m0=$(machine_busy) t0=$(now)
    local per=$((mails / senders)) load
    load=$( (
        for i in $(seq $senders); do
            timeout 120 "$smtp_source" -d -s $((sessions / senders)) -m $per -l 2048 \
                -f bench@example.org -t intake@lapse.localhost "127.0.0.1:$smtp_port" \
                >"$work/smtp.$i.out" 2>&1 &
        done
        failed=0
        for i in $(seq $senders); do wait -n || failed=1; done
        echo $failed >"$work/failed"
        child_cpu
    ))
    t1=$(now) r1=$(ticks_of $redis_pid) s1=$(ticks_of "${pids[@]}") m1=$(machine_busy)
    local wall stored lcpu lfail
    lcpu=$load lfail=$(cat "$work/failed")
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    stored=$(cat "$work"/service.*.log | grep -c 'stored for' || true)
    stored=$((stored - before))
    if [ "$lfail" != 0 ] || [ "$stored" -ne "$mails" ]; then
        echo "SMTP intake: $stored of $mails stored; smtp-source said:" >&2
        cat "$work"/smtp.*.out >&2
    fi
    local rate rp sp lp mp
    rate=$(awk -v n="$stored" -v w="$wall" 'BEGIN { printf "%.0f", n / w }')
    rp=$(pct "$r0" "$r1" "$wall") sp=$(pct "$s0" "$s1" "$wall")
    lp=$(awk -v c="$lcpu" -v w="$wall" 'BEGIN { printf "%.0f", c / w * 100 }')
    mp=$(awk -v a="$m0" -v b="$m1" -v w="$wall" -v t="$tick" 'BEGIN { printf "%.1f", (b - a) / t / w }')
    if [ "$store" = memory ]; then rp="" base_smtp=$rate; fi
    row "SMTP intake, $label, $(processes "$n") x $threads threads ($sessions sessions, $mails mails of 2 KB to one address)" \
        "$rate mails/s$([ "$stored" -ne "$mails" ] && echo " ($stored of $mails stored)")" "$base_smtp" "$rate" "$rp" "$sp" $((n * threads * 100)) "$lp" $((senders * 100)) "$mp" \
        "$senders smtp-source"

    # API fetches: h2load over HTTP/1.1 and TLS, kept alive, each POSTing the fetch with the cookie.
    r0=$(ticks_of $redis_pid) s0=$(ticks_of "${pids[@]}") m0=$(machine_busy) t0=$(now)
    load=$( (
        timeout $((seconds + 30)) h2load --h1 -c $clients -t $load_threads -D $seconds \
            -d "$work/fetch.body" -H "Cookie: lapse_session=$cookie" \
            -H 'Content-Type: application/x-www-form-urlencoded' "$api/api/email_get" \
            >"$work/h2load.out" 2>&1 || echo "h2load failed" >>"$work/h2load.out"
        child_cpu
    ))
    t1=$(now) r1=$(ticks_of $redis_pid) s1=$(ticks_of "${pids[@]}") m1=$(machine_busy)
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    rate=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' "$work/h2load.out" | awk '{ printf "%.0f", $1 }')
    local done_ data
    done_=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' "$work/h2load.out")
    data=$(sed -n 's/^traffic: .* (\([0-9]*\)) data.*/\1/p' "$work/h2load.out")
    if grep -q 'h2load failed' "$work/h2load.out" || [ -z "$rate" ] \
        || ! awk -v d="$data" -v n="$done_" -v b="$reply_bytes" \
            'BEGIN { exit !(n > 0 && d >= n * b && d < (n + '$clients') * b) }'; then
        echo "API fetches: not every reply was the mailbox ($reply_bytes bytes); h2load said:" >&2
        cat "$work/h2load.out" >&2
        rate=${rate:-0}
    fi
    rp=$(pct "$r0" "$r1" "$wall") sp=$(pct "$s0" "$s1" "$wall")
    lp=$(awk -v c="$load" -v w="$wall" 'BEGIN { printf "%.0f", c / w * 100 }')
    mp=$(awk -v a="$m0" -v b="$m1" -v w="$wall" -v t="$tick" 'BEGIN { printf "%.1f", (b - a) / t / w }')
    if [ "$store" = memory ]; then rp="" base_fetch=$rate; fi
    row "API fetches, $label, $(processes "$n") x $threads threads ($clients kept-alive clients, ${seconds} s, a mailbox of 3 mails of 2 KB)" \
        "$rate fetches/s" "$base_fetch" "$rate" "$rp" "$sp" $((n * threads * 100)) "$lp" $((load_threads * 100)) "$mp" \
        "h2load ($load_threads threads)"

    stop_service
    local odd
    odd=$(cat "$work"/service.*.log | grep -v -e 'stored for' -e 'granted' -e 'API on' -e 'open files' \
        -e 'connected to Redis' -e 'stopping on SIGTERM' -e 'stopped$' | sort | uniq -c | head -n 20 || true)
    [ -n "$odd" ] && { echo "$label: log lines besides the expected:" >&2; echo "$odd" >&2; }
    return 0
}

row() { # what figure base rate redis% service% service-max% load% load-max% machine load-name
    local against where
    if [ -n "$5" ]; then
        against=$(awk -v r="$4" -v b="$3" 'BEGIN { printf "%.2fx of the in-memory store", r / b }')
        where="redis-server $5% of one core; "
    else
        against="the in-memory store, the base of the Redis rows"
        where=""
    fi
    where+="service $6% of ${7}%; ${11} $8%; "
    where+=$(awk -v m="${10}" -v r="${5:-0}" -v s="$6" -v l="$8" \
        'BEGIN { o = m - (r + s + l) / 100; printf "others on the machine %.1f cores", o < 0 ? 0 : o }')
    where+=" of $cores"
    printf '| %s | - | %s | %s; %s; %s |\n' "$1" "$2" "$against" "$where" \
        "$(verdict "$5" "$6" "$7" "$8" "$9" "${10}")" >&3
}

processes() { if [ "$1" = 1 ]; then echo "1 process"; else echo "$1 processes"; fi; }
threads_for() { echo $(((cores + $1 / 2) / $1)); } # processes x threads ≈ cores
run_config memory "in-memory store" 1 "$cores"
for n in 1 2 4; do
    run_config "redis://127.0.0.1:$redis_port" "Redis" "$n" "$(threads_for "$n")"
done
# Its warnings, but the one for background saves, which are off.
redis_odd=$(grep WARNING "$work/redis.log" | grep -v overcommit || true)
[ -n "$redis_odd" ] && { echo "redis-server said:" >&2; echo "$redis_odd" >&2; }
exit 0
