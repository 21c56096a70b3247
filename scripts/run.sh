#!/usr/bin/env bash
# Builds the program if needed and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
lapsemail_install_missing
lapsemail_build "$root"
exec "$root/build/app/lapsemail" "$@"
