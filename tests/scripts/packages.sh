# shellcheck shell=bash disable=SC2034  # what it sets is for the script that sources it
# Sourced by the package tests: both .deb files made from a build tree, as its CPack config makes
# them, into a directory removed when the test ends.
make_packages() { # BUILD-DIR: sets $out, $desktop_deb and $service_deb
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    cpack -G DEB --config "$1/CPackConfig.cmake" -B "$out" >/dev/null
    desktop_deb=$(ls "$out"/lapsemail_*.deb)
    service_deb=$(ls "$out"/lapsemail-service_*.deb)
}
