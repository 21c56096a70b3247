#!/usr/bin/env bash
# Builds everything and runs every test suite with CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
lapsemail_install_missing
lapsemail_build "$root"
cd "$root/build"
ctest --output-on-failure -j "$(nproc)"
