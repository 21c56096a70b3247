#!/usr/bin/env bash
# Redis's own CPU per operation of the service, from INFO commandstats, beside a GET on the same
# Redis: per fetch of an unchanged mailbox, per fetch of a changed one and per mail stored over
# SMTP. Redis's thread is what one Redis (or one Cluster master) saturates on, so these figures say
# how far it scales. The commands each operation sends are recorded with MONITOR while the service
# runs it once, then each is replayed with redis-benchmark at load, as the GET is, since a command
# costs Redis several times more when Redis is mostly idle (cold caches) than when it is busy.
# Usage: bench/redis_cost.sh BUILD_DIR. Table rows on stdout.
set -euo pipefail
build=$(cd "${1:?usage: redis_cost.sh BUILD_DIR}" && pwd)
service_bin="$build/service/lapsemail-service"
pki="$build/tests/certs"
[ -x "$service_bin" ] && [ -f "$pki/server.pem" ] || { echo "build first, with its test certificates" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
redis_port=$(free_port) api_port=$(free_port) smtp_port=$(free_port)

redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no >"$work/redis.log" &
pids+=($!)
r() { redis-cli -p "$redis_port" "$@"; }
until [ "$(r PING 2>/dev/null)" = PONG ]; do sleep 0.05; done
"$service_bin" --api "127.0.0.1:$api_port" --smtp "127.0.0.1:$smtp_port" --threads 2 \
    --store "redis://127.0.0.1:$redis_port" --cert "$pki/server.pem" --key "$pki/server.key" \
    --domain lapse.localhost 2>"$work/service.log" &
pids+=($!)
api="https://localhost:$api_port/api"
for _ in $(seq 100); do curl -s -o /dev/null --cacert "$pki/ca.pem" "$api/email_get" && break; sleep 0.05; done

cookie=$(curl -sS --cacert "$pki/ca.pem" -D - -o /dev/null -d 'email_name=cost&site=%40lapse.localhost' \
    "$api/email_apply" | sed -n 's/^set-cookie: *\(lapse_session=[0-9a-f]*\).*/\1/ip')
printf 'Subject: cost\r\n\r\n' >"$work/mail"
head -c 1500 /dev/urandom | base64 -w 76 >>"$work/mail"
send() { curl -sS "smtp://127.0.0.1:$smtp_port" --mail-from a@example.com --mail-rcpt cost@lapse.localhost --upload-file "$work/mail"; }
fetch() { curl -sS -o /dev/null --cacert "$pki/ca.pem" -H "Cookie: $cookie" -d email=cost%40lapse.localhost "$api/email_get"; }
for _ in $(seq 20); do send; done
fetch

# Each operation once, between markers that MONITOR shows.
r MONITOR >"$work/monitor" &
monitor=$!
sleep 0.2
r ECHO mark:mail >/dev/null; send
r ECHO mark:changed >/dev/null; fetch
r ECHO mark:unchanged >/dev/null; fetch
r ECHO mark:end >/dev/null
sleep 0.2
kill $monitor

python3 - "$work/monitor" "$redis_port" <<'PY'
import ast, re, subprocess, sys
monitor, port = sys.argv[1], sys.argv[2]

def parse(line):  # one MONITOR line: its quoted arguments, as bytes
    args, i = [], line.index('"')
    while i < len(line):
        m = re.compile(r'"((?:[^"\\]|\\.)*)"').match(line, i)
        if not m:
            break
        raw = re.sub(r'\\x([0-9a-f]{2})', lambda h: '\\x' + h.group(1), m.group(1))
        args.append(ast.literal_eval('b"' + raw.replace('\n', '') + '"') if raw.isascii() else raw.encode())
        i = m.end() + 1
    return args

phases, phase = {}, None
for line in open(monitor, encoding='latin-1'):
    if '"' not in line or ' lua]' in line:  # a script's own calls are in its figure
        continue
    args = parse(line.rstrip('\n'))
    if args[0].upper() == b'ECHO' and args[1].startswith(b'mark:'):
        phase = args[1][5:].decode()
        phases[phase] = []
    elif phase and phase != 'end' and b'read' not in args[5:7]:  # not the totals' reading
        phases[phase].append(args)

def cli(*args):
    return subprocess.run(['redis-cli', '-p', port, *args], capture_output=True, check=True).stdout.decode()

def usec_per_call(command):  # replayed at load; microseconds of Redis per call
    cli('CONFIG', 'RESETSTAT')
    subprocess.run(['redis-benchmark', '-p', port, '-c', '20', '-n', '5000', '-q', *command],
                   capture_output=True, check=True)
    name = command[0].decode().lower()
    found = re.search(r'cmdstat_' + name + r':calls=\d+,usec=\d+,usec_per_call=([\d.]+)', cli('INFO', 'commandstats'))
    return float(found.group(1))

cli('SET', 'cost:get', 'x' * 100)
get = usec_per_call([b'GET', b'cost:get'])
rows = [('fetch of an unchanged mailbox (20 mails of 2 KB)', 'unchanged', 'at most 5x a GET'),
        ('fetch of a changed mailbox (20 mails of 2 KB)', 'changed', '-'),
        ('mail stored over SMTP (2 KB, one recipient, with its RCPT check)', 'mail', 'at most 15x a GET')]
for what, phase, goal in rows:
    costs = [(c[0].decode().upper(), usec_per_call(c)) for c in phases[phase]]
    total = sum(u for _, u in costs)
    calls = ' + '.join('%s %.2f' % c for c in costs)
    print('| Redis CPU per %s | %s | %.2f us | %.1fx a GET of 100 bytes (%.2f us); %s |'
          % (what, goal, total, total / get, get, calls))
PY
