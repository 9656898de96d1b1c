#!/usr/bin/env bash
# The Windows environment: how this machine runs the Windows presets'
# programs under Wine. Everything Wine-related that ./run, the presets' test
# launcher and the release check need goes through here.
#
#   wine-env.sh install                  the Debian packages of the Windows stages,
#                                        and the emulator where it is needed
#   wine-env.sh preset                   the Windows preset whose programs run here:
#                                        win32, or win64 where 32-bit programs cannot run
#   wine-env.sh describe                 one line saying how they run
#   wine-env.sh run PRESET CMD [ARG...]  CMD in PRESET's environment, with one
#                                        persistent Wine server for its whole run
#   wine-env.sh wine PRESET EXE [ARG...] one Windows program of PRESET (the presets'
#                                        CMAKE_CROSSCOMPILING_EMULATOR)
#   wine-env.sh path UNIX-PATH           the path as Wine's drive Z: sees it
#   wine-env.sh down                     ends the Wine servers of this tree's prefixes
#                                        and every program still running in them
#
# 32-bit Windows programs need a kernel that runs 32-bit x86 code. Where it
# does not ("Exec format error"), qemu-user's qemu-i386 (10 or later; 7.2 is
# too slow for Wine and crashes) runs them, registered for i386 programs only
# inside a private user and mount namespace with its own binfmt_misc (Linux
# 6.7 and later), so nothing is registered for the rest of the machine. Where
# neither works, the Windows code is tested as a 64-bit build (preset win64)
# under 64-bit Wine.
#
# Each preset has its own Wine prefix, build/wine/PRESET (32-bit for win32),
# made on first use.
#
# VELMORA_WINE_MODE (native, qemu or none) says how 32-bit programs run
# instead of finding it out; none tests the win64 fallback on any machine.
set -euo pipefail
SELF=$(realpath "${BASH_SOURCE[0]}")
ROOT=$(realpath "$(dirname "$SELF")/../..")
. "$ROOT/tools/common.sh"

WINE32=/usr/lib/wine/wine
WINE64=/usr/lib/wine/wine64
QEMU_MIN_MAJOR=10
# Wine's TLS (schannel) runs on the 32-bit GnuTLS, which wine32 only recommends.
WIN_PACKAGES=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 libgnutls30:i386 zip unzip locales
    wine64 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 lld)

export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer when a prefix is made.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# --- how 32-bit programs run ---

# qemu_i386: the path of an installed qemu-i386 that is recent enough.
qemu_i386() {
    local q major
    q=$(command -v qemu-i386) || return 1
    major=$("$q" --version | sed -n '1s/^qemu-i386 version \([0-9]*\)\..*/\1/p')
    [ -n "$major" ] && [ "$major" -ge "$QEMU_MIN_MAJOR" ] && echo "$q"
}

# in_namespace QEMU CMD...: CMD in a private user and mount namespace with a
# binfmt_misc of its own, in which QEMU (when not empty) runs i386 programs.
in_namespace() {
    unshare --user --map-root-user --mount -- "$SELF" _namespace "$@"
}

# Inside the namespace: the empty binfmt_misc of this user namespace over the
# machine's, the emulator registered with the fix-binary flag (the kernel
# opens it now, so it runs whatever the namespace's file system shows later).
namespace_main() {
    local qemu=$1 fs=/proc/sys/fs/binfmt_misc
    shift
    mount -t binfmt_misc binfmt_misc "$fs"
    if [ -n "$qemu" ]; then
        printf ':velmora-i386:M::%s:%s:%s:F' \
            '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00' \
            '\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' \
            "$qemu" >"$fs/register"
    fi
    export VELMORA_WINE_NAMESPACE=1
    exec "$@"
}

namespace_works() { in_namespace "" true >/dev/null 2>&1; }

# i386_mode: native (the kernel runs i386 code), qemu (the emulator does, in
# the namespace) or none; `run` passes it on to the programs it starts.
i386_mode() {
    if [ -n "${VELMORA_WINE_MODE:-}" ]; then
        echo "$VELMORA_WINE_MODE"
        return
    fi
    if namespace_works; then
        # An emulator registered for the whole machine does not count here.
        if in_namespace "" "$WINE32" --version >/dev/null 2>&1; then
            echo native
            return
        fi
        local qemu
        if qemu=$(qemu_i386) && in_namespace "$qemu" "$WINE32" --version >/dev/null 2>&1; then
            echo qemu
            return
        fi
    elif ! grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-i386 && "$WINE32" --version >/dev/null 2>&1; then
        echo native
        return
    fi
    echo none
}

cmd_preset() { if [ "$(i386_mode)" = none ]; then echo win64; else echo win32; fi; }

cmd_describe() {
    case "$(i386_mode)" in
        native) echo "32-bit Windows programs run under Wine natively" ;;
        qemu) echo "32-bit Windows programs run under Wine through $("$(qemu_i386)" --version | head -1)" \
            "in a private namespace" ;;
        *) echo "this machine cannot run 32-bit programs: the Windows code is tested as win64 under 64-bit Wine" ;;
    esac
}

# --- packages ---

# apt_candidate_major PACKAGE: the major version apt would install.
apt_candidate_major() {
    apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: \([0-9]*:\)\{0,1\}\([0-9]*\).*/\2/p'
}

# debian_mirror CODENAME: the Debian mirror the machine's sources use for CODENAME.
debian_mirror() {
    local codename=$1 mirror=""
    mirror=$(awk -v suite="$codename" '
        /^$/ { uris = ""; suites = "" }
        /^URIs:/ { uris = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) suites = 1 }
        uris != "" && suites { print uris; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
    [ -n "$mirror" ] || mirror=$(awk -v suite="$codename" '$1 == "deb" && $3 == suite { print $2; exit }' \
        /etc/apt/sources.list 2>/dev/null || true)
    echo "${mirror:-http://deb.debian.org/debian}"
}

# install_qemu: qemu-user from the release's backports suite when the release
# itself has no recent enough one. Only qemu-user is taken from there: the
# pin gives it the priority of the release, and backports' default (100)
# keeps every other package at the release's version. (Its recommendation
# qemu-user-binfmt, which would register the emulator for the whole machine,
# is not installed.)
install_qemu() {
    local sudo="" codename mirror source=/etc/apt/sources.list.d/velmora-backports.sources
    local pin=/etc/apt/preferences.d/velmora-qemu-user
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    if [ "$(apt_candidate_major qemu-user)" -lt "$QEMU_MIN_MAJOR" ] 2>/dev/null ||
        [ -z "$(apt_candidate_major qemu-user)" ]; then
        codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
        [ -n "$codename" ] || { echo "no release codename in /etc/os-release"; return 1; }
        mirror=$(debian_mirror "$codename")
        printf 'Types: deb\nURIs: %s\nSuites: %s-backports\nComponents: main\nSigned-By: %s\n' \
            "$mirror" "$codename" /usr/share/keyrings/debian-archive-keyring.gpg |
            $sudo tee "$source" >/dev/null
        printf '%s\n' "# qemu-user (qemu-i386 $QEMU_MIN_MAJOR or later for Velmora's Windows tests) from backports;" \
            "# every other package stays at the release's version." \
            "Package: qemu-user" "Pin: release n=$codename-backports" "Pin-Priority: 500" "" \
            "Package: *" "Pin: release n=$codename-backports" "Pin-Priority: 100" |
            $sudo tee "$pin" >/dev/null
        quietly "apt-get update (with $codename-backports)" $sudo apt-get update
    fi
    local candidate
    candidate=$(apt_candidate_major qemu-user)
    [ -n "$candidate" ] && [ "$candidate" -ge "$QEMU_MIN_MAJOR" ] ||
        { echo "no qemu-user $QEMU_MIN_MAJOR or later to install (candidate: ${candidate:-none})"; return 1; }
    quietly "installing qemu-user" $sudo env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 qemu-user
}

cmd_install() {
    need_packages "${WIN_PACKAGES[@]}"
    # The emulator only where the kernel does not run i386 code itself and a
    # namespace can hold its registration.
    if ! qemu_i386 >/dev/null && namespace_works && [ "$(i386_mode)" = none ]; then
        install_qemu || echo "no emulator: the Windows code will be tested as win64"
    fi
}

# --- running programs ---

# wine_up PRESET PERSISTENCE: Wine's settings for PRESET's programs, and a
# running server (wineserver PERSISTENCE) with Wine's own processes started,
# all with their output sent away: a server or service that inherits the
# pipes of the first test program keeps ctest waiting for them. The prefix
# is made when it is missing. Under a lock, as parallel test programs may
# come first at the same time.
wine_up() {
    local preset=$1 persistence=$2 wine
    wine=$(wine_program "$preset")
    export WINEPREFIX="$ROOT/build/wine/$preset"
    if [ "$preset" = win32 ]; then export WINEARCH=win32; else export WINEARCH=win64; fi
    mkdir -p "$WINEPREFIX"
    # The server and Wine's processes outlive the lock: they must not hold it.
    (
        flock 9
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            wineserver "$persistence" 9>&- || true
            "$wine" wineboot --init 9>&- || true
        elif wineserver "$persistence" 9>&-; then
            "$wine" cmd /c exit 9>&- || true
        fi
    ) 9>"$WINEPREFIX.lock" </dev/null >/dev/null 2>&1
}

wine_program() { if [ "$1" = win64 ]; then echo "$WINE64"; else echo "$WINE32"; fi; }

# enter PRESET ARGS...: reruns this script with ARGS inside the namespace when
# PRESET's programs need the emulator; returns when they need nothing.
enter() {
    local preset=$1 mode
    shift
    [ "$preset" = win32 ] && [ -z "${VELMORA_WINE_NAMESPACE:-}" ] || return 0
    mode=$(i386_mode)
    case "$mode" in
        native) return 0 ;;
        qemu) exec unshare --user --map-root-user --mount -- "$SELF" _namespace "$(qemu_i386)" "$SELF" "$@" ;;
        *) echo "wine-env.sh: this machine cannot run 32-bit programs (try the win64 preset)" >&2; exit 1 ;;
    esac
}

cmd_run() {
    local preset=$1 status=0
    shift
    VELMORA_WINE_MODE=$(i386_mode)
    export VELMORA_WINE_MODE
    enter "$preset" run "$preset" "$@"
    # The server, and every program still running in the prefix, end with CMD.
    wine_up "$preset" -p
    trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
    export VELMORA_WINE_SERVER=$WINEPREFIX
    "$@" || status=$?
    exit "$status"
}

cmd_wine() {
    local preset=$1
    shift
    enter "$preset" wine "$preset" "$@"
    # Outside `run`, a server that outlives this program by a few seconds, so
    # programs started one after another share it.
    [ "${VELMORA_WINE_SERVER:-}" = "$ROOT/build/wine/$preset" ] || wine_up "$preset" -p5
    exec "$(wine_program "$preset")" "$@"
}

cmd_down() {
    local prefix
    for prefix in "$ROOT"/build/wine/*/; do
        [ -d "$prefix" ] || continue
        WINEPREFIX=${prefix%/} wineserver -k >/dev/null 2>&1 || true
    done
}

usage() {
    echo "usage: $0 install | preset | describe | run PRESET CMD... | wine PRESET EXE... | path UNIX-PATH | down" >&2
    exit 2
}
check_preset() { case "${1:-}" in win32 | win64) ;; *) usage ;; esac; }

case "${1:-}" in
    install) cmd_install ;;
    preset) cmd_preset ;;
    describe) cmd_describe ;;
    run) check_preset "${2:-}"; [ $# -ge 3 ] || usage; shift; cmd_run "$@" ;;
    wine) check_preset "${2:-}"; [ $# -ge 3 ] || usage; shift; cmd_wine "$@" ;;
    path) [ $# -eq 2 ] || usage; printf 'Z:%s\n' "${2//\//\\}" ;;
    down) cmd_down ;;
    _namespace) shift; namespace_main "$@" ;;
    *) usage ;;
esac
