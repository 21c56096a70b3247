#!/usr/bin/env bash
# API fetches under h2load at 10, 100 and 1000 kept-alive clients, beside nginx serving a reply of
# the same size over HTTPS with the same certificate; one table row per number of clients. The
# servers share one set of cores and h2load has the others, so that neither server is measured
# against the load generator's share of the machine.
#   api_load.sh PID PORT NGINX_PORT PKI SERVER_CORES LOADER_CORES
#     the service's process (started on SERVER_CORES) and API port, a free port for nginx, a folder
#     with ca.pem, server.pem and server.key, and two lists of cores such as 8,9,10 and 0,1,2
set -euo pipefail
pid=$1 port=$2 nginx_port=$3 pki=$(cd "$4" && pwd) server_cores=$5 loader_cores=$6
requests=500000
limit=60 # s for one h2load run; a service that leaves clients waiting is cut off, not waited for
for set in "$server_cores" "$loader_cores"; do # cores this run may use
    taskset -c "$set" true || { echo "api_load: cannot run on cores $set" >&2; exit 1; }
done
cores() { tr , '\n' <<<"$1" | wc -l; }
servers=$(cores "$server_cores") loaders=$(cores "$loader_cores")
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
nginx=
trap 'kill $nginx 2>/dev/null || true; rm -rf "$work"' EXIT

# A session that owns a mailbox, and the fetch the program makes while it waits for mail.
cookie=$(curl -sS --cacert "$pki/ca.pem" -D - -o /dev/null -d 'email_name=h2load&site=%40lapse.localhost' \
    "https://localhost:$port/api/email_apply" | sed -n 's/^set-cookie: *\(lapse_session=[0-9a-f]*\).*/\1/ip')
[ -n "$cookie" ] || { echo "api_load: the service granted no session" >&2; exit 1; }
printf 'email=h2load%%40lapse.localhost' >"$work/fetch"
reply=$(curl -sS --cacert "$pki/ca.pem" -H "Cookie: $cookie" --data-binary @"$work/fetch" \
    "https://localhost:$port/api/email_get")

mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $servers;
worker_rlimit_nofile $(ulimit -n);
pid nginx.pid;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path body;
    proxy_temp_path proxy;
    fastcgi_temp_path fastcgi;
    uwsgi_temp_path uwsgi;
    scgi_temp_path scgi;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    server {
        listen 127.0.0.1:$nginx_port ssl;
        ssl_certificate $pki/server.pem;
        ssl_certificate_key $pki/server.key;
        location / {
            default_type application/json;
            return 200 '$reply';
        }
    }
}
CONF
taskset -c "$server_cores" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx=$!
for _ in $(seq 50); do
    curl -s -o /dev/null --cacert "$pki/ca.pem" "https://localhost:$nginx_port/" && break
    sleep 0.1
done
kill -0 $nginx 2>/dev/null || { echo "api_load: nginx did not start" >&2; exit 1; }
mapfile -t nginx_pids < <(echo $nginx; pgrep -P $nginx)

# User and system time of processes, in clock ticks.
ticks() { for p in "$@"; do cut -d' ' -f14,15 /proc/"$p"/stat; done | awk '{ s += $1 + $2 } END { print s }'; }

# One run: prints requests/s, p50 and p99 in ms, the mean wait to connect in ms (- if h2load was
# cut off), CPU per request in µs, and what was answered if it was cut off.
load() { # clients port pids...
    local clients=$1 url="https://127.0.0.1:$2/api/email_get"
    shift 2
    rm -f "$work/log"
    local first
    first=$(ticks "$@")
    local started=$SECONDS
    timeout -k 5 $limit taskset -c "$loader_cores" h2load --h1 -n $requests -c "$clients" -t $((clients < loaders ? clients : loaders)) \
        -H "Cookie: $cookie" -H 'Content-Type: application/x-www-form-urlencoded' -d "$work/fetch" \
        --log-file "$work/log" "$url" >"$work/out" 2>&1 || true
    local cpu=$(($(ticks "$@") - first)) took=$((SECONDS - started))
    awk -F'\t' '$2 ~ /^2/ { print $3 }' "$work/log" | sort -n | awk -v out="$work/out" -v cpu=$cpu \
        -v hz="$(getconf CLK_TCK)" -v took=$took -v total=$requests '
        function ms(v) { return v ~ /us$/ ? v / 1000 : v ~ /ms$/ ? v + 0 : v * 1000 }
        function rank(p, i) { i = int(NR * p); return v[i < NR * p ? i + 1 : i] / 1000 }
        { v[NR] = $1 }
        END {
            rps = took ? NR / took : 0; connect = "-"; note = "stopped after " took " s: " NR " of " total " answered"
            while ((getline line < out) > 0) {
                split(line, f, /[ ,]+/)
                if (line ~ /^finished in/) { rps = f[4]; note = "" }
                if (line ~ /^time for connect:/) connect = sprintf("%.1f ms", ms(f[6]))
            }
            if (!NR) { print "0 req/s: no request answered in " took " s"; exit }
            printf "%.0f req/s; p50 %.2f ms, p99 %.2f ms; connect %s; %.1f µs CPU a request%s\n",
                rps, rank(0.5), rank(0.99), connect, cpu * 1e6 / hz / NR, note ? "; " note : "" }'
}

for clients in 10 100 1000; do
    ours=$(load $clients "$port" "$pid")
    floor=$(load $clients "$nginx_port" "${nginx_pids[@]}")
    goal="at least 0.5x nginx's requests/s"
    [ $clients -eq 1000 ] && goal="$goal; p99 under 10 ms"
    awk -v c=$clients -v n=$requests -v goal="$goal" -v ours="$ours" -v floor="$floor" 'BEGIN {
        printf "| API fetch, %d kept-alive clients (h2load --h1, %d requests) | %s | %s | %.2fx of nginx: %s |\n",
            c, n, goal, ours, ours / floor, floor }'
done
