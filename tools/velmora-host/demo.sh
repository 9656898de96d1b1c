#!/usr/bin/env bash
# The demo host against the local gateway, as ./run uses them:
#
#   tools/velmora-host/demo.sh PRESET
#       starts build/linux's velmora-gateway on a free port, runs the preset's
#       `velmora-host demo` against it (velmora-host.exe under Wine for win32
#       and win64) and prints every callback, what the gateway saw and the
#       library's log
#   tools/velmora-host/demo.sh PRESET --check
#       the same, printing the host's output only, and fails unless every
#       request was answered; then a launch a while after init, against a
#       gateway of its own, which must have come on the one connection that
#       the library opened at init (the gateway answered its OPTIONS)
set -euo pipefail
cd "$(dirname "$0")/../.."
. tools/common.sh
WINE_ENV=tools/wine/wine-env.sh

# run_host PRESET LOGDIR ARGS...: the preset's demo host against the running gateway.
run_host() {
    local preset=$1 logdir=$2
    shift 2
    if [ "$preset" != linux ]; then
        VELMORA_GATEWAY_URL=$GATEWAY_URL "$WINE_ENV" run "$preset" "$WINE_ENV" wine "$preset" \
            "build/$preset/bin/velmora-host.exe" --log-dir "$("$WINE_ENV" path "$logdir")" "$@" </dev/null
    else
        VELMORA_GATEWAY_URL=$GATEWAY_URL build/linux/bin/velmora-host --log-dir "$logdir" "$@"
    fi
}

# demo_check PRESET LOGDIR: the host's output, and whether every request was answered.
demo_check() {
    local preset=$1 logdir=$2 out=$2/host.out status=0
    run_host "$preset" "$logdir" demo >"$out" 2>&1 || status=$?
    cat "$out"
    [ "$status" -eq 0 ] &&
        grep -q '^onLaunchResult: guid [0-9a-f]\{32\}, time [0-9]*, client address 127.0.0.1' "$out" &&
        grep -q '^onProxyListResult: reply id 2, audience' "$out" &&
        grep -q '^onProxyListResult: reply id 3, presenter' "$out" &&
        [ "$(grep -c '^onRequestCompleted: success' "$out")" -eq 5 ] &&
        [ "$(grep -c 'Kv-Guid=' "$logdir/gateway.out")" -eq 4 ]
}

# warm_check PRESET LOGDIR: the connection opened at init carries the launch.
warm_check() {
    local preset=$1 logdir=$2/warm status=0
    mkdir -p "$logdir"
    start_gateway "$logdir/gateway.out"
    run_host "$preset" "$logdir" launch --after-init 5000 >"$logdir/host.out" 2>&1 || status=$?
    stop_gateway
    say "a launch 5 s after init: what the gateway saw"
    cat "$logdir/gateway.out"
    [ "$status" -eq 0 ] &&
        grep -q '^OPTIONS / -> 204 (connection 1 opened ahead of the requests)' "$logdir/gateway.out" &&
        grep -q '^velmora-gateway: 1 requests over 1 connections$' "$logdir/gateway.out"
}

demo_show() {
    local preset=$1 logdir=$2 status=0
    say "gateway $GATEWAY_URL"
    [ "$preset" = linux ] || say "$("$WINE_ENV" describe)"
    run_host "$preset" "$logdir" demo || status=$?
    say "what the gateway saw"
    cat "$logdir/gateway.out"
    say "the library's log: $logdir/httpVelmora.log"
    cat "$logdir/httpVelmora.log"
    return "$status"
}

case "${1:-}" in linux | win32 | win64) ;; *) set -- usage ;; esac
case "${2:-}" in "" | --check) ;; *) set -- usage ;; esac
[ "$1" != usage ] || { echo "usage: $0 linux|win32|win64 [--check]" >&2; exit 2; }
logdir=$(mktemp -d)
start_gateway "$logdir/gateway.out"
trap stop_gateway EXIT
status=0
if [ "${2:-}" = --check ]; then
    demo_check "$1" "$logdir" || status=$?
    stop_gateway
    warm_check "$1" "$logdir" || status=$?
else
    demo_show "$1" "$logdir" || status=$?
fi
exit "$status"
