#!/usr/bin/env bash
# Redis's own CPU per operation of the service, from INFO commandstats, beside a GET on the same
# Redis and beside an RPUSH of as many bytes as the stored mail's entry: per fetch of an unchanged
# mailbox, per fetch of a changed one and per mail stored over SMTP, and per fetch that renews the
# mailbox; with the commands each sends. Redis's thread is what one Redis (or one Cluster
# master) saturates on, so these figures say how far it scales. The commands each operation sends
# are recorded with MONITOR while the service runs it once, then each is replayed with
# redis-benchmark at load, as the GET is, since a command costs Redis several times more when Redis
# is mostly idle (cold caches) than when it is busy. The figures are the commands' own time: Redis
# spends more around each one, reading it and writing its reply, which store_scale.sh measures.
# Usage: bench/redis_cost.sh BUILD_DIR [COSTS]. Table rows on stdout; with COSTS, that file gets a
# line "OPERATION MICROSECONDS COMMANDS" for each of unchanged, changed, renewing and mail.
set -euo pipefail
build=$(cd "${1:?usage: redis_cost.sh BUILD_DIR [COSTS]}" && pwd)
costs=${2:-/dev/null}
service_bin="$build/service/lapsemail-service"
pki="$build/pki"
[ -x "$service_bin" ] && [ -f "$pki/server.pem" ] || { echo "build first: no service or no $pki" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 1' INT TERM
. "$(dirname "$0")/ports.sh"
ports_range 20400 20499 # this script's own, on loopback
take_port redis_port
take_port api_port
take_port smtp_port

redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no >"$work/redis.log" &
pids+=($!)
r() { timeout 10 redis-cli -p "$redis_port" "$@"; }
for _ in $(seq 100); do [ "$(r PING 2>/dev/null)" = PONG ] && break; sleep 0.05; done
[ "$(r PING 2>/dev/null)" = PONG ] || { echo "redis-server did not start" >&2; exit 1; }
# A lapse of 20 s makes a renewal due 5 s after the last one, soon enough to record one.
lapse=20
"$service_bin" --api "127.0.0.1:$api_port" --smtp "127.0.0.1:$smtp_port" --threads 2 \
    --store "redis://127.0.0.1:$redis_port" --cert "$pki/server.pem" --key "$pki/server.key" \
    --domain lapse.localhost --lapse $lapse 2>"$work/service.log" &
pids+=($!)
api="https://localhost:$api_port/api"
for _ in $(seq 100); do curl -s -o /dev/null --max-time 5 --cacert "$pki/ca.pem" "$api/email_get" && break; sleep 0.05; done

cookie=$(curl -sS --max-time 5 --cacert "$pki/ca.pem" -D - -o /dev/null -d 'email_name=cost&site=%40lapse.localhost' \
    "$api/email_apply" | sed -n 's/^set-cookie: *\(lapse_session=[0-9a-f]*\).*/\1/ip')
[ -n "$cookie" ] || { echo "redis_cost: the service granted no session" >&2; exit 1; }
claimed=$SECONDS
printf 'Subject: cost\r\n\r\n' >"$work/mail"
head -c 1500 /dev/urandom | base64 -w 76 >>"$work/mail"
send() { curl -sS --max-time 5 "smtp://127.0.0.1:$smtp_port" --mail-from a@example.com --mail-rcpt cost@lapse.localhost --upload-file "$work/mail"; }
fetch() { curl -sS --max-time 5 -o /dev/null --cacert "$pki/ca.pem" -H "Cookie: $cookie" -d email=cost%40lapse.localhost "$api/email_get"; }
for _ in $(seq 20); do send; done
fetch

# Each operation once, between markers that MONITOR shows.
timeout 60 redis-cli -p "$redis_port" MONITOR >"$work/monitor" &
monitor=$!
sleep 0.2
r ECHO mark:mail >/dev/null; send
r ECHO mark:changed >/dev/null; fetch
r ECHO mark:unchanged >/dev/null; fetch
# Nothing is recorded while the renewal comes due but the once-a-second reading of the totals.
r ECHO mark:idle >/dev/null
due=$((claimed + lapse / 4 + 1 - SECONDS))
[ $due -gt 0 ] && sleep $due
r ECHO mark:renewing >/dev/null; fetch
r ECHO mark:end >/dev/null
sleep 0.2
kill $monitor

python3 - "$work/monitor" "$redis_port" "$costs" <<'PY'
import ast, hashlib, re, subprocess, sys
monitor, port, costs_file = sys.argv[1], sys.argv[2], sys.argv[3]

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
    elif phase and phase not in ('idle', 'end') and b'read' not in args[5:7]:  # not the totals' reading
        phases[phase].append(args)

def cli(*args):
    return subprocess.run(['redis-cli', '-p', port, *args], capture_output=True, check=True,
                          timeout=10).stdout.decode()

def usec_per_call(command):  # replayed at load; microseconds of Redis per call
    if command[0].upper() == b'EVAL':  # a script's first call: the service sends EVALSHA after it
        cli('SCRIPT', 'LOAD', command[1].decode())
        command = [b'EVALSHA', hashlib.sha1(command[1]).hexdigest().encode(), *command[2:]]
    cli('CONFIG', 'RESETSTAT')
    subprocess.run(['redis-benchmark', '-p', port, '-c', '20', '-n', '5000', '-q', *command],
                   capture_output=True, check=True, timeout=60)
    name = command[0].decode().lower()
    found = re.search(r'cmdstat_' + name + r':calls=\d+,usec=\d+,usec_per_call=([\d.]+)', cli('INFO', 'commandstats'))
    return name.upper(), float(found.group(1))

cli('SET', 'cost:get', 'x' * 100)
get = usec_per_call([b'GET', b'cost:get'])[1]
# The floor of a delivery: appending the mail's entry to a list. The entry is the longest argument
# that the delivery sends; the RPUSH sends as many bytes (a command line holds no NUL).
entry = max((a for c in phases['mail'] for a in c[1:]), key=len)
cli('DEL', 'cost:rpush')
rpush = usec_per_call([b'RPUSH', b'cost:rpush', b'x' * len(entry)])[1]
cli('DEL', 'cost:rpush')
rows = [('fetch of an unchanged mailbox (20 mails of 2 KB)', 'unchanged', 'at most 5x a GET', 'get'),
        ('fetch of a changed mailbox (20 mails of 2 KB)', 'changed', '-', 'get'),
        ('fetch that renews the mailbox (once a quarter of the lapse)', 'renewing', '-', 'get'),
        ('mail stored over SMTP (2 KB, one recipient, with its RCPT check)', 'mail', 'at most 3x an RPUSH of its entry', 'rpush')]
with open(costs_file, 'w') as out:
    for what, phase, goal, floor in rows:
        # A transaction's MULTI and EXEC cost next to nothing of their own: its commands are
        # replayed alone.
        costs = [usec_per_call(c) for c in phases[phase] if c[0].upper() not in (b'MULTI', b'EXEC')]
        total = sum(u for _, u in costs)
        calls = ' + '.join('%s %.2f' % c for c in costs)
        against = '%.1fx a GET of 100 bytes (%.2f us)' % (total / get, get)
        if floor == 'rpush':
            against = ('%.1fx an RPUSH of %d bytes, the size of the stored entry (%.2f us); %s'
                       % (total / rpush, len(entry), rpush, against))
        print('| Redis CPU per %s | %s | %.2f us in %d command%s | %s; %s |'
              % (what, goal, total, len(costs), '' if len(costs) == 1 else 's', against, calls))
        print(phase, '%.3f' % total, len(costs), file=out)
PY
