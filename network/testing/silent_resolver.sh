#!/usr/bin/env bash
# Runs one test program where host names resolve through a DNS server that
# the program plays itself, for tests of what the library does while a
# resolve is in flight:
#
#   silent_resolver.sh [EMULATOR...] TEST
#
# TEST runs in a network and mount namespace of its own (and a user
# namespace, unless this script runs as root already): only the loopback
# interface, up; /etc/resolv.conf names 127.0.0.1 as the one server, with
# "options timeout:30 attempts:5", so that an unanswered name takes the
# resolver minutes; /etc/nsswitch.conf resolves host names through
# /etc/hosts and DNS only. The test binds UDP 127.0.0.1:53 itself and
# answers what it likes, or nothing. It learns where it runs from
#
#   VELMORA_TEST_SILENT_RESOLVER=1      inside such a namespace
#   VELMORA_TEST_NO_NAMESPACE=REASON    none could be made: TEST runs as it
#                                       is, and skips with the reason
#
# With VELMORA_TEST_SWALLOWING_DNS=1 in the environment, the namespace also
# gets a DNS server (python3) that takes every query and answers none, for
# a TEST that cannot bind the port itself (under Wine); it notes each query
# as a line of the file that VELMORA_TEST_DNS_QUERIES names.
#
# Nothing outside the namespace changes.
set -euo pipefail

if [ "${1:-}" = _inside ]; then
    dir=$2
    shift 2
    ip link set lo up
    mount --bind "$dir/resolv.conf" /etc/resolv.conf
    mount --bind "$dir/nsswitch.conf" /etc/nsswitch.conf
    export VELMORA_TEST_SILENT_RESOLVER=1
    if [ "${VELMORA_TEST_SWALLOWING_DNS:-}" = 1 ] && [ "$*" != true ]; then
        # A DNS server of the namespace's own that never answers, for a
        # test whose sockets cannot be made in this namespace (Wine's are
        # its wineserver's). The test learns from its file that a resolve
        # is in flight.
        export VELMORA_TEST_DNS_QUERIES="$dir/queries"
        : >"$VELMORA_TEST_DNS_QUERIES"
        python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
with open(sys.argv[1], "a") as noted:
    while True:
        s.recv(1500)
        noted.write("query\n")
        noted.flush()' "$VELMORA_TEST_DNS_QUERIES" >/dev/null 2>&1 &
        dns=$!
        sleep 0.3
        status=0
        "$@" || status=$?
        kill "$dns" 2>/dev/null || true
        exit "$status"
    fi
    exec "$@"
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:5\n' >"$dir/resolv.conf"
printf 'hosts: files dns\n' >"$dir/nsswitch.conf"
chmod 644 "$dir/resolv.conf" "$dir/nsswitch.conf"

# Root of the current user namespace (Wine's, say) needs no other.
reason=""
command -v ip >/dev/null || reason="no ip command (iproute2)"
if [ -z "$reason" ]; then
    for flags in "--net --mount" "--user --map-root-user --net --mount"; do
        # shellcheck disable=SC2086
        if unshare $flags -- "$0" _inside "$dir" true 2>/dev/null; then
            status=0
            # shellcheck disable=SC2086
            unshare $flags -- "$0" _inside "$dir" "$@" || status=$?
            exit "$status"
        fi
    done
    reason=$(unshare --user --map-root-user --net --mount -- "$0" _inside "$dir" true 2>&1 | tail -1)
    reason=${reason:-unshare failed}
fi
status=0
VELMORA_TEST_NO_NAMESPACE="no private network namespace: $reason" "$@" || status=$?
exit "$status"
