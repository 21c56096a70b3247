#!/usr/bin/env bash
# Both .deb files as Debian's archive would judge them: lintian, pedantic tags included, finds no
# error and no warning. Skipped (77) where lintian is not installed.
set -euo pipefail
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 77; }
# shellcheck source=packages.sh
. "$(dirname "$0")/packages.sh"
make_packages "$1"
report=$(lintian --pedantic --tag-display-limit 0 "$desktop_deb" "$service_deb" 2>&1 \
         | sed '/^running with root privileges/d')
echo "lintian on $(basename "$desktop_deb") and $(basename "$service_deb"):"
echo "${report:-nothing to say}"
! grep -qE '^[EW]: ' <<<"$report"
