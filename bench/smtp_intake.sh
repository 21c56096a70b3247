#!/usr/bin/env bash
# SMTP intake of 2 KB plain-text and 2 KB HTML mails, mails per second and CPU per mail, beside
# Postfix's smtp-sink on the same cores: the service at one loop pinned to one core beside one
# smtp-sink on that core, and at 6 loops on 6 cores beside 6 smtp-sinks, one on each of them.
# smtp-source drives both from the other cores with the same sessions and messages, each to a
# mailbox of its own; the service's mails are counted as stored from its log. One table row each.
#   smtp_intake.sh BUILD_DIR   (a Release build with its pki/ folder; ports 20200-20299 on
#                              loopback; SMTP_INTAKE_MAILS sets the mails of each run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: smtp_intake.sh BUILD_DIR}" && pwd)
pki="$build/pki"
sources=6 sessions=4 # smtp-source processes, each with so many sessions to its own mailbox
mails=${SMTP_INTAKE_MAILS:-30000}
limit=120 # s for one run; a stalled intake is cut off and reported
mapfile -t usable < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
if [ ${#usable[@]} -lt 8 ]; then
    echo "| SMTP intake beside smtp-sink, 1 and 6 cores | - | not measured | it needs 8 cores, 6 for the servers; ${#usable[@]} here |"
    exit 0
fi
servers=("${usable[@]: -6}") # the servers' cores; the load has the rest, in both runs
loaders=$(IFS=,; echo "${usable[*]:0:${#usable[@]}-6}")
. "$here/ports.sh"
ports_range 20200 20299
take_port api
take_port smtp
sink_ports=()
for _ in 1 2 3 4 5 6; do take_port port; sink_ports+=("$port"); done
work=$(mktemp -d)
service= sinks=()
trap 'end $service "${sinks[@]}"; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
fail() { echo "smtp_intake: $*" >&2; exit 1; }
ticks() { for p in "$@"; do cut -d' ' -f14,15 /proc/"$p"/stat; done | awk '{ s += $1 + $2 } END { print s }'; }
stored() { grep -c 'stored for' "$work/service.log" || true; }

# One run of smtp-source against PORTS (source i to port i modulo their number): "MAILS SECONDS
# FAILED", the runs that failed or were cut off.
intake() { # file ports...
    local file=$1 i runs=() failed=0 started
    shift
    local ports=("$@")
    started=$(date +%s%N)
    for i in $(seq 0 $((sources - 1))); do
        timeout -k 5 $limit taskset -c "$loaders" smtp-source -d -s $sessions -m $((mails / sources)) \
            -F "$file" -f news@example.org -t "intake$i@lapse.localhost" -M bench.localhost \
            127.0.0.1:"${ports[i % ${#ports[@]}]}" >"$work/source.$i" 2>&1 &
        runs+=($!)
    done
    for i in "${runs[@]}"; do wait "$i" || failed=$((failed + 1)); done
    echo "$((mails / sources * sources)) $(awk -v ns=$(($(date +%s%N) - started)) 'BEGIN { print ns / 1e9 }') $failed"
}

for kind in plain html; do
    python3 "$here/mails.py" write $kind "$work/$kind.eml"
    for loops in 1 6; do
        cores=$(IFS=,; echo "${servers[*]:0:loops}")
        taskset -c "$cores" "$build/service/lapsemail-service" --threads $loops --api 127.0.0.1:"$api" \
            --smtp 127.0.0.1:"$smtp" --domain lapse.localhost --cert "$pki/server.pem" \
            --key "$pki/server.key" --lapse 3600 2>"$work/service.log" &
        service=$!
        for _ in $(seq 100); do grep -q 'API on' "$work/service.log" && break; sleep 0.1; done
        grep -q 'API on' "$work/service.log" || fail "the service did not start"
        for i in $(seq 0 $((sources - 1))); do
            curl -sS --max-time 10 --cacert "$pki/ca.pem" -d "email_name=intake$i&site=%40lapse.localhost" \
                "https://localhost:$api/api/email_apply" | grep -q "\"intake$i@lapse.localhost\"" ||
                fail "the service granted no mailbox"
        done
        sinks=()
        for i in $(seq 0 $((loops - 1))); do
            taskset -c "${servers[i]}" smtp-sink -u "$(id -un)" 127.0.0.1:"${sink_ports[i]}" 1024 &
            sinks+=($!)
        done
        sleep 0.3
        for sink in "${sinks[@]}"; do kill -0 "$sink" 2>/dev/null || fail "smtp-sink did not start"; done
        # A few mails first: the first mails of a process cost it more than its thousandth.
        timeout 30 smtp-source -d -s 2 -m 200 -F "$work/$kind.eml" -f news@example.org \
            -t intake0@lapse.localhost 127.0.0.1:"$smtp" || fail "the first mails were refused"
        before=$(stored) first=$(ticks $service)
        read -r sent took failed < <(intake "$work/$kind.eml" "$smtp")
        ours_cpu=$(($(ticks $service) - first)) ours_stored=$(($(stored) - before))
        first=$(ticks "${sinks[@]}")
        read -r sink_sent sink_took sink_failed < <(intake "$work/$kind.eml" "${sink_ports[@]:0:loops}")
        sink_cpu=$(($(ticks "${sinks[@]}") - first))
        end $service "${sinks[@]}"
        service= sinks=()
        awk -v kind=$kind -v loops=$loops -v sources=$sources -v sessions=$sessions -v sent=$sent \
            -v took=$took -v failed=$failed -v cpu=$ours_cpu -v stored=$ours_stored \
            -v s_took=$sink_took -v s_failed=$sink_failed -v s_cpu=$sink_cpu -v hz="$(getconf CLK_TCK)" 'BEGIN {
            what = kind == "plain" ? "2 KB plain-text mails" : "2 KB HTML mails"
            where = loops == 1 ? "1 loop on 1 core beside 1 smtp-sink on that core" : loops " loops on " loops " cores beside " loops " smtp-sinks, one on each"
            ours = sprintf("%.0f mails/s; %.1f µs CPU a mail", stored / took, cpu * 1e6 / hz / (stored ? stored : 1))
            if (failed || stored != sent) ours = ours sprintf("; %d of %d stored, %d of %d smtp-source runs failed or were cut off after %.0f s", stored, sent, failed, sources, took)
            floor = sprintf("%.0f mails/s; %.1f µs CPU a mail", sent / s_took, s_cpu * 1e6 / hz / sent)
            if (s_failed) floor = floor sprintf("; %d of %d smtp-source runs failed or were cut off after %.0f s", s_failed, sources, s_took)
            goal = loops > 1 ? "at most 2x smtp-sink'"'"'s CPU a mail" : kind == "plain" ? "at most 1.5x smtp-sink'"'"'s CPU a mail" : "at most 2.5x smtp-sink'"'"'s CPU a mail"
            printf "| SMTP intake of %s, %s (%d smtp-source of %d sessions on other cores, %d mails) | %s | %s | %.2fx smtp-sink'"'"'s CPU a mail, %.2fx its mails/s: %s |\n",
                what, where, sources, sessions, sent, goal, ours, (cpu / (stored ? stored : 1)) / (s_cpu ? s_cpu / sent : 1), (stored / took) / (sent / s_took), floor }'
    done
done
