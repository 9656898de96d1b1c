# shellcheck shell=bash
# Shell helpers shared by ./run and the scripts it calls (sourced, not run).

say() { printf '\n=== %s\n' "$*"; }

# quietly LABEL COMMAND...: one line for the step; the command's own output
# only when it fails.
quietly() {
    local label=$1 log status=0
    shift
    log=$(mktemp)
    printf '%s ... ' "$label"
    "$@" >"$log" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
        echo ok
    else
        echo "FAILED ($status)"
        cat "$log"
    fi
    rm -f "$log"
    return "$status"
}

# start_gateway LOGFILE [PROGRAM [ARG...]]: starts the local gateway (build/linux's
# unless PROGRAM is given) on a free port; sets GATEWAY_PID and GATEWAY_URL,
# which stop_gateway and the caller's host use.
start_gateway() {
    local out=$1 program=${2:-build/linux/bin/velmora-gateway} port=""
    shift $(($# < 2 ? $# : 2))
    "$program" --port 0 "$@" >"$out" 2>&1 &
    GATEWAY_PID=$!
    for _ in $(seq 100); do
        port=$(sed -n 's/^velmora-gateway listening on http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || { cat "$out"; return 1; }
    GATEWAY_URL="http://127.0.0.1:$port"
}
stop_gateway() { kill "$GATEWAY_PID" 2>/dev/null || true; wait "$GATEWAY_PID" 2>/dev/null || true; }

# need_packages PACKAGE...: installs with apt those that are missing.
need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
        quietly "adding the i386 architecture" $sudo dpkg --add-architecture i386
    fi
    quietly "apt-get update" $sudo apt-get update
    quietly "installing ${missing[*]}" $sudo env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
}
