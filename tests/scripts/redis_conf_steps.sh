# Steps both tests of the packaged Redis settings take; sourced, after `service`, `certs` and `top`
# are set: a work folder and the processes started, both gone at exit, failures counted, and the
# service's round trip on a store.
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# service_round_trip PASSWORD STORE [OPTION...]: the real service on that store, with that password
# in a file of its own, claims x@lapse.localhost, takes a mail over SMTP with 250 and serves it.
service_round_trip() {
    local password=$1 store=$2 ports= reply code api smtp
    shift 2
    printf %s "$password" > "$work/redis-password"
    chmod 0600 "$work/redis-password"
    "$service" --api 127.0.0.1:0 --smtp 127.0.0.1:0 --threads 1 --cert "$certs/server.pem" \
        --key "$certs/server.key" --store "$store" --store-password-file "$work/redis-password" \
        "$@" 2> "$work/service.log" &
    pids+=($!)
    for _ in $(seq 100); do
        ports=$(sed -n 's/.*API on https:\/\/[0-9.]*:\([0-9]*\), SMTP on [0-9.]*:\([0-9]*\),.*/\1 \2/p' \
                "$work/service.log")
        [ -n "$ports" ] && break
        sleep 0.05
    done
    if [ -z "$ports" ]; then
        fail "the service did not start on $store"; cat "$work/service.log"
        return
    fi
    read -r api smtp <<<"$ports"
    api_call() { # PATH FORM: the reply's body, the session kept in the work directory
        curl -s --max-time 10 --cacert "$certs/ca.pem" -b "$work/cookies" -c "$work/cookies" \
            --data "$2" "https://127.0.0.1:$api$1"
    }
    reply=$(api_call /api/email_apply 'email_name=x&site=%40lapse.localhost')
    [[ "$reply" == *'"msg":"申请成功"'* ]] || fail "a claim through the service answered: $reply"
    code=$(curl -s --max-time 10 -w '%{response_code}' "smtp://127.0.0.1:$smtp" \
           --mail-from sender@example.com --mail-rcpt x@lapse.localhost \
           --upload-file "$top/service/samples/welcome.eml") || true
    [ "$code" = 250 ] || fail "a mail over SMTP was answered ${code:-nothing}, not 250"
    reply=$(api_call /api/email_get 'email=x%40lapse.localhost')
    [[ "$reply" == *'"msg":"获取邮件成功"'* && "$reply" == *'欢迎使用 lapsemail'* ]] \
        || fail "a fetch through the service answered: $reply"
    [ "$failed" = 0 ] || { echo "--- the service's log:"; cat "$work/service.log"; }
}
