#!/usr/bin/env bash
# The binaries as the packages ship them carry Debian's hardening: PIE, a strong stack
# protector, _FORTIFY_SOURCE's checked functions, full RELRO with immediate binding. readelf
# reads it from each; hardening-check, where devscripts is installed, must agree.
set -euo pipefail
# shellcheck source=packages.sh
. "$(dirname "$0")/packages.sh"
make_packages "$1"
dpkg-deb -x "$desktop_deb" "$out/root"
dpkg-deb -x "$service_deb" "$out/root"
failed=0
fail() { echo "FAIL: $*"; failed=1; }
for binary in "$out"/root/usr/bin/lapsemail "$out"/root/usr/sbin/lapsemail-service; do
    name=$(basename "$binary")
    header=$(readelf -h "$binary") segments=$(readelf -lW "$binary")
    dynamic=$(readelf -dW "$binary") symbols=$(readelf --dyn-syms -W "$binary")
    grep -q 'Type: *DYN' <<<"$header" || fail "$name is not position-independent"
    grep -q GNU_RELRO <<<"$segments" || fail "$name has no RELRO segment"
    grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$name binds lazily"
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
    grep -qE '__[a-z_]+_chk(@|$| )' <<<"$symbols" || fail "$name calls no fortified function"
    if command -v hardening-check >/dev/null; then
        hardening-check --quiet --nocfprotection "$binary" || fail "hardening-check: $name"
    fi
done
exit $failed
