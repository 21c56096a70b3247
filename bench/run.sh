#!/usr/bin/env bash
# Builds in Release, runs every benchmark in one run and writes the table to bench/README.md.
# Needs an X server of its own (Xvfb) for the start-up, memory and CPU rows.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
lapsemail_packages+=(xdotool libx11-dev nginx-light nghttp2-client postfix)
lapsemail_install_missing
build="$root/build-release"
cmake --preset release -S "$root" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
"$root/scripts/make_certs.sh" "$build/tests/certs" --test

rows=$(mktemp) costs=$(mktemp)
display=:97
Xvfb $display -screen 0 1280x800x24 >/dev/null 2>&1 &
xvfb=$!
service=
cleanup() { kill $xvfb ${service:-} 2>/dev/null || true; rm -f "$rows" "$costs"; }
trap cleanup EXIT
sleep 1
export DISPLAY=$display

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Start-up to a mapped window, and peak memory, against a bare Qt 5 window as Qt starts it, and
# against the same window holding Chinese text (which loads the CJK font) and, as the program does,
# no OpenGL stack; alternated, 11 each.
ours=$(mktemp) bare=$(mktemp) text=$(mktemp)
for _ in $(seq 11); do
    for run in ours bare text; do
        sleep 0.3 # lets the X server finish with the last client
        case $run in
        ours) "$build/bench/launch_timer" "$build/app/lapsemail" >>"$ours" 2>/dev/null ;;
        bare) "$build/bench/launch_timer" "$build/bench/bare_window" >>"$bare" ;;
        text) QT_XCB_GL_INTEGRATION=none "$build/bench/launch_timer" "$build/bench/bare_window" --text >>"$text" ;;
        esac
    done
done
column() { cut -d' ' -f"$1" "$2" | median; }
startup_row() { # what, our figure, the bare figure, the text figure, unit, divisor
    awk -v o="$2" -v b="$3" -v t="$4" -v u="$5" -v d="$6" -v what="$1" 'BEGIN {
        printf "| %s (median of 11) | within 10%% of a bare Qt 5 window | %.1f %s | %.2fx of the bare window'"'"'s %.1f %s; %.2fx of one with Chinese text and no OpenGL, %.1f %s |\n",
            what, o / d, u, o / b, b / d, u, o / t, t / d, u }' >>"$rows"
}
startup_row "start-up to a mapped window" "$(column 1 "$ours")" "$(column 1 "$bare")" "$(column 1 "$text")" ms 1
startup_row "peak memory after start-up" "$(column 2 "$ours")" "$(column 2 "$bare")" "$(column 2 "$text")" MiB 1024
rm -f "$ours" "$bare" "$text"

# CPU while counting down: the program against the companion, claimed and polling, beside a bare
# window that counts down too; twelve windows of 10 s (ten ticks and one fetch each), the median.
service_log=$(mktemp)
"$build/service/lapsemail-service" --cert "$build/pki/server.pem" --key "$build/pki/server.key" \
    2>"$service_log" &
service=$!
sleep 0.5
"$build/app/lapsemail" >/dev/null 2>&1 &
program=$!
window=$(xdotool search --sync --onlyvisible --name '临时邮箱' | head -n 1)
sleep 1
xdotool mousemove --window "$window" 300 24 click 1 type bench
xdotool mousemove --window "$window" 740 24 click 1
sleep 3
"$build/bench/bare_window" --tick &
floor=$!
sleep 3
# Run time of all of a process's threads, in nanoseconds.
runtime() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { print s }'; }
ours=$(mktemp) bare=$(mktemp)
for _ in $(seq 12); do
    first=$(runtime $program) floor_first=$(runtime $floor)
    sleep 10
    echo $(($(runtime $program) - first)) >>"$ours"
    echo $(($(runtime $floor) - floor_first)) >>"$bare"
done
kill $program $floor
grep -q 'granted' "$service_log" || { echo "the program claimed no address; no CPU figure" >&2; exit 1; }
rm -f "$service_log"
awk -v t="$(median <"$ours")" -v f="$(median <"$bare")" 'BEGIN {
    printf "| CPU while counting and fetching every 10 s (median of 12 windows of 10 s) | under 0.1%% of a core | %.3f%% of a core | %.2fx the goal; %.2fx of a bare window whose one field counts down each second, %.3f%% |\n",
        t / 1e8, t / 1e7, t / f, f / 1e8 }' >>"$rows"
rm -f "$ours" "$bare"
kill $service
service=

"$build/bench/bench_client" | grep '^|' >>"$rows"
QT_QPA_PLATFORM=offscreen "$build/bench/bench_display" 2>/dev/null | grep '^|' >>"$rows"
"$build/bench/bench_service" 2>/dev/null | grep '^|' >>"$rows"
# Reading the hard mails: NULs and unclosed encoded words, which once cost the square of their
# count, and many parts or header fields, which once cost a hundred times the mail's size.
for kind in nul parts words fields; do
    "$build/bench/read_mail" $kind 2>/dev/null | grep '^|' >>"$rows"
done
# The 2 KB mails of the SMTP intake read and written as it stores them, without the protocol.
mails_dir=$(mktemp -d)
for kind in plain html; do python3 "$root/bench/mails.py" write $kind "$mails_dir/$kind.eml"; done
"$build/bench/read_mail" served plain "$mails_dir/plain.eml" html "$mails_dir/html.eml" | grep '^|' >>"$rows"
rm -rf "$mails_dir"

# The service from outside, a fresh one for each script: on ports of its own, its mailboxes outliving
# the run, as many threads as cores where it takes --threads, as many open files as it may have.
ulimit -n "$(ulimit -Hn)"
pki="$build/pki"
threads=(--threads "$(nproc)")
# Every port of this run's own services from 20000-20099; each script it runs names a range of its
# own above that (20100-20999), all below the kernel's ephemeral range.
. "$root/bench/ports.sh"
ports_range 20000 20099
start_service() { # [options]
    take_port api
    take_port smtp
    "$build/service/lapsemail-service" --api 127.0.0.1:"$api" --smtp 127.0.0.1:"$smtp" \
        --domain lapse.localhost --cert "$pki/server.pem" --key "$pki/server.key" --lapse 3600 "$@" 2>/dev/null &
    service=$!
    for _ in $(seq 50); do
        curl -s -o /dev/null --cacert "$pki/ca.pem" "https://localhost:$api/" && return
        sleep 0.1
    done
    echo "the service did not start" >&2
    exit 1
}
stop_service() { # a service that a crowd left stuck is killed after 3 s
    kill $service
    for _ in $(seq 30); do
        kill -0 $service 2>/dev/null || break
        sleep 0.1
    done
    kill -9 $service 2>/dev/null || true
    wait $service 2>/dev/null || true
    service=
}
# The API load: the servers on one half of the cores this run may use, h2load on the other; the
# service with its default of one loop per core it may run on, nginx with a worker for each.
mapfile -t usable < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
half=$((${#usable[@]} / 2))
[ $half -ge 1 ] || { echo "the API load needs two cores" >&2; exit 1; }
loaders=$(IFS=,; echo "${usable[*]:0:half}") servers=$(IFS=,; echo "${usable[*]:half}")
"$root/bench/api_load.sh" "$build" "$servers" "$loaders" >>"$rows"
# SMTP intake at one loop on one core and at 6 on 6, each beside as many smtp-sinks on its cores.
"$root/bench/smtp_intake.sh" "$build" >>"$rows"
# Counting for the operators' metrics, off against on.
"$root/bench/metrics_cost.sh" "$build" "$pki/ca.pem" >>"$rows"
for hold in 0 10000; do
    start_service "${threads[@]}"
    python3 "$root/bench/crowd.py" --api "$api" --smtp "$smtp" --ca "$pki/ca.pem" --pid $service --hold $hold >>"$rows"
    stop_service
done
# What one sender or one address can do to the memory: mails that the served form could multiply,
# and replies that nobody reads.
python3 "$root/bench/multiplied_mails.py" "$build/service/lapsemail-service" "$pki" >>"$rows"
python3 "$root/bench/unread_replies.py" "$build/service/lapsemail-service" "$pki" >>"$rows"
# Redis's CPU per operation, then the stores at scale, sized for a million windows from both.
"$root/bench/redis_cost.sh" "$build" "$costs" >>"$rows"
"$root/bench/store_scale.sh" "$build" "$costs" >>"$rows"
# A claim's round trips to a Cluster across delayed links, and a mailbox's Redis memory by client.
python3 "$root/bench/claim_trips.py" "$build" >>"$rows"
python3 "$root/bench/mailbox_memory.py" "$build" 10000 >>"$rows"

# Mails as a careful reader shows them: the corpus suite's agreement with Python's email package.
corpus=$(QT_QPA_PLATFORM=offscreen "$build/tests/test_mail_corpus" 2>&1 || true)
agreed=$(sed -n 's/.*visible body text: \([0-9]* of [0-9]* ([0-9.]*%)\).*/\1/p' <<<"$corpus" | head -n 1)
fields=$(sed -n 's/.*by field: //p' <<<"$corpus" | head -n 1)
echo "| mail corpus read through SMTP and the API, agreeing with Python's email on all four fields | - | $agreed | by field: $fields; every disagreement explained in bench/mail_corpus.md |" >>"$rows"

# The sections after the table, each of rows run by hand with commands of their own, are kept.
kept=$(sed -n '/^## /,$p' "$root/bench/README.md" 2>/dev/null || true)
{
    cat <<TXT
# Benchmarks

Made by \`./bench/run.sh\` (a Release build, every figure from one run, side by side with what it
is measured against). Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'),
$(lsb_release -ds 2>/dev/null || echo Linux), Qt $(qmake -query QT_VERSION 2>/dev/null || echo 5), run on $(date -u +%Y-%m-%d).

Start-up is measured from fork to the first mapped top-level window on Xvfb; memory is the
process's peak resident size one second later. The bare window is a plain Qt 5 window as Qt starts
it, which loads the OpenGL stack on X11; the program tells Qt not to, so the second reference is a
window with Chinese text that loads none either. CPU is the run time of all the program's threads
while it counts down and fetches from the companion service, read from the scheduler in
nanoseconds. The client rows run against the HTTPS test peer on loopback; the display rows under
Qt's offscreen platform; the service rows in-process. The last rows drive the service from outside
on loopback, each beside a floor on the same machine. The API fetch rows fetch four mailboxes, each
filled over SMTP first: an empty one (the 37-byte "no mail yet" reply), 3 and 20 mails of 2 KB of
plain text, and a newsletter whose 512 KiB picture (an inline cid: part of an HTML mail,
multipart/related) the service serves in place as a data: URL. The headline figures are those for
3 mails of 2 KB, what a window fetches once mail has come; the empty mailbox is the floor of the
protocol alone. Each reply is fetched once with curl, and nginx serves it from a file over HTTPS with
the same certificate and settings (the POST turned to a GET by error_page, as nginx's static files
answer GET alone), byte for byte the same (compared with cmp before any load);
h2load's kept-alive HTTP/1.1 clients, 10, 100 and 1000 of them, fetch from each for 10 s, and each
row gives both servers' requests/s, p99 and CPU per request (utime and stime from /proc: the
service's, and nginx's master's and all its workers'), with the ratios service/nginx; the servers
on one half of the cores with a loop or worker for each, h2load on the other half. The SMTP rows
take 2 KB plain-text and 2 KB HTML mails from smtp-source on cores of its own: the service at one
loop pinned to one core beside one Postfix smtp-sink on that core, and at 6 loops on 6 cores beside
6 smtp-sinks, one on each of them; CPU per mail for both, from /proc. A crowd of idle, slow and
polling clients is held while fresh applies and SMTP greetings are timed from a process of their
own. A run that a server leaves waiting is cut off and reported as such, not waited for. The store
rows put the service on its in-memory store, on one Redis and on a Redis Cluster of 1, 3 and 6
masters (no replicas), behind 1, 2 and 4 processes sharing its ports; the load is the same for all:
12 smtp-source and 12 h2load, each on its own mailbox, the 12 spread evenly over the masters'
slots. Load, service and Redis share the machine's cores; each one's CPU is read from /proc, and a
redis-server at 85% of a core is the bottleneck. The pinned Cluster rows put each of 1 and 3
masters on a core of its own (3 cores kept for the masters in both), the service and the load on
the others, and give each master's CPU. Redis's CPU per operation comes from INFO commandstats,
with the commands each operation sends: a fetch beside a GET, a delivery beside an RPUSH of as many
bytes as the entry it stores; and, whole, from redis-server's CPU in the Cluster rows; the sizing
for a million windows uses both, with the memory that 10000 mailboxes took on a Cluster, all
measured in the same run. Every script takes its ports from a range of its own in 20000-22499,
below the kernel's ephemeral range, and skips any port in use.

| what | goal | figure | against |
|---|---|---|---|
TXT
    cat "$rows"
    [ -z "$kept" ] || printf '\n%s\n' "$kept"
} >"$root/bench/README.md"
cat "$root/bench/README.md"
