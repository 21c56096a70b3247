#!/usr/bin/env bash
# What counting costs the hot paths: CPU per 2 KB mail taken over SMTP (smtp-source) and per
# fetch (h2load, kept-alive clients), the service on one loop with --metrics off and on, runs
# alternated; table rows.
#   metrics_cost.sh BUILD-DIR CA   (ports 20300-20399 on loopback)
set -euo pipefail
build=$1 ca=$2
. "$(dirname "$0")/ports.sh"
ports_range 20300 20399
take_port api
take_port smtp
take_port metrics
mails=20000 fetches=60000 runs=5
tck=$(getconf CLK_TCK)
service=
trap 'kill $service 2>/dev/null || true' EXIT
cpu() { awk '{print $14 + $15}' /proc/$1/stat; } # clock ticks

# One run of each load on a fresh service: "SMTP-µs FETCH-µs", CPU per mail and per fetch.
run() { # extra options...
    "$build/service/lapsemail-service" --threads 1 --api 127.0.0.1:$api --smtp 127.0.0.1:$smtp \
        --cert "$build/pki/server.pem" --key "$build/pki/server.key" \
        "$@" 2>/dev/null &
    service=$!
    sleep 0.5
    local cookie=$(mktemp) form=$(mktemp) before smtp_ticks fetch_ticks
    printf 'email=few%%40lapse.localhost' >"$form"
    for name in cost few; do
        curl -sS --cacert "$ca" -b "$cookie" -c "$cookie" -d "email_name=$name&site=%40lapse.localhost" \
            "https://localhost:$api/api/email_apply" >/dev/null
    done
    # What a user's fetch gets once mail has come: three mails of 2 KB.
    smtp-source -d -m 3 -l 2048 -f sender@example.com -t few@lapse.localhost -M bench.localhost \
        127.0.0.1:$smtp
    before=$(cpu $service)
    smtp-source -d -s 4 -m $mails -l 2048 -f sender@example.com -t cost@lapse.localhost \
        -M bench.localhost 127.0.0.1:$smtp
    smtp_ticks=$(($(cpu $service) - before))
    before=$(cpu $service)
    h2load -n $fetches -c 10 --h1 -H "Cookie: $(awk '/lapse_session/ {print $6 "=" $7}' "$cookie")" \
        -H 'Content-Type: application/x-www-form-urlencoded' -d "$form" \
        "https://localhost:$api/api/email_get" >/dev/null
    fetch_ticks=$(($(cpu $service) - before))
    kill $service; wait $service 2>/dev/null || true; service=
    rm -f "$cookie" "$form"
    awk -v s=$smtp_ticks -v f=$fetch_ticks -v hz=$tck -v m=$mails -v n=$fetches \
        'BEGIN { printf "%.1f %.1f\n", s / hz / m * 1e6, f / hz / n * 1e6 }'
}

off=$(mktemp) on=$(mktemp)
for _ in $(seq $runs); do
    run >>"$off"
    run --metrics 127.0.0.1:$metrics >>"$on"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for column in 1 2; do
    what=$([ $column = 1 ] && echo "CPU per 2 KB mail over SMTP" || echo "CPU per fetch of 3 mails of 2 KB")
    o=$(cut -d' ' -f$column "$off" | median) n=$(cut -d' ' -f$column "$on" | median)
    awk -v what="$what" -v o="$o" -v n="$n" -v r=$runs 'BEGIN {
        printf "| %s, --metrics on (median of %d) | within noise of off | %.1f us | %.2fx of off, %.1f us |\n",
            what, r, n, n / o, o }'
done
echo "off: $(tr "\n" " " <"$off")  on: $(tr "\n" " " <"$on")" >&2
rm -f "$off" "$on"
