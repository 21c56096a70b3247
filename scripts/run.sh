#!/usr/bin/env bash
# Builds what is needed, starts the companion service in the background and the program in front;
# the service stops when the window closes or on Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
lapsemail_install_missing
lapsemail_build "$root" lapsemail lapsemail-service # the tests are the test command's
build="$root/build"

# Whether anything on this machine takes connections on a port.
answers() {
    local host
    for host in 127.0.0.1 ::1; do
        (exec 3<>"/dev/tcp/$host/$1") 2>/dev/null && return 0
    done
    return 1
}

# The service listens where the program was built to look for it (LAPSEMAIL_SERVICE_HOST); SMTP
# on 2525 unless the arguments, which go to the service, say --smtp HOST:PORT.
service_host=$(sed -n 's/^LAPSEMAIL_SERVICE_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")
api_port=${service_host##*:}
[ "$api_port" != "$service_host" ] || api_port=443
smtp_port=2525
args=("$@")
for i in "${!args[@]}"; do
    [ "${args[$i]}" != --smtp ] || smtp_port=${args[$((i + 1))]##*:}
done

# The window would talk to whatever holds the API port, such as another copy's service, which
# goes when that copy's window closes.
for port in "$api_port HTTPS API" "$smtp_port SMTP"; do
    if answers "${port%% *}"; then
        echo "port ${port%% *} (${port#* }) is already taken, perhaps by another copy's service; stop it first" >&2
        exit 1
    fi
done

"$build/service/lapsemail-service" --api "127.0.0.1:$api_port" --cert "$build/pki/server.pem" \
    --key "$build/pki/server.key" "$@" &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT INT TERM

for try in $(seq 100); do
    if ! kill -0 "$service" 2>/dev/null; then
        status=0
        wait "$service" || status=$?
        echo "the service exited at start (status $status)" >&2
        exit 1
    fi
    curl -s -o /dev/null --cacert "$build/pki/ca.pem" "https://localhost:$api_port/" && break
    [ "$try" -lt 100 ] || { echo "the service did not answer on port $api_port within 10 s" >&2; exit 1; }
    sleep 0.1
done

cat <<TXT
The service is up. Claim an address in the window, then send it a mail, for example:
  curl smtp://127.0.0.1:$smtp_port --mail-from demo@example.com --mail-rcpt NAME@lapse.localhost \\
       --upload-file $root/service/samples/welcome.eml
TXT
"$build/app/lapsemail"
