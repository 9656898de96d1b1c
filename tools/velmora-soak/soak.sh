#!/usr/bin/env bash
# The soak: velmora-gateway on a free port, tools/fault-proxy in front of it
# giving every request a fate, and velmora-soak driving the library through
# the proxy (the linux library, or the Windows DLL under Wine):
#
#   tools/velmora-soak/soak.sh [--target linux|win32|win64] [--requests N] [--seed N]
#                              [--weights LIST] [--per-lifetime MIN-MAX] [--timeout-ms MS]
#                              [--gateway-bin PATH] [--proxy-bin PATH] [--soak-bin PATH]
#
# The defaults: linux, 100,000 requests, a new seed, the proxy's own weights
# (`fault-proxy --fates` lists them; --weights NAME=WEIGHT,... changes some,
# "all" names every fate), lifetimes of 150 to 400 requests, a time-out of
# 1000 ms; the programs of build/linux (gateway, proxy) and build/TARGET
# (soak driver, beside its library). The seed is the proxy's and the
# driver's: the same seed gives the same fates, lifetimes and requests.
# Prints the driver's lines and the proxy's counts; on failure, the command
# that replays the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/tools/common.sh"

usage() {
    { echo "usage:"; sed -n '6,8p' "$0" | sed 's/^#//'; } >&2
    exit 2
}
target=linux requests=100000 seed="" weights="" per="" timeout=1000
gateway_bin="" proxy_bin="" soak_bin=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --target) target=$2 ;;
        --requests) requests=$2 ;;
        --seed) seed=$2 ;;
        --weights) weights=$2 ;;
        --per-lifetime) per=$2 ;;
        --timeout-ms) timeout=$2 ;;
        --gateway-bin) gateway_bin=$2 ;;
        --proxy-bin) proxy_bin=$2 ;;
        --soak-bin) soak_bin=$2 ;;
        *) usage ;;
    esac
    shift 2
done
case "$target" in
    linux) exe=velmora-soak ;;
    win32 | win64) exe=velmora-soak.exe ;;
    *) usage ;;
esac
seed=${seed:-$(((RANDOM << 15 | RANDOM) % 1000000))}
gateway_bin=${gateway_bin:-$root/build/linux/bin/velmora-gateway}
proxy_bin=${proxy_bin:-$root/build/linux/bin/fault-proxy}
soak_bin=${soak_bin:-$root/build/$target/bin/$exe}
for f in "$gateway_bin" "$proxy_bin" "$soak_bin"; do
    [ -f "$f" ] || { echo "soak.sh: no $f (build the linux preset's velmora-gateway and fault-proxy, and $target's velmora-soak)" >&2; exit 1; }
done

dir=$(mktemp -d)
GATEWAY_PID="" proxy_pid=""
stop_proxy() {
    [ -n "$proxy_pid" ] || return 0
    kill -TERM "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
    proxy_pid=""
}
cleanup() {
    stop_proxy
    [ -z "$GATEWAY_PID" ] || stop_gateway
    rm -rf "$dir"
}
trap cleanup EXIT

start_gateway "$dir/gateway.out" "$gateway_bin"
: >"$dir/events.txt"
"$proxy_bin" --target "127.0.0.1:${GATEWAY_URL##*:}" --seed "$seed" ${weights:+--weights "$weights"} \
    --events "$dir/events.txt" >"$dir/proxy.out" 2>&1 &
proxy_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^fault-proxy listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/proxy.out")
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "soak.sh: fault-proxy did not start:" >&2; cat "$dir/proxy.out" >&2; exit 1; }
sed -n 's/^fault-proxy seed/proxy: seed/p' "$dir/proxy.out"

mkdir "$dir/log"
args=(--gateway "http://127.0.0.1:$port" --requests "$requests" --seed "$seed" --timeout-ms "$timeout")
[ -z "$per" ] || args+=(--per-lifetime "$per")
status=0
if [ "$target" = linux ]; then
    env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy \
        "$soak_bin" --events "$dir/events.txt" --log-dir "$dir/log" "${args[@]}" || status=$?
else
    wine_env=$root/tools/wine/wine-env.sh
    "$wine_env" wine "$target" "$soak_bin" --events "$("$wine_env" path "$dir/events.txt")" \
        --log-dir "$("$wine_env" path "$dir/log")" "${args[@]}" </dev/null | tr -d '\r' || status=$?
fi
stop_proxy
sed -n 's/^fault-proxy: /proxy: /p' "$dir/proxy.out"
if [ "$status" -ne 0 ]; then
    echo "soak.sh: FAILED; replay with:"
    echo "  tools/velmora-soak/soak.sh --target $target --requests $requests --seed $seed" \
        "--timeout-ms $timeout${per:+ --per-lifetime $per}${weights:+ --weights $weights}"
    echo "the library's log ends:"
    tail -5 "$dir/log/httpVelmora.log" 2>/dev/null || true
fi
exit "$status"
