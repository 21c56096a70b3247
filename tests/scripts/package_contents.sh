#!/usr/bin/env bash
# Builds both .deb files from this build tree and checks what each holds and depends on: the
# desktop program with its menu entry, icons and metainfo; the daemon with its units and
# settings, and nothing of the GUI.
set -euo pipefail
# shellcheck source=packages.sh
. "$(dirname "$0")/packages.sh"
make_packages "$1"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# A package, then the paths it must hold (+ for one it must not).
while read -r package paths; do
    deb=$([ "$package" = lapsemail ] && echo "$desktop_deb" || echo "$service_deb")
    contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for path in $paths; do
        if [[ $path == +* ]]; then
            ! grep -qxF "./${path#+}" <<<"$contents" || fail "$package holds ${path#+}"
        else
            grep -qxF "./$path" <<<"$contents" || fail "$package lacks $path"
        fi
    done
done <<'TABLE'
lapsemail usr/bin/lapsemail usr/share/applications/lapsemail.desktop usr/share/metainfo/org.lapsemail.Lapsemail.metainfo.xml usr/share/icons/hicolor/48x48/apps/lapsemail.png usr/share/icons/hicolor/256x256/apps/lapsemail.png usr/share/icons/hicolor/scalable/apps/lapsemail.svg usr/share/man/man1/lapsemail.1.gz usr/share/doc/lapsemail/copyright usr/share/doc/lapsemail/changelog.gz +usr/sbin/lapsemail-service +usr/bin/lapsemail-service
lapsemail-service usr/sbin/lapsemail-service usr/share/man/man8/lapsemail-service.8.gz lib/systemd/system/lapsemail-service.service lib/systemd/system/lapsemail-api@.service lib/systemd/system/lapsemail-smtp@.service lib/systemd/system/lapsemail.target etc/lapsemail/service.env usr/share/doc/lapsemail-service/copyright usr/share/doc/lapsemail-service/changelog.gz usr/share/doc/lapsemail-service/deployment.md.gz usr/share/doc/lapsemail-service/lapsemail.conf +usr/bin/lapsemail +usr/share/man/man1/lapsemail-service.1.gz
TABLE

# A package, a field, then what it must name (+ for what it must not).
while read -r package field words; do
    deb=$([ "$package" = lapsemail ] && echo "$desktop_deb" || echo "$service_deb")
    value=$(dpkg-deb -f "$deb" "$field")
    for word in $words; do
        if [[ $word == +* ]]; then
            ! grep -q -- "${word#+}" <<<"$value" || fail "$package's $field names ${word#+}: $value"
        else
            grep -q -- "$word" <<<"$value" || fail "$package's $field lacks $word: $value"
        fi
    done
done <<'TABLE'
lapsemail Depends fonts-wqy-microhei libqt5widgets5 libcurl4
lapsemail Recommends fonts-noto-color-emoji qttranslations5-l10n xdg-utils
lapsemail-service Depends libgmime-3.0 libhiredis libssl3 libxml2 +libqt5 +fonts- +libcurl
lapsemail-service Suggests redis-server
TABLE

# The operator's settings survive an upgrade only as a conffile.
conffiles=$(dpkg-deb --ctrl-tarfile "$service_deb" | tar -xO ./conffiles)
[ "$conffiles" = /etc/lapsemail/service.env ] || fail "conffiles: $conffiles"
# Every man page and changelog in gzip without a name or a time, so that builds are the same.
extracted="$out/extracted"
dpkg-deb -x "$desktop_deb" "$extracted"
dpkg-deb -x "$service_deb" "$extracted"
for gz in "$extracted"/usr/share/man/*/*.gz "$extracted"/usr/share/doc/*/*.gz; do
    [ "$(od -An -tu4 -j4 -N4 "$gz" | tr -d ' ')" = 0 ] || fail "${gz#"$extracted"} keeps a time"
    gzip -t "$gz" || fail "${gz#"$extracted"} is no gzip"
done
# An icon is as large as the theme's folder says (the PNG header's width and height).
for png in "$extracted"/usr/share/icons/hicolor/*x*/apps/lapsemail.png; do
    size=$(basename "$(dirname "$(dirname "$png")")")
    read -r width height < <(od -An -tu4 --endian=big -j16 -N8 "$png")
    [ "${width}x$height" = "$size" ] || fail "the icon in $size is ${width}x$height"
done
exit $failed
