#!/usr/bin/env bash
# Fuzzes one target of the fuzz build (cmake --preset fuzz) from its seed corpus:
#   tests/fuzz/run.sh http|smtp|mime|reply [SECONDS]
# Inputs may grow past every limit that the bytes meet on their way (a field past the HTTP
# library's 64K, a line past SMTP's, a message of many parts), not only libFuzzer's 4K default.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
target=$1 seconds=${2:-600}
case $target in
http) max_len=$((256 << 10)) ;;
smtp) max_len=$((256 << 10)) ;;
mime) max_len=$((2 << 20)) ;;
reply) max_len=$((256 << 10)) ;;
*) echo "usage: $0 http|smtp|mime|reply [SECONDS]" >&2; exit 2 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root/tests/fuzz/corpus/$target"/* "$work/"
# New inputs go to the scratch copy; only a crash is written beside the build.
"$root/build-fuzz/tests/fuzz/fuzz_$target" -max_len="$max_len" -max_total_time="$seconds" \
    -rss_limit_mb=4096 -artifact_prefix="$root/build-fuzz/" "$work"
