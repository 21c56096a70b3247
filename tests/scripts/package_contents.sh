#!/usr/bin/env bash
# Builds the .deb from this build tree and checks what it holds and what it depends on.
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/lapsemail_*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/lapsemail ./usr/bin/lapsemail-service \
    ./usr/share/applications/lapsemail.desktop \
    ./usr/share/metainfo/org.lapsemail.Lapsemail.metainfo.xml \
    ./usr/share/icons/hicolor/64x64/apps/lapsemail.png \
    ./usr/share/icons/hicolor/256x256/apps/lapsemail.png \
    ./usr/share/man/man1/lapsemail.1 ./usr/share/man/man1/lapsemail-service.1; do
    grep -q " $path\$" <<<"$contents" || { echo "missing from the package: $path"; exit 1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for package in fonts-wqy-microhei libqt5widgets5 libcurl4 libgmime-3.0; do
    grep -q "$package" <<<"$depends" || { echo "not a dependency: $package ($depends)"; exit 1; }
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for package in fonts-noto-color-emoji qttranslations5-l10n xdg-utils; do
    grep -q "$package" <<<"$recommends" || { echo "not recommended: $package ($recommends)"; exit 1; }
done
echo "$(basename "$deb"): $depends; recommends $recommends"
