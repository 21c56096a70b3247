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

# The window would talk to whatever holds the API port, such as another copy's service, which
# goes when that copy's window closes.
for port in "8443 HTTPS API" "2525 SMTP"; do
    if answers "${port%% *}"; then
        echo "port ${port%% *} (${port#* }) is already taken, perhaps by another copy's service; stop it first" >&2
        exit 1
    fi
done

"$build/service/lapsemail-service" --cert "$build/pki/server.pem" --key "$build/pki/server.key" "$@" &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT INT TERM

for try in $(seq 100); do
    if ! kill -0 "$service" 2>/dev/null; then
        status=0
        wait "$service" || status=$?
        echo "the service exited at start (status $status)" >&2
        exit 1
    fi
    curl -s -o /dev/null --cacert "$build/pki/ca.pem" https://localhost:8443/ && break
    [ "$try" -lt 100 ] || { echo "the service did not answer on port 8443 within 10 s" >&2; exit 1; }
    sleep 0.1
done

cat <<TXT
The service is up. Claim an address in the window, then send it a mail, for example:
  curl smtp://127.0.0.1:2525 --mail-from demo@example.com --mail-rcpt NAME@lapse.localhost \\
       --upload-file $root/service/samples/welcome.eml
TXT
"$build/app/lapsemail"
