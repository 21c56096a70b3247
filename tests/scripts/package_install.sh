#!/usr/bin/env bash
# Installs the service package into a throwaway root with dpkg, as a host would, and finds what the
# guide says is there: the daemon in /usr/sbin that runs, the units where systemd loads them, the
# settings file as a conffile that an upgrade keeps when the operator has edited it.
set -euo pipefail
# shellcheck source=packages.sh
. "$(dirname "$0")/packages.sh"
make_packages "$1"
root="$out/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# Its libraries are the host's, not the empty root's; the scripts run outside it, and DPKG_ROOT
# tells them not to touch the host's systemd.
dpkg_root() {
    dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless \
        --force-confold --log=/dev/null "$@" >"$out/dpkg.log" 2>&1 \
        || { cat "$out/dpkg.log"; return 1; }
}
dpkg_root -i "$service_deb"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for path in /usr/sbin/lapsemail-service /usr/share/man/man8/lapsemail-service.8.gz \
    /lib/systemd/system/lapsemail-service.service /lib/systemd/system/lapsemail-api@.service \
    /lib/systemd/system/lapsemail-smtp@.service /lib/systemd/system/lapsemail.target \
    /etc/lapsemail/service.env /usr/share/doc/lapsemail-service/deployment.md.gz \
    /usr/share/doc/lapsemail-service/lapsemail.conf; do
    [ -f "$root$path" ] || fail "$path is not installed"
done
# The units start the binary the package installed.
for unit in "$root"/lib/systemd/system/*.service; do
    grep -q '^ExecStart=/usr/sbin/lapsemail-service ' "$unit" || fail "$(basename "$unit") runs another binary"
done
version=$("$root/usr/sbin/lapsemail-service" --version)
grep -qx 'lapsemail-service [0-9.]*' <<<"${version%%$'\n'*}" \
    || fail "the installed daemon does not tell its version: $version"
# Its default certificate is where the guide puts it, not in the tree it was built in.
help=$("$root/usr/sbin/lapsemail-service" --help | tr -s ' \n' ' ')
for file in /etc/lapsemail/tls/fullchain.pem /etc/lapsemail/tls/privkey.pem; do
    grep -qF "(default $file)" <<<"$help" || fail "the installed daemon's defaults do not name $file"
done

conffiles=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' lapsemail-service)
grep -q '^ /etc/lapsemail/service.env [0-9a-f]\{32\}$' <<<"$conffiles" \
    || fail "service.env is not a conffile: $conffiles"
# An edit survives reinstalling the package; a conffile removed by hand is not brought back
# unasked, as dpkg does for any conffile.
echo 'LAPSEMAIL_DOMAIN=edited.example' >>"$root/etc/lapsemail/service.env"
dpkg_root -i "$service_deb"
grep -qx 'LAPSEMAIL_DOMAIN=edited.example' "$root/etc/lapsemail/service.env" \
    || fail "reinstalling replaced the operator's service.env"
dpkg_root --purge lapsemail-service
[ ! -e "$root/usr/sbin/lapsemail-service" ] && [ ! -e "$root/etc/lapsemail/service.env" ] \
    || fail "a purge left the daemon or its settings behind"
exit $failed
