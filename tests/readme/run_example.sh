#!/usr/bin/env bash
# Runs one of the README's example hosts as its reader would:
#
#   run_example.sh GATEWAY PROGRAM [EMULATOR...]
#
# in a fresh folder (its log file lands there), with VELMORA_GATEWAY_URL
# naming a local gateway (GATEWAY, a Linux velmora-gateway) started on a free
# port. PROGRAM runs under the EMULATOR command when one is given (a Windows
# exe under Wine). Its exit status is the script's; on failure the library's
# log is shown too.
set -euo pipefail
gateway=$1 program=$(realpath "$2")
shift 2
[ -x "$gateway" ] || { echo "run_example.sh: no gateway at $gateway (build velmora-gateway of the linux preset)" >&2; exit 1; }
# shellcheck source=../../tools/common.sh
. "$(dirname "$0")/../../tools/common.sh"

work=$(mktemp -d)
GATEWAY_PID=""
cleanup() {
    [ -z "$GATEWAY_PID" ] || stop_gateway
    rm -rf "$work"
}
trap cleanup EXIT
start_gateway "$work/gateway.out" "$gateway"
echo "--- $(basename "$program") against $GATEWAY_URL"
status=0
(cd "$work" && VELMORA_GATEWAY_URL=$GATEWAY_URL "$@" "$program" </dev/null | tr -d '\r') || status=$?
if [ "$status" -ne 0 ]; then
    echo "--- exit status $status; the library's log:"
    cat "$work/httpVelmora.log" 2>/dev/null || echo "(no log file)"
fi
exit "$status"
