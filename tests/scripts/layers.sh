#!/usr/bin/env bash
# The service's layers include only what their arrows allow: no include from a lower layer to a
# higher one, and none between layers that do not know each other. The same arrows are the
# target_link_libraries of service/CMakeLists.txt.
set -euo pipefail
service=$(cd "$(dirname "$0")/../../service" && pwd)
declare -A allowed=(
    [base]="base"
    [net]="net base"
    [mail]="mail base"
    [store]="store base"
    [http]="http net store mail base"
    [smtp]="smtp net base"
)
status=0
for layer in "${!allowed[@]}"; do
    while IFS=: read -r file line include; do
        to=${include#*\"}
        to=${to%%/*}
        if [[ " ${allowed[$layer]} " != *" $to "* ]]; then
            echo "service/$layer/${file##*/}:$line includes a header of $to"
            status=1
        fi
    done < <(grep -Hn '^#include "' "$service/$layer"/*.h "$service/$layer"/*.cpp || true)
done
[ -z "$(ls "$service"/*/ -d | grep -vE '/(base|net|mail|store|http|smtp|samples)/$' || true)" ] || {
    echo "a folder of service/ that has no arrows here"
    status=1
}
exit $status
