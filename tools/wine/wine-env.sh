# shellcheck shell=bash
# The Windows environment: the Wine that runs a Windows preset's programs
# (sourced, not run).

# Wine runs 32-bit Windows programs only where the kernel runs 32-bit x86
# code, and some machines' kernels do not ("Exec format error"). There the
# Windows code is tested as a 64-bit build (preset win64) under 64-bit Wine,
# and the 32-bit product is still built, checked and packed.
WINE64=/usr/lib/wine/wine64
can_run_32bit() {
    # An emulator registered for i386 programs (qemu-user) starts them, but far
    # too slowly for Wine: only a kernel that runs them itself counts.
    grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-i386 && return 1
    /usr/lib/wine/wine --version >/dev/null 2>&1
}
# wine_for PRESET: the Wine that runs the preset's programs.
wine_for() { if [ "$1" = win64 ]; then echo "$WINE64"; else echo wine; fi; }
# The Windows preset whose programs this machine can run.
runnable_windows_preset() { if can_run_32bit; then echo win32; else echo win64; fi; }
# win_path PATH: the Unix path as Wine's drive Z: sees it.
win_path() { printf 'Z:%s' "${1//\//\\}"; }

wine_up() {
    # A persistent server with its output sent away, so that ctest does not
    # wait on pipes inherited by wineserver.
    (wineserver -p >/dev/null 2>&1 &)
    "$(wine_for "$(runnable_windows_preset)")" cmd /c exit >/dev/null 2>&1 </dev/null || true
}
wine_down() { wineserver -k >/dev/null 2>&1 || true; }
