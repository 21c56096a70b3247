#!/usr/bin/env bash
# Builds what is needed, starts the companion service in the background and the program in front;
# the service stops when the window closes or on Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
lapsemail_install_missing
lapsemail_build "$root" lapsemail lapsemail-service # the tests are the test command's
build="$root/build"

"$build/service/lapsemail-service" "$@" &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT INT TERM

for _ in $(seq 100); do
    curl -s -o /dev/null --cacert "$build/pki/ca.pem" https://localhost:8443/ && break
    kill -0 "$service" 2>/dev/null || { echo "the service did not start" >&2; exit 1; }
    sleep 0.1
done

cat <<TXT
The service is up. Claim an address in the window, then send it a mail, for example:
  curl smtp://127.0.0.1:2525 --mail-from demo@example.com --mail-rcpt NAME@lapse.localhost \\
       --upload-file $root/service/samples/welcome.eml
TXT
"$build/app/lapsemail"
