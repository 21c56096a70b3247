#!/usr/bin/env bash
# Starts Debian's redis-server on packaging/redis/lapsemail.conf, as the deployment guide installs
# it (included last from the system's redis.conf), and checks what the deployment relies on: the
# memory policy and persistence it states, a password that the service's password alone opens,
# the commands a store needs allowed and the ones that would let a client reconfigure or wipe
# Redis refused; that the service itself, on that Redis with that password, claims an address,
# takes a mail over SMTP and serves it; then that the commented TLS block, taken as written,
# serves rediss://.
# Usage: redis_conf.sh SERVICE-BINARY TEST-CERTS-DIR
set -euo pipefail
service=$1 certs=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
conf=$top/packaging/redis/lapsemail.conf
. "$top/tests/scripts/redis_conf_steps.sh"

# The operator's step: the 64 zeros become the SHA-256 of the password file.
password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
hash=$(printf %s "$password" | sha256sum | cut -d' ' -f1)
sed "s/#0\{64\}/#$hash/" "$conf" > "$work/lapsemail.conf"
grep -q "#$hash" "$work/lapsemail.conf" || fail "no 64-zero placeholder to replace in lapsemail.conf"
# An admin user only this test uses, to read the configuration back.
echo "user testadmin on >admin ~* &* +@all" >> "$work/lapsemail.conf"
# The system's redis.conf when there is one to read, with the guide's include at its end; the
# command line below moves the files, the port and the pid to this test's own.
{ cat /etc/redis/redis.conf 2>/dev/null || true; echo "include $work/lapsemail.conf"; } \
    > "$work/redis.conf"
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(free_port)

# start NAME [extra redis-server options...]: on a free port and a unix socket of its own.
start() {
    local name=$1; shift
    redis-server "$work/redis.conf" --dir "$work" --port "$port" --unixsocket "$work/$name.sock" \
        --daemonize no --logfile "$work/$name.log" --pidfile "$work/$name.pid" "$@" &
    pids+=($!)
    for _ in $(seq 100); do
        [ -S "$work/$name.sock" ] && return 0
        sleep 0.05
    done
    echo "redis-server did not start:"; cat "$work/$name.log"; exit 1
}
start plain
as_service() { redis-cli -s "$work/plain.sock" --no-auth-warning -a "$password" "$@" 2>&1; }
as_admin() { redis-cli -s "$work/plain.sock" --no-auth-warning --user testadmin --pass admin "$@" 2>&1; }

while read -r setting expected; do
    actual=$(as_admin CONFIG GET "$setting" | sed -n 2p)
    [ "$actual" = "${expected//\'/}" ] || fail "$setting is '$actual', not $expected"
done <<'TABLE'
maxmemory-policy noeviction
save ''
appendonly no
protected-mode yes
lazyfree-lazy-expire yes
TABLE
[ "$(as_admin CONFIG GET maxmemory | sed -n 2p)" -gt 0 ] || fail "maxmemory is not set"

reply=$(redis-cli -s "$work/plain.sock" PING 2>&1)
[[ "$reply" == NOAUTH* ]] || fail "PING without a password answered: $reply"
reply=$(redis-cli -s "$work/plain.sock" --no-auth-warning -a "${password}x" PING 2>&1)
[[ "$reply" == *WRONGPASS* ]] || fail "a wrong password answered: $reply"

# What a mailbox store does: keys with expiry, capped lists, hashes, counters, scripts, transactions.
while read -r command; do
    reply=$(eval as_service "$command")
    [[ "$reply" != *NOPERM* && "$reply" != ERR* ]] || fail "the service may not run $command: $reply"
done <<'TABLE'
PING
HELLO 3
SELECT 1
CLIENT SETNAME lapsemail
SET {box}:owner s1 EX 120
PEXPIRE {box}:owner 120000
PTTL {box}:owner
GET {box}:owner
RPUSH {box}:mails m1 m2
LTRIM {box}:mails -1 -1
LRANGE {box}:mails 0 -1
HSET {box}:meta bytes 2
HINCRBY {box}:meta bytes 5
HGETALL {box}:meta
INCRBY store:bytes 7
EXISTS {box}:owner
DEL {box}:mails
EVAL "return redis.call('GET', KEYS[1])" 1 {box}:owner
SCRIPT LOAD "return 1"
EVALSHA e0e1f9fabfc9d4800c877a703b823ac0578ff8db 0
WATCH {box}:owner
MULTI
TABLE

# What no store needs and would let a stolen password do more than read and write mailboxes.
while read -r command; do
    reply=$(eval as_service "$command")
    [[ "$reply" == *NOPERM* ]] || fail "the service's password may run $command: $reply"
done <<'TABLE'
FLUSHALL
FLUSHDB
CONFIG SET maxmemory-policy allkeys-lru
CONFIG GET requirepass
KEYS '*'
MONITOR
SUBSCRIBE anything
SHUTDOWN NOSAVE
ACL LIST
CLIENT KILL TYPE normal
SCRIPT FLUSH
FUNCTION FLUSH
REPLICAOF 127.0.0.1 1
MODULE LIST
TABLE

# The service's own scripts, through the real service: a claim, a mail over SMTP, a fetch.
service_round_trip "$password" "redis://127.0.0.1:$port"

# The commented TLS block, uncommented as written, with this test's certificate in its paths.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$work/redis.key" -out "$work/redis.pem" 2>/dev/null
tls_lines=$(sed -n '/^# --- TLS/,/^# --- /p' "$conf" | sed -n 's/^#   \([a-z-]\+ .*\)$/\1/p' \
            | sed "s|/etc/redis/tls/|$work/|")
grep -q '^tls-port ' <<<"$tls_lines" || fail "no tls-port line in the TLS block"
tls_port=$(free_port)
{ cat "$work/redis.conf"; echo "$tls_lines"; } | sed "s/^tls-port .*/tls-port $tls_port/" \
    > "$work/redis-tls.conf"
redis-server "$work/redis-tls.conf" --dir "$work" --daemonize no --logfile "$work/tls.log" \
    --pidfile "$work/tls.pid" &
pids+=($!)
reply=
for _ in $(seq 100); do
    reply=$(redis-cli --tls --cacert "$work/redis.pem" -h localhost -p "$tls_port" \
            --no-auth-warning -a "$password" PING 2>&1) && [ "$reply" = PONG ] && break
    sleep 0.05
done
[ "$reply" = PONG ] || { fail "rediss:// PING answered: $reply"; cat "$work/tls.log"; }

exit $failed
