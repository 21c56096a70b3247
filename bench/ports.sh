# Ports for a benchmark script, and the end of the processes it started, sourced: each script names
# a range of its own below 32768 (outside the kernel's ephemeral range, so that no client's
# connection holds one) and takes its ports from it in turn, never one twice, skipping any that
# something on the machine holds.
#   ports_range FIRST LAST    the range, once
#   take_port VAR             the next free port of the range into VAR (not in a subshell: the
#                             range's place is kept in this shell)
#   end PID...                TERM, up to 5 s to finish, then KILL
ports_first=0 ports_last=0 ports_next=0
ports_range() {
    [ "$1" -ge 1024 ] && [ "$2" -lt 32768 ] && [ "$1" -le "$2" ] ||
        { echo "ports: $1-$2 is no range below 32768" >&2; exit 1; }
    ports_first=$1 ports_last=$2 ports_next=$1
}
# Free: nothing listens on it or is bound to it, on loopback or on every address.
port_free() {
    python3 - "$1" <<'PY'
import socket, sys
with socket.socket() as s:
    try:
        s.bind(('127.0.0.1', int(sys.argv[1])))
    except OSError:
        sys.exit(1)
PY
}
take_port() { # VAR
    [ "$ports_first" -gt 0 ] || { echo "ports: no range named" >&2; exit 1; }
    while [ "$ports_next" -le "$ports_last" ]; do
        local ports_try=$ports_next
        ports_next=$((ports_try + 1))
        if port_free "$ports_try"; then
            printf -v "$1" "%s" "$ports_try"
            return 0
        fi
    done
    echo "ports: no more free in $ports_first-$ports_last" >&2
    exit 1
}

# Alive and not a zombie.
alive() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ]
}
# Ends the processes by id: TERM, up to 5 s to finish, then KILL.
end() {
    local p
    for p in "$@"; do kill "$p" 2>/dev/null || true; done
    for p in "$@"; do
        for _ in $(seq 50); do alive "$p" || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
