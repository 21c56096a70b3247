#!/usr/bin/env bash
# API fetches as users get them, under h2load at 10, 100 and 1000 kept-alive clients, beside nginx
# serving the byte-identical reply over HTTPS with the same certificate; one table row per mailbox
# and number of clients. The mailboxes: an empty one, 3 and 20 mails of 2 KB of plain text, and a
# newsletter whose 512 KiB picture the service serves in place as a data: URL. Each is filled over
# SMTP, its reply fetched once with curl and written to a file that nginx serves (a static file: a
# reply of 700 KB fits no `return` string), and nginx's reply compared byte for byte with the
# service's before any load. The servers share one set of cores and h2load has the others, so that
# neither server is measured against the load generator's share of the machine; the service with
# one loop per core it may run on, nginx with a worker for each.
#   api_load.sh BUILD_DIR SERVER_CORES LOADER_CORES   (ports 20100-20199 on loopback)
#     a Release build with its pki/ folder, and two lists of cores such as 8,9,10 and 0,1,2;
#     API_LOAD_SECONDS sets each h2load run's length (default 10); API_LOAD_KINDS and
#     API_LOAD_CLIENTS narrow a run to some of the mailboxes and numbers of clients
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: api_load.sh BUILD_DIR SERVER_CORES LOADER_CORES}" && pwd)
server_cores=${2:?} loader_cores=${3:?}
pki="$build/pki"
seconds=${API_LOAD_SECONDS:-10}
limit=$((seconds + 30)) # s for one h2load run; a server that leaves clients waiting is cut off
for set in "$server_cores" "$loader_cores"; do # cores this run may use
    taskset -c "$set" true || { echo "api_load: cannot run on cores $set" >&2; exit 1; }
done
cores() { tr , '\n' <<<"$1" | wc -l; }
servers=$(cores "$server_cores") loaders=$(cores "$loader_cores")
. "$here/ports.sh"
ports_range 20100 20199
take_port api
take_port smtp
take_port nginx_port
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
service= nginx=
trap 'end $nginx $service; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
fail() { echo "api_load: $*" >&2; exit 1; }
curl_tls() { curl -sS --max-time 30 --cacert "$pki/ca.pem" "$@"; }

taskset -c "$server_cores" "$build/service/lapsemail-service" --api 127.0.0.1:"$api" \
    --smtp 127.0.0.1:"$smtp" --domain lapse.localhost --cert "$pki/server.pem" \
    --key "$pki/server.key" --lapse 3600 2>"$work/service.log" &
service=$!
for _ in $(seq 100); do grep -q 'API on' "$work/service.log" && break; sleep 0.1; done
grep -q 'API on' "$work/service.log" || fail "the service did not start: $(head -c 300 "$work/service.log")"

# The mailboxes, each in a session of its own: what it holds, and the mails that fill it.
read -r -a kinds <<<"${API_LOAD_KINDS:-empty three twenty newsletter}"
declare -A what=([empty]="an empty mailbox" [three]="3 mails of 2 KB" [twenty]="20 mails of 2 KB"
    [newsletter]="a newsletter with a 512 KiB picture") \
    fill=([empty]="plain 0" [three]="plain 3" [twenty]="plain 20" [newsletter]="newsletter 1") \
    cookie=() size=()
mkdir -p "$work/www" "$work/nginx"
chmod a+rx "$work" "$work/www" # nginx's workers, as another user when run as root, read the replies
for kind in "${kinds[@]}"; do
    cookie[$kind]=$(curl_tls -D - -o /dev/null -d "email_name=fetch-$kind&site=%40lapse.localhost" \
        "https://localhost:$api/api/email_apply" | sed -n 's/^set-cookie: *\(lapse_session=[0-9a-f]*\).*/\1/ip')
    [ -n "${cookie[$kind]}" ] || fail "the service granted no session for $kind"
    read -r mail count <<<"${fill[$kind]}"
    [ "$count" -gt 0 ] && timeout 60 python3 "$here/mails.py" send "$smtp" "fetch-$kind@lapse.localhost" "$mail" "$count"
    printf 'email=fetch-%s%%40lapse.localhost' "$kind" >"$work/fetch.$kind"
    for copy in 1 2; do
        curl_tls -H "Cookie: ${cookie[$kind]}" --data-binary @"$work/fetch.$kind" \
            -o "$work/reply.$kind.$copy" "https://localhost:$api/api/email_get"
    done
    # The reply is the mailbox, the same at each fetch (nginx gets one copy to serve).
    cmp -s "$work/reply.$kind.1" "$work/reply.$kind.2" || fail "two fetches of $kind differ"
    python3 - "$work/reply.$kind.1" "$count" "$mail" <<'PY' || fail "the reply for $kind is not its mailbox"
import json, sys
reply, count, kind = json.load(open(sys.argv[1], encoding='utf-8')), int(sys.argv[2]), sys.argv[3]
held = reply['data'] if isinstance(reply.get('data'), list) else []
ok = len(held) == count and (count == 0 or reply['msg'] == '获取邮件成功')
if kind == 'newsletter':
    ok = ok and 'data:image/png;base64,' in held[0]['body']
sys.exit(not ok)
PY
    mv "$work/reply.$kind.1" "$work/www/$kind.json"
    chmod a+r "$work/www/$kind.json"
    size[$kind]=$(wc -c <"$work/www/$kind.json")
done
content_type=$(curl_tls -D - -o /dev/null -H "Cookie: ${cookie[${kinds[0]}]}" --data-binary @"$work/fetch.${kinds[0]}" \
    "https://localhost:$api/api/email_get" | sed -n 's/^content-type: *\([^\r]*\).*/\1/ip')

# nginx serves each reply as a file, POST turned to GET by error_page, since its static files
# answer only GET; the file's descriptor kept open, as the service keeps its replies in memory.
locations=
for kind in "${kinds[@]}"; do
    locations+="        location = /$kind/api/email_get { alias $work/www/$kind.json; error_page 405 =200 \$uri; }
"
done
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
    default_type "$content_type";
    open_file_cache max=16 inactive=1h;
    open_file_cache_valid 1h;
    server {
        listen 127.0.0.1:$nginx_port ssl;
        ssl_certificate $pki/server.pem;
        ssl_certificate_key $pki/server.key;
$locations    }
}
CONF
taskset -c "$server_cores" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx=$!
for _ in $(seq 50); do
    curl -s -o /dev/null --cacert "$pki/ca.pem" "https://localhost:$nginx_port/" && break
    sleep 0.1
done
kill -0 $nginx 2>/dev/null || fail "nginx did not start: $(cat "$work/nginx/error.log")"
mapfile -t nginx_pids < <(echo $nginx; pgrep -P $nginx)
for kind in "${kinds[@]}"; do
    curl_tls -D "$work/nginx.$kind.head" -H "Cookie: ${cookie[$kind]}" --data-binary @"$work/fetch.$kind" \
        -o "$work/nginx.$kind" "https://localhost:$nginx_port/$kind/api/email_get"
    cmp "$work/www/$kind.json" "$work/nginx.$kind" >&2 ||
        fail "nginx's reply for $kind is not byte for byte the service's ($(head -n 1 "$work/nginx.$kind.head"))"
done

# User and system time of processes, in clock ticks.
ticks() { for p in "$@"; do cut -d' ' -f14,15 /proc/"$p"/stat; done | awk '{ s += $1 + $2 } END { print s }'; }

# One run, a tab-separated line: requests/s, p99 in ms and CPU per request in µs (0 when nothing
# was answered), then the row's text: requests/s, p50 and p99, the mean wait to connect, CPU per
# request, and what was answered or why not if h2load was cut off or replies were short.
load() { # clients url body cookie reply-bytes pids...
    local clients=$1 url=$2 body=$3 cookie=$4 bytes=$5
    shift 5
    rm -f "$work/log"
    local first
    first=$(ticks "$@")
    local started=$SECONDS
    timeout -k 5 $limit taskset -c "$loader_cores" h2load --h1 -D "$seconds" -c "$clients" \
        -t $((clients < loaders ? clients : loaders)) -H "Cookie: $cookie" \
        -H 'Content-Type: application/x-www-form-urlencoded' -d "$body" \
        --log-file "$work/log" "$url" >"$work/out" 2>&1 || true
    local cpu=$(($(ticks "$@") - first)) took=$((SECONDS - started))
    awk -F'\t' '$2 ~ /^2/ { print $3 }' "$work/log" | sort -n | awk -v out="$work/out" -v cpu=$cpu \
        -v hz="$(getconf CLK_TCK)" -v took=$took -v bytes="$bytes" '
        function ms(v) { return v ~ /us$/ ? v / 1000 : v ~ /ms$/ ? v + 0 : v * 1000 }
        function rank(p, i) { i = int(NR * p); return v[i < NR * p ? i + 1 : i] / 1000 }
        { v[NR] = $1 }
        END {
            rps = took ? NR / took : 0; connect = "-"; note = "stopped after " took " s: " NR " answered"
            while ((getline line < out) > 0) {
                split(line, f, /[ ,]+/)
                if (line ~ /^finished in/) { rps = f[4]; note = "" }
                if (line ~ /^time for connect:/) connect = sprintf("%.1f ms", ms(f[6]))
                if (line ~ /^requests:/) { started = f[4] + 0; done = f[8] + 0 }
                if (line ~ /^traffic:/) { data = line; sub(/\) data.*/, "", data); sub(/.*\(/, "", data); data += 0 }
            }
            # Every reply whole: as many bytes of data as the replies answered, at most those begun.
            if (note == "" && !(data >= done * bytes && data <= started * bytes))
                note = sprintf("not every reply whole: of %d answered, at most %d were (%.0f bytes of data, %d a reply)",
                    done, int(data / bytes), data, bytes)
            if (!NR) { printf "0\t0\t0\t0 req/s: no request answered in %d s\n", took; exit }
            printf "%.0f\t%.3f\t%.2f\t%.0f req/s; p50 %.2f ms, p99 %.2f ms; connect %s; %.1f µs CPU a request%s\n",
                rps, rank(0.99), cpu * 1e6 / hz / NR, rps, rank(0.5), rank(0.99), connect, cpu * 1e6 / hz / NR,
                note ? "; " note : "" }'
}

kib() { awk -v b="$1" 'BEGIN { printf (b < 1024 ? "%d bytes" : "%.1f KiB"), (b < 1024 ? b : b / 1024) }'; }
for kind in "${kinds[@]}"; do
    for clients in ${API_LOAD_CLIENTS:-10 100 1000}; do
        ours=$(load $clients "https://127.0.0.1:$api/api/email_get" "$work/fetch.$kind" \
            "${cookie[$kind]}" "${size[$kind]}" $service)
        floor=$(load $clients "https://127.0.0.1:$nginx_port/$kind/api/email_get" "$work/fetch.$kind" \
            "${cookie[$kind]}" "${size[$kind]}" "${nginx_pids[@]}")
        case $kind in
        three) goal="at least 1.0x nginx's requests/s, at most 1.3x its CPU a request and 1.2x its p99" ;;
        twenty) goal="at least 0.8x nginx's requests/s" ;;
        *) goal="at least 0.5x nginx's requests/s" ;;
        esac
        awk -F'\t' -v c=$clients -v s="$seconds" -v goal="$goal" -v what="${what[$kind]}" \
            -v reply="$(kib "${size[$kind]}")" -v ours="$ours" -v floor="$floor" 'BEGIN {
            split(ours, o, "\t"); split(floor, f, "\t")
            printf "| API fetch of %s (a reply of %s), %d kept-alive clients (h2load --h1, %d s) | %s | %s | %s of nginx'"'"'s requests/s, %s its CPU a request, %s its p99: %s |\n",
                what, reply, c, s, goal, o[4], ratio(o[1], f[1]), ratio(o[3], f[3]), ratio(o[2], f[2]), f[4] }
            function ratio(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "-" }'
    done
done
