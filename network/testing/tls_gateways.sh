#!/usr/bin/env bash
# Runs one test program beside local gateways made for it, so that the
# transport's TLS is tested end to end against a real TLS server:
#
#   tls_gateways.sh GATEWAY [EMULATOR...] TEST
#
# GATEWAY is a Linux velmora-gateway; TEST a test program, run by the
# EMULATOR command when one is given (a Windows .exe under Wine). At run
# time it makes a test CA and certificates with OpenSSL
# (nothing is kept), starts the gateways on free ports, passes their URLs and
# the CA file in the environment, and stops them when the test ends:
#
#   VELMORA_TEST_CA_FILE       PEM of the CA the tests trust
#   VELMORA_TEST_STRANGER_CA_FILE PEM of the CA of the untrusted gateway
#   VELMORA_TEST_TLS_TRUSTED   https URL, certificate for 127.0.0.1 from that CA
#   VELMORA_TEST_TLS_UNTRUSTED https URL, certificate from a CA nobody trusts
#   VELMORA_TEST_TLS_WRONG_NAME https URL, certificate from the CA for another name
#   VELMORA_TEST_PLAIN         http URL of a plain gateway, whose kept
#                              connections close after one idle second
#   VELMORA_TEST_TLS_TRUSTED_RECORD, VELMORA_TEST_PLAIN_RECORD
#                              the --record files of those two gateways
#   VELMORA_TEST_TLS_TRUSTED_OUTPUT, VELMORA_TEST_PLAIN_OUTPUT
#                              what those two gateways print
set -euo pipefail
gateway=$1
shift
[ -x "$gateway" ] || { echo "tls_gateways.sh: no gateway at $gateway (build velmora-gateway of the linux preset)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "tls_gateways.sh: openssl is needed" >&2; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

# make_ca NAME: a self-signed CA certificate NAME.pem with key NAME.key.
make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Velmora test $1" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -keyout "$dir/$1.key" -out "$dir/$1.pem" 2>/dev/null
}
# make_server NAME CA HOST: a server certificate NAME.pem for HOST from CA.
make_server() {
    local san="DNS:$3"
    [[ $3 =~ ^[0-9.]+$ ]] && san="IP:$3,DNS:$3"
    openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=$3" \
        -keyout "$dir/$1.key" -out "$dir/$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
        "$san" >"$dir/$1.ext"
    openssl x509 -req -sha256 -days 2 -in "$dir/$1.csr" -CA "$dir/$2.pem" -CAkey "$dir/$2.key" \
        -CAcreateserial -extfile "$dir/$1.ext" -out "$dir/$1.pem" 2>/dev/null
}
# start NAME [OPTIONS...]: a gateway; sets URL to the address it listens on.
start() {
    local name=$1 port=""
    shift
    : >"$dir/$name.out"  # there before the first look, however late the gateway starts
    "$gateway" --port 0 "$@" >"$dir/$name.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do
        URL=$(sed -n 's/^velmora-gateway listening on \(https\{0,1\}:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$dir/$name.out")
        [ -n "$URL" ] && return 0
        sleep 0.05
    done
    echo "tls_gateways.sh: gateway $name did not start:" >&2
    cat "$dir/$name.out" >&2
    return 1
}

make_ca ca
make_ca stranger
make_server trusted ca 127.0.0.1
make_server untrusted stranger 127.0.0.1
make_server wrongname ca wrong-name.invalid

start trusted --tls-cert "$dir/trusted.pem" --tls-key "$dir/trusted.key" --record "$dir/trusted.jsonl"
export VELMORA_TEST_TLS_TRUSTED=$URL
start untrusted --tls-cert "$dir/untrusted.pem" --tls-key "$dir/untrusted.key"
export VELMORA_TEST_TLS_UNTRUSTED=$URL
start wrongname --tls-cert "$dir/wrongname.pem" --tls-key "$dir/wrongname.key"
export VELMORA_TEST_TLS_WRONG_NAME=$URL
start plain --record "$dir/plain.jsonl" --idle-timeout 1
export VELMORA_TEST_PLAIN=$URL

# test_path FILE: the file in $dir as the test program names it (Wine maps
# the Unix root to drive Z:).
windows=false
[[ ${*: -1} == *.exe ]] && windows=true
test_path() {
    if $windows; then echo "Z:${dir//\//\\}\\$1"; else echo "$dir/$1"; fi
}
VELMORA_TEST_CA_FILE=$(test_path ca.pem)
VELMORA_TEST_TLS_TRUSTED_RECORD=$(test_path trusted.jsonl)
VELMORA_TEST_PLAIN_RECORD=$(test_path plain.jsonl)
VELMORA_TEST_TLS_TRUSTED_OUTPUT=$(test_path trusted.out)
VELMORA_TEST_PLAIN_OUTPUT=$(test_path plain.out)
VELMORA_TEST_STRANGER_CA_FILE=$(test_path stranger.pem)
export VELMORA_TEST_CA_FILE VELMORA_TEST_TLS_TRUSTED_RECORD VELMORA_TEST_PLAIN_RECORD \
    VELMORA_TEST_TLS_TRUSTED_OUTPUT VELMORA_TEST_PLAIN_OUTPUT VELMORA_TEST_STRANGER_CA_FILE
status=0
"$@" || status=$?
exit "$status"
