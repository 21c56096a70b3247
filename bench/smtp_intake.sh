#!/usr/bin/env bash
# SMTP intake in mails per second beside Postfix's smtp-sink, smtp-source driving both with the
# same sessions and messages; one table row.
#   smtp_intake.sh SMTP_PORT API_PORT SINK_PORT CA   (the service's ports, a free port for
#                                                    smtp-sink, the CA that signed the service)
set -euo pipefail
smtp=$1 api=$2 sink_port=$3 ca=$4
sources=4 sessions=20 mails=40000 size=4096 # one smtp-source alone is busier than either server
limit=120                                   # s for one run; a stalled intake is cut off
sink=
trap 'kill $sink 2>/dev/null || true' EXIT

curl -sS --cacert "$ca" -d 'email_name=intake&site=%40lapse.localhost' \
    "https://localhost:$api/api/email_apply" | grep -q '"intake@lapse.localhost"' ||
    { echo "smtp_intake: the service granted no mailbox" >&2; exit 1; }
smtp-sink -u "$(id -un)" 127.0.0.1:"$sink_port" 1024 &
sink=$!
sleep 0.3

# One run: mails per second, or what was left undone.
intake() { # port
    local started runs=() failed=0
    started=$(date +%s%N)
    for _ in $(seq $sources); do
        timeout -k 5 $limit smtp-source -d -s $((sessions / sources)) -m $((mails / sources)) -l $size \
            -f sender@example.com -t intake@lapse.localhost -M bench.localhost 127.0.0.1:"$1" 2>/dev/null &
        runs+=($!)
    done
    for run in "${runs[@]}"; do wait "$run" || failed=$((failed + 1)); done
    awk -v ns=$(($(date +%s%N) - started)) -v failed=$failed -v n=$sources -v mails=$mails 'BEGIN {
        if (failed) printf "0 mails/s: %d of %d smtp-source runs failed or were cut off after %.0f s\n", failed, n, ns / 1e9
        else printf "%.0f mails/s\n", mails / (ns / 1e9) }'
}

ours=$(intake "$smtp")
floor=$(intake "$sink_port")
awk -v ours="$ours" -v floor="$floor" -v s=$sessions -v n=$sources -v mails=$mails -v size=$size 'BEGIN {
    printf "| SMTP intake, %d sessions from %d smtp-source, %d mails of %d bytes | at least 0.5x smtp-sink'"'"'s | %s | %.2fx of smtp-sink'"'"'s %s |\n",
        s, n, mails, size, ours, ours / floor, floor }'
