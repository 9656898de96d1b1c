#!/usr/bin/env bash
# Runs one test program beside two web proxies made for it on loopback, so
# that requests are tested through a real proxy (tinyproxy):
#
#   web_proxy.sh COMMAND...
#
# COMMAND is the test program, or another launcher that runs it (the last
# word names the program: a Windows .exe is given Windows paths, as Wine
# maps the Unix root to drive Z:). The proxies take any CONNECT port, log
# every request, and stop when the test ends:
#
#   VELMORA_TEST_PROXY                http://127.0.0.1:PORT, open to all
#   VELMORA_TEST_PROXY_LOG            its log
#   VELMORA_TEST_AUTH_PROXY           http://127.0.0.1:PORT, Basic auth
#   VELMORA_TEST_AUTH_PROXY_USER      the user it takes
#   VELMORA_TEST_AUTH_PROXY_PASSWORD  the password, made for this run
#   VELMORA_TEST_AUTH_PROXY_LOG       its log
#
# Without tinyproxy the test runs without them (and says what it skips).
set -euo pipefail
proxy=$(command -v tinyproxy || true)
if [ -z "$proxy" ]; then
    echo "web_proxy.sh: tinyproxy is not installed; the proxy tests skip" >&2
    exec "$@"
fi

dir=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

windows=false
[[ ${*: -1} == *.exe ]] && windows=true
test_path() {
    if $windows; then echo "Z:${dir//\//\\}\\$1"; else echo "$dir/$1"; fi
}

# A port where nothing answers now (a proxy that then fails to bind it is
# started again on another).
free_port() {
    local port
    while :; do
        port=$(shuf -i 20000-60999 -n 1)
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
    done
}

# start NAME [CONFIG LINES...]: a proxy on a free port; sets PORT.
start() {
    local name=$1 tries
    shift
    for tries in 1 2 3; do
        PORT=$(free_port)
        {
            echo "Port $PORT"
            echo "Listen 127.0.0.1"
            echo "Allow 127.0.0.1"
            echo "Timeout 60"
            echo "MaxClients 50"
            echo "LogLevel Info"
            echo "LogFile \"$dir/$name.log\""
            printf '%s\n' "$@"
        } >"$dir/$name.conf"
        : >"$dir/$name.log"
        "$proxy" -d -c "$dir/$name.conf" >"$dir/$name.out" 2>&1 &
        pids+=($!)
        for _ in $(seq 100); do
            if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then return 0; fi
            kill -0 "${pids[-1]}" 2>/dev/null || break
            sleep 0.05
        done
        kill "${pids[-1]}" 2>/dev/null || true
    done
    echo "web_proxy.sh: proxy $name did not start:" >&2
    cat "$dir/$name.out" "$dir/$name.log" >&2
    return 1
}

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
start open
export VELMORA_TEST_PROXY="http://127.0.0.1:$PORT"
start auth "BasicAuth velmora $password"
export VELMORA_TEST_AUTH_PROXY="http://127.0.0.1:$PORT"
export VELMORA_TEST_AUTH_PROXY_USER=velmora
export VELMORA_TEST_AUTH_PROXY_PASSWORD=$password
VELMORA_TEST_PROXY_LOG=$(test_path open.log)
VELMORA_TEST_AUTH_PROXY_LOG=$(test_path auth.log)
export VELMORA_TEST_PROXY_LOG VELMORA_TEST_AUTH_PROXY_LOG
status=0
"$@" || status=$?
exit "$status"
