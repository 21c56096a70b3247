#!/usr/bin/env bash
# The service's layers include only what their arrows allow: no include from a lower layer to a
# higher one, and none between layers that do not know each other. The same arrows are the
# target_link_libraries of service/CMakeLists.txt.
#
# The program (app/, mailbox/) and the service share no header either way, so that each builds and
# changes without the other; the one exception is protocol/, header-only, which both may include
# and which includes neither.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
service=$top/service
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
        to=${to%%\"*}
        to=${to%%/*}
        if [[ " ${allowed[$layer]} protocol " != *" $to "* ]]; then
            echo "service/$layer/${file##*/}:$line includes a header of $to"
            status=1
        fi
    done < <(grep -Hn '^#include "' "$service/$layer"/*.h "$service/$layer"/*.cpp || true)
done
[ -z "$(ls "$service"/*/ -d | grep -vE '/(base|net|mail|store|http|smtp|samples)/$' || true)" ] || {
    echo "a folder of service/ that has no arrows here"
    status=1
}

# The file an include names, as the compiler of `side` finds it: beside the including file, then
# in that side's own folders, then at the top (protocol/), then on the other side; left in
# `resolved`, "" when it is none of the repository's (a system or generated header).
resolve() {
    local from=$1 name=$2 side=$3 dir
    local -a roots
    if [ "$side" = service ]; then
        roots=("$service" "$top" "$top/mailbox" "$top/app")
    elif [ "$side" = protocol ]; then
        roots=("$top" "$service" "$top/mailbox" "$top/app")
    else
        roots=("$top/mailbox" "$top/app" "$top" "$service")
    fi
    resolved=
    for dir in "${from%/*}" "${roots[@]}"; do
        if [ -f "$dir/$name" ]; then
            resolved=$dir/$name
            [[ $name != *..* ]] || resolved=$(realpath "$resolved")
            return
        fi
    done
}

# Every include, quoted or angled, of the files under the given folders, that lands in one of the
# forbidden folders.
check_side() {
    local side=$1 forbidden=$2
    shift 2
    local file line include
    local pattern='^#[[:space:]]*include[[:space:]]*["<]([^">]+)[">]'
    while IFS=: read -r file line include; do
        [[ $include =~ $pattern ]] || continue
        resolve "$file" "${BASH_REMATCH[1]}" "$side"
        [ -n "$resolved" ] || continue
        case "${resolved#"$top"/}" in
        protocol/*) ;;
        $forbidden/*)
            echo "${file#"$top"/}:$line includes ${resolved#"$top"/}"
            status=1
            ;;
        esac
    done < <(find "$@" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.in' \) \
        -exec grep -HnE '^#[[:space:]]*include[[:space:]]*["<]' {} + || true)
}
check_side program service "$top/app" "$top/mailbox"
check_side service mailbox "$service"
check_side service app "$service"
if [ -d "$top/protocol" ]; then
    for side in service mailbox app; do
        check_side protocol $side "$top/protocol"
    done
    if [ -n "$(find "$top/protocol" -type f ! -name '*.h')" ]; then
        echo "protocol/ holds more than headers"
        status=1
    fi
fi
exit $status
