#!/usr/bin/env bash
# Checks packaging/systemd the way a host would load it: systemd must accept every unit and
# drop-in without a word, each service must keep the hardening and secret handling that
# docs/deployment.md relies on, every variable a unit reads must be set, and (given the service
# binary) every option a unit passes must be one the service knows.
# Usage: systemd_units.sh [lapsemail-service binary]; without one, /bin/true stands in.
set -euo pipefail
units=$(cd "$(dirname "$0")/../../packaging/systemd" && pwd)
binary=$(realpath "${1:-/bin/true}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# systemd refuses a unit whose ExecStart does not exist, so the copies run the given binary.
cp -r "$units"/. "$work"/
sed -i "s|^ExecStart=/usr/sbin/lapsemail-service |ExecStart=$binary |" "$work"/*.service

# Unknown keys, bad values and bad specifiers are only warnings to verify: any output fails.
# The search path is the copies (with the drop-in beside its unit) and the vendor units they
# depend on; /etc/systemd/system is left out, so that a host's own drop-ins do not mix in.
out=$(cd "$work" && SYSTEMD_UNIT_PATH="$work:/lib/systemd/system" \
      systemd-analyze verify --man=no lapsemail-service.service \
      lapsemail-api@1.service lapsemail-smtp@1.service lapsemail.target 2>&1) \
    || fail "systemd-analyze verify failed"
[ -z "$out" ] || fail "systemd-analyze verify complained:"$'\n'"$out"

# A unit may not lose, in one copy, what the others keep.
required=(
    'DynamicUser=yes' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes'
    'PrivateTmp=yes' 'MemoryDenyWriteExecute=yes'
    'AmbientCapabilities=CAP_NET_BIND_SERVICE' 'CapabilityBoundingSet=CAP_NET_BIND_SERVICE'
    'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'SystemCallFilter=@system-service'
    'Restart=on-failure' 'ExecReload=/bin/kill -HUP $MAINPID'
    'EnvironmentFile=/etc/lapsemail/service.env'
    'LoadCredential=session-key:/etc/lapsemail/session-key'
    'SupplementaryGroups=lapsemail-tls'
    'Type=notify' 'WatchdogSec=10s'
)
for unit in "$units"/*.service; do
    name=$(basename "$unit")
    for line in "${required[@]}"; do
        grep -qxF "$line" "$unit" || fail "$name lacks $line"
    done
    nofile=$(sed -n 's/^LimitNOFILE=//p' "$unit")
    [[ "$nofile" =~ ^[0-9]+$ && "$nofile" -ge 65536 ]] || fail "$name: LimitNOFILE=$nofile"
    # Secrets reach the process as credentials, never as a path it reads from /etc itself.
    if grep -E '^ExecStart=|^ +' "$unit" | grep -qE -- '--(session-key|store-password)-file +/etc'; then
        fail "$name passes a secret's path in /etc instead of a credential"
    fi
done

# A misspelt lapsemail unit in a dependency or [Install] line is silently nothing to systemd.
for unit in "$units"/*.service "$units"/*.target; do
    for ref in $(grep -E '^(WantedBy|PartOf|Conflicts|Wants|Requires|After)=' "$unit" \
                 | grep -oE 'lapsemail[^ ]*'); do
        [ -e "$units/$ref" ] || fail "$(basename "$unit") names $ref, which is not in packaging/systemd"
    done
done

# The ExecStart of each unit, with its continuation lines joined.
execstart() { sed -n '/^ExecStart=/,/[^\\]$/p' "$1" | tr -d '\\\n'; }

# What each kind of process needs on its command line: a unit, then words of its ExecStart
# (+ stands for a space, so that "--smtp+off" is one entry).
while read -r unit words; do
    cmd=$(execstart "$units/$unit")
    for word in $words; do
        grep -qF -- " ${word//+/ } " <<<"$cmd " || fail "$unit: ExecStart lacks '${word//+/ }'"
    done
done <<'TABLE'
lapsemail-service.service --api --smtp --session-key-file+%d/session-key --store
lapsemail-api@.service --smtp+off --reuse-port --session-key-file+%d/session-key --store-password-file+%d/redis-password
lapsemail-smtp@.service --api+off --reuse-port --store-password-file+%d/redis-password
TABLE

# A braced variable must be set (non-empty) in service.env, or the option gets an empty value;
# an unbraced one may be empty but must be set there or in a drop-in.
env_file="$units/service.env"
dropins=$(cat "$units"/*.service.d/*.conf)
for unit in "$units"/*.service; do
    for var in $(grep -oE '\$\{LAPSEMAIL_[A-Z_]+\}' "$unit" | tr -d '${}' | sort -u); do
        grep -qE "^$var=.+" "$env_file" || fail "$(basename "$unit") reads \${$var}, not set in service.env"
    done
    for var in $(grep -oE '\$LAPSEMAIL_[A-Z_]+' "$unit" | tr -d '$' | sort -u); do
        grep -qE "^$var=" "$env_file" || grep -qE "^Environment=\"?$var=" <<<"$dropins" \
            || fail "$(basename "$unit") reads \$$var, set nowhere"
    done
done

# The options the units and the drop-in pass, against the service's own --help.
if [ "$binary" != /bin/true ]; then
    help=$("$binary" --help)
    options=$( { for unit in "$units"/*.service; do execstart "$unit"; echo; done
                 grep -h '^Environment=' "$units"/*.service.d/*.conf
                 grep -hE '^LAPSEMAIL_[A-Z_]*OPTIONS=' "$env_file"; } \
               | grep -oE -- '--[a-z][a-z-]*' | sort -u)
    for option in $options; do
        grep -qE -- "(^|[[:space:]])$option([[:space:]]|$)" <<<"$help" \
            || fail "the units pass $option, which lapsemail-service --help does not name"
    done
fi

exit $failed
