#!/usr/bin/env bash
# Makes a local certificate authority and certificates signed by it, with the openssl command.
#   make_certs.sh DIR          ca.pem and server.pem/server.key for localhost and 127.0.0.1
#   make_certs.sh DIR --test   also a CA nobody trusts, certificates that must be refused, and a
#                              Redis Cluster node's (node.pem), which serves and is a client too
# Nothing made here is ever committed; keys stay in DIR.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

new_ca() { # name
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
        -subj "/CN=lapsemail local CA ($1)" -keyout "$1.key" -out "$1.pem" 2>/dev/null
}

new_cert() { # name ca subject-alt-names days [extended-key-usage]
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
        -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=%s\n' "$3" \
        "${5:-serverAuth}" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -sha256 \
        -days "$4" -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

new_ca ca
new_cert server ca "DNS:localhost,IP:127.0.0.1" 825
if [ "${2:-}" = --test ]; then
    new_ca stranger
    new_cert untrusted stranger "DNS:localhost,IP:127.0.0.1" 825
    new_cert otherhost ca "DNS:elsewhere.invalid" 825
    new_cert expired ca "DNS:localhost,IP:127.0.0.1" -1
    new_cert node ca "DNS:localhost,IP:127.0.0.1" 825 serverAuth,clientAuth
fi
chmod 600 ./*.key
