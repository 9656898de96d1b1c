#!/usr/bin/env bash
# A host built for the Visual C++ ABI, with no C++ library in its interface,
# asks for proxy lists through the text-typed slots, and the gateway records
# the same bytes as for the MinGW host that asks through the std::string
# slots with the same values:
#
#   run.sh GATEWAY TRIPLE MINGW_LIBDIR BIN_DIR SOURCE_DIR INCLUDE_DIR [EMULATOR...]
#
# GATEWAY is a Linux velmora-gateway; TRIPLE the clang target of the preset
# (i686-pc-windows-msvc, x86_64-pc-windows-msvc); MINGW_LIBDIR holds the
# toolchain's libkernel32.a; BIN_DIR the preset's velmora.dll,
# reference_host.exe and record_compare.exe. The programs run under the
# EMULATOR command (the preset's CMAKE_CROSSCOMPILING_EMULATOR; default wine).
# CLANG and LLD_LINK name the tools.
set -euo pipefail
gateway=$1 triple=$2 mingw_lib=$3 bin=$4 src=$5 include=$6
shift 6
wine=("$@")
[ ${#wine[@]} -gt 0 ] || wine=(wine)
clang=${CLANG:-clang++}
lld_link=${LLD_LINK:-lld-link}
for tool in "$clang" "$lld_link"; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is needed (packages clang, lld)" >&2; exit 1; }
done
[ -x "$gateway" ] || { echo "run.sh: no gateway at $gateway (build velmora-gateway of the linux preset)" >&2; exit 1; }

# shellcheck source=../../tools/common.sh
. "$(dirname "$0")/../../tools/common.sh"

work=$(mktemp -d)
GATEWAY_PID=""
cleanup() {
    [ -z "$GATEWAY_PID" ] || stop_gateway
    rm -rf "$work"
}
trap cleanup EXIT
win_path() { printf 'Z:%s' "${1//\//\\}"; }

echo "--- msvc_host.exe for $triple: clang++ and lld-link, no C++ library, no C runtime"
link_flags=()
[[ $triple == i686-* ]] && link_flags+=(/safeseh:no)  # MinGW's import objects carry no SEH table
"$clang" --target="$triple" -std=c++17 -O2 -Wall -Wextra -Werror -ffreestanding -fno-exceptions \
    -fno-rtti -nostdinc++ -DVELMORA_NO_STD_STRING -I"$include" -c "$src/msvc_host.cpp" \
    -o "$work/msvc_host.obj"
"$lld_link" /nologo "${link_flags[@]}" /entry:hostMain /subsystem:console /nodefaultlib \
    /out:"$work/msvc_host.exe" "$work/msvc_host.obj" "$mingw_lib/libkernel32.a"
cp "$bin/velmora.dll" "$work/"

# record NAME PROGRAM: PROGRAM runs in the work folder against a gateway that
# records into NAME.jsonl.
record() {
    local name=$1 program=$2
    start_gateway "$work/$name.gateway" "$gateway" --record "$work/$name.jsonl" || return 1
    echo "--- $name against $GATEWAY_URL"
    local status=0
    (cd "$work" && VELMORA_GATEWAY_URL=$GATEWAY_URL "${wine[@]}" "$program" </dev/null | tr -d '\r') ||
        status=$?
    stop_gateway
    GATEWAY_PID=""
    return "$status"
}

status=0
record msvc "$(win_path "$work/msvc_host.exe")" || status=1
record reference "$(win_path "$bin/reference_host.exe")" || status=1
echo "--- the gateway's records of the two"
"${wine[@]}" "$(win_path "$bin/record_compare.exe")" "$(win_path "$work/msvc.jsonl")" \
    "$(win_path "$work/reference.jsonl")" </dev/null | tr -d '\r' || status=1
exit "$status"
