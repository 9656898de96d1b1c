#!/usr/bin/env bash
# The release archives and their check, as ./run uses them:
#
#   package/release-check.sh exports PRESET
#       the built library (build/PRESET) exports CreateInstance_Velmora
#       only; velmora.dll imports system DLLs only
#   package/release-check.sh archive PRESET OUTDIR
#       installs the preset's build into a fresh tree under build/package and
#       packs it as OUTDIR/velmora-VERSION-win32.zip (win64 likewise) or
#       OUTDIR/velmora-VERSION-linux-MACHINE.tar.gz (a relative OUTDIR is
#       taken from the current directory); the build's API reference
#       (target velmora_api_reference, built first) goes in as
#       share/doc/velmora/html
#   package/release-check.sh deb OUTDIR
#       packs the linux build as the Debian packages libvelmoraN and
#       libvelmora-dev (CPack's DEB generator) into OUTDIR
#   package/release-check.sh debian
#       makes the Debian packages, checks them with lintian (an error fails),
#       installs them with apt-get, builds tests/consumer against /usr with
#       find_package(velmora) and with pkg-config, runs both against the
#       local gateway and removes the packages again
#   package/release-check.sh abi [--update]
#       compares the binary interface of build/linux's libvelmora.so (its
#       exported symbols and the public types, read from its debug
#       information) with the released one, package/abi/libvelmora.abi, and fails
#       with abidiff's report on any change; --update writes the file anew
#   package/release-check.sh consumer PRESET [--build-only]
#       packs the preset's archive and uses it as a host outside this tree
#       does: unpacked, checked, found with find_package(velmora CONFIG) (and
#       with pkg-config on linux, where the README's minimal host is also
#       built with the README's pkg-config command line and run without
#       LD_LIBRARY_PATH), built, and run against the local gateway
#       (the archive's own on linux; the consumer under Wine for Windows, in
#       the environment tools/wine/wine-env.sh makes: ./run calls this
#       command through its `run`, so that one Wine server serves it all).
#       --build-only (Windows): nothing of the archive is run.
set -euo pipefail
CALLER_DIR=$(pwd)
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. tools/common.sh
WINE_ENV=tools/wine/wine-env.sh

# check_dll: velmora.dll exports exactly CreateInstance_Velmora and imports
# system DLLs only.
check_dll() {
    local dump exports imports
    dump=$(i686-w64-mingw32-objdump -p build/win32/bin/velmora.dll)
    exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s+\[' | awk '{print $NF}')
    imports=$(echo "$dump" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
    echo "exports: $exports"
    echo "imports: $(echo $imports)"
    [ "$exports" = "CreateInstance_Velmora" ] || { echo "unexpected exports"; return 1; }
    local allowed="kernel32.dll msvcrt.dll ws2_32.dll wininet.dll advapi32.dll ole32.dll oleaut32.dll
        user32.dll shell32.dll bcrypt.dll iphlpapi.dll netapi32.dll ntdll.dll version.dll rpcrt4.dll
        shlwapi.dll secur32.dll crypt32.dll"
    for d in $imports; do
        echo " $allowed " | tr -s ' \n' ' ' | grep -q " $d " || { echo "non-system import: $d"; return 1; }
    done
}

# check_so: libvelmora.so exports exactly CreateInstance_Velmora.
check_so() {
    local exports
    exports=$(nm -D --defined-only build/linux/bin/libvelmora.so | awk '{print $3}')
    echo "exports: $exports"
    [ "$exports" = "CreateInstance_Velmora" ]
}

# release_version PRESET: the version the preset's build carries.
release_version() {
    local version
    version=$(sed -n 's/^#define VELMORA_VERSION "\(.*\)"$/\1/p' "build/$1/include/velmora/version.h")
    [ -n "$version" ] || { echo "no version header in build/$1" >&2; return 1; }
    echo "$version"
}

# release_name PRESET VERSION: the archive's name, which is also its top folder.
release_name() {
    case "$1" in
        win32 | win64) echo "velmora-$2-$1" ;;
        *) echo "velmora-$2-linux-$(uname -m)" ;;
    esac
}

# archive_file PRESET OUTDIR NAME: where make_archive packs NAME.
archive_file() { if [ "$1" != linux ]; then echo "$2/$3.zip"; else echo "$2/$3.tar.gz"; fi; }

# absolute DIR: DIR as the caller meant it (relative to the directory the
# script was called from).
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$CALLER_DIR/$1" ;; esac; }

# make_archive PRESET OUTDIR: installs the preset's build into
# build/package/NAME and packs it into OUTDIR (absolute).
make_archive() {
    local preset=$1 outdir=$2 version name tree archive
    version=$(release_version "$preset") || return 1
    name=$(release_name "$preset" "$version")
    tree="$ROOT/build/package/$name"
    archive=$(archive_file "$preset" "$outdir" "$name")
    rm -rf "$tree"
    mkdir -p "$outdir"
    quietly "API reference of build/$preset" cmake --build "build/$preset" --target velmora_api_reference ||
        return 1
    quietly "install $preset into build/package/$name" cmake --install "build/$preset" --prefix "$tree" ||
        return 1
    # The host developers' README at the top of the tree, the API reference
    # where Debian's packages keep theirs.
    mv "$tree/share/doc/velmora/README.md" "$tree/README.md"
    rm -f "$archive"
    if [ "$preset" != linux ]; then
        (cd "$ROOT/build/package" && zip -qr "$archive" "$name")
    else
        tar -C "$ROOT/build/package" -czf "$archive" "$name"
    fi
    echo "$archive ($(du -h "$archive" | cut -f1))"
}

# check_release_tree PRESET TREE VERSION RUN: every file a host developer is
# promised, stripped binaries with their debug files, the version everywhere
# (a Windows tree's programs are run only when RUN is 1).
check_release_tree() {
    local preset=$1 tree=$2 version=$3 run=$4 objdump=objdump files binaries f out status=0
    files=(README.md include/velmora/velmora.h include/velmora/proxy_list_reply.h
        include/velmora/version.h share/velmora/velmora_protocol.cpp lib/cmake/velmora/velmoraConfig.cmake
        lib/cmake/velmora/velmoraConfigVersion.cmake lib/pkgconfig/velmora.pc
        lib/pkgconfig/velmora-protocol.pc share/doc/velmora/html/index.html
        share/doc/velmora/html/classIVelmora.html)
    if [ "$preset" != linux ]; then
        objdump=i686-w64-mingw32-objdump
        [ "$preset" = win32 ] || objdump=x86_64-w64-mingw32-objdump
        binaries=(bin/velmora.dll bin/velmora-host.exe bin/velmora-decode.exe)
        files+=(lib/libvelmora.dll.a lib/velmora.def)
    else
        binaries=("lib/libvelmora.so.$version" bin/velmora-host bin/velmora-gateway bin/velmora-decode)
        files+=(lib/libvelmora.so "lib/libvelmora.so.${version%%.*}")
    fi
    for f in "${files[@]}" "${binaries[@]}"; do
        [ -e "$tree/$f" ] || { echo "missing: $f"; status=1; }
    done
    local debug
    for f in "${binaries[@]}"; do
        out=$("$objdump" -h "$tree/$f" 2>/dev/null || true)
        # Read whole, not piped into grep -q: grep leaving early fails the
        # pipe (SIGPIPE under pipefail) when objdump writes more than one block.
        debug=$("$objdump" -h "$tree/$f.debug" 2>/dev/null || true)
        if ! grep -q gnu_debuglink <<<"$out" || grep -q '\.debug_info' <<<"$out" ||
            ! grep -q '\.debug_info' <<<"$debug"; then
            echo "not stripped with its debug file beside it: $f"
            status=1
        fi
    done
    if [ "$preset" != linux ]; then
        grep -qx '    CreateInstance_Velmora.*' "$tree/lib/velmora.def" ||
            { echo "velmora.def does not list the export"; status=1; }
        if [ "$run" -eq 1 ]; then
            out=$("$WINE_ENV" wine "$preset" "$tree/bin/velmora-host.exe" --version </dev/null | tr -d '\r')
            [ "$("$WINE_ENV" wine "$preset" "$tree/bin/velmora-decode.exe" --version </dev/null | tr -d '\r')" = \
                "velmora-decode $version" ] || { echo "velmora-decode.exe --version is not $version"; status=1; }
        else
            out="velmora-host $version"  # not run here
        fi
    else
        readelf -d "$tree/lib/libvelmora.so.$version" | grep -q "SONAME.*\[libvelmora\.so\.${version%%.*}\]" ||
            { echo "libvelmora.so.$version does not carry the SONAME libvelmora.so.${version%%.*}"; status=1; }
        out=$("$tree/bin/velmora-host" --version)
        [ "$("$tree/bin/velmora-gateway" --version)" = "velmora-gateway $version" ] ||
            { echo "velmora-gateway --version is not $version"; status=1; }
        [ "$("$tree/bin/velmora-decode" --version)" = "velmora-decode $version" ] ||
            { echo "velmora-decode --version is not $version"; status=1; }
    fi
    [ "$out" = "velmora-host $version" ] || { echo "velmora-host --version: $out"; status=1; }
    [ "$status" -ne 0 ] || echo "release tree complete: ${#files[@]} files, ${#binaries[@]} stripped binaries with debug files"
    return "$status"
}

# consumer_build DIR CMAKE-ARGS...: tests/consumer configured and built in DIR.
consumer_build() {
    local dir=$1
    shift
    cmake -S tests/consumer -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" && cmake --build "$dir"
}

# consumer_check PRESET RUN: see the top of this file.
consumer_check() {
    local preset=$1 run=$2 version name work tree status=0
    version=$(release_version "$preset") || return 1
    name=$(release_name "$preset" "$version")
    make_archive "$preset" "$ROOT/build/package/dist" || return 1
    work=$(mktemp -d)
    case "$preset" in
        win32 | win64) unzip -q "$(archive_file "$preset" "$ROOT/build/package/dist" "$name")" -d "$work" ;;
        *) tar -C "$work" -xzf "$(archive_file "$preset" "$ROOT/build/package/dist" "$name")" ;;
    esac
    tree="$work/$name"
    local toolchain=mingw32
    [ "$preset" = win64 ] && toolchain=mingw64
    check_release_tree "$preset" "$tree" "$version" "$run" || status=1
    if [ "$preset" != linux ]; then
        quietly "build tests/consumer with find_package (MinGW)" consumer_build "$work/cmake" \
            -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$toolchain.cmake" -Dvelmora_DIR="$tree/lib/cmake/velmora" \
            -DVELMORA_EXPECTED_VERSION="$version" || status=1
        if [ "$run" -eq 0 ]; then
            :
        elif [ "$status" -eq 0 ] && start_gateway "$work/gateway.out"; then
            VELMORA_GATEWAY_URL=$GATEWAY_URL "$WINE_ENV" wine "$preset" "$work/cmake/consumer.exe" \
                "$("$WINE_ENV" path "$work")" consumer-stream </dev/null | tr -d '\r' || status=1
            stop_gateway
        else
            status=1
        fi
    else
        quietly "build tests/consumer with find_package" consumer_build "$work/cmake" \
            -DCMAKE_PREFIX_PATH="$tree" -DVELMORA_EXPECTED_VERSION="$version" || status=1
        PKG_CONFIG_PATH="$tree/lib/pkgconfig" quietly "build tests/consumer with pkg-config" \
            consumer_build "$work/pkg-config" -DVELMORA_FROM_PKG_CONFIG=ON \
            -DVELMORA_EXPECTED_VERSION="$version" || status=1
        # A host of another C++ library: the text-typed slot, the decoder built with libc++.
        quietly "build tests/consumer with clang and libc++" consumer_build "$work/libc++" \
            -DCMAKE_PREFIX_PATH="$tree" -DVELMORA_EXPECTED_VERSION="$version" \
            -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
            -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DCONSUMER_NO_STD_STRING=ON || status=1
        local libs
        libs=$(ldd "$work/libc++/consumer" 2>/dev/null || true)
        grep -q 'libc++\.so' <<<"$libs" || { echo "the libc++ consumer does not use libc++"; status=1; }
        # The README's minimal host, built by the README's pkg-config command
        # line: its run path must find the archive's library.
        mkdir "$work/readme"
        cp build/linux/readme/minimal_host.cpp "$work/readme/"
        (cd "$work/readme" && PKG_CONFIG_PATH="$tree/lib/pkgconfig" quietly \
            "build the README's minimal host with its pkg-config command line" \
            bash "$ROOT/build/linux/readme/build_with_pkg_config.sh") || status=1
        libs=$(env -u LD_LIBRARY_PATH ldd "$work/readme/minimal_host" 2>/dev/null || true)
        grep -q "libvelmora\.so\.${version%%.*} => $tree/lib/" <<<"$libs" ||
            { echo "the README's pkg-config build does not find the archive's library by itself"; status=1; }
        if [ "$status" -eq 0 ] && start_gateway "$work/gateway.out" "$tree/bin/velmora-gateway"; then
            for b in cmake pkg-config libc++; do
                echo "--- consumer built with $b"
                VELMORA_GATEWAY_URL=$GATEWAY_URL "$work/$b/consumer" "$work" consumer-stream || status=1
            done
            echo "--- the README's minimal host, built with pkg-config, no LD_LIBRARY_PATH"
            (cd "$work/readme" && VELMORA_GATEWAY_URL=$GATEWAY_URL env -u LD_LIBRARY_PATH ./minimal_host) ||
                status=1
            stop_gateway
        else
            status=1
        fi
    fi
    rm -rf "$work"
    return "$status"
}

# make_debs OUTDIR: the Debian packages of build/linux in OUTDIR (absolute).
make_debs() {
    local outdir=$1 work
    work="$ROOT/build/package/deb"
    rm -rf "$work"
    mkdir -p "$outdir"
    quietly "pack the Debian packages (CPack DEB)" \
        cpack --config build/linux/CPackConfig.cmake -G DEB -B "$work" || return 1
    local debs=("$work"/*.deb)
    [ -e "${debs[0]}" ] || { echo "CPack made no .deb"; return 1; }
    cp "${debs[@]}" "$outdir"/
    for f in "${debs[@]}"; do echo "$outdir/$(basename "$f") ($(du -h "$f" | cut -f1))"; done
}

# as_root COMMAND...: COMMAND as root (through sudo when not root already).
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# debian_check: see the top of this file.
debian_check() {
    local version major work status=0 runtime dev loaded
    version=$(release_version linux) || return 1
    major=${version%%.*}
    work=$(mktemp -d)
    make_debs "$work/debs" || { rm -rf "$work"; return 1; }
    runtime="$work/debs/libvelmora${major}_${version}_$(dpkg --print-architecture).deb"
    dev="$work/debs/libvelmora-dev_${version}_$(dpkg --print-architecture).deb"
    for f in "$runtime" "$dev"; do [ -f "$f" ] || { echo "missing: $f"; status=1; }; done
    [ "$status" -eq 0 ] || { rm -rf "$work"; return 1; }
    dpkg-deb --info "$runtime" | sed -n 's/^ \(Package\|Version\|Depends\):/  \1:/p'
    dpkg-deb --info "$dev" | sed -n 's/^ \(Package\|Version\|Depends\):/  \1:/p'
    # lintian's tags of severity error fail the check; warnings are shown.
    echo "--- lintian"
    lintian --fail-on error --tag-display-limit 0 "$runtime" "$dev" || status=1
    [ "$status" -eq 0 ] || { rm -rf "$work"; return 1; }

    quietly "apt-get install the two packages" as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "$runtime" "$dev" ||
        { rm -rf "$work"; return 1; }
    local arch_dir
    arch_dir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    for f in "$arch_dir/libvelmora.so.$version" "$arch_dir/libvelmora.so.$major" "$arch_dir/libvelmora.so" \
        /usr/include/velmora/velmora.h /usr/share/velmora/velmora_protocol.cpp \
        "$arch_dir/cmake/velmora/velmoraConfig.cmake" "$arch_dir/pkgconfig/velmora.pc"; do
        [ -e "$f" ] || { echo "not installed: $f"; status=1; }
    done
    # A host of the system's packages: no prefix, no PKG_CONFIG_PATH.
    quietly "build tests/consumer against /usr with find_package" consumer_build "$work/cmake" \
        -DVELMORA_EXPECTED_VERSION="$version" || status=1
    quietly "build tests/consumer against /usr with pkg-config" consumer_build "$work/pkg-config" \
        -DVELMORA_FROM_PKG_CONFIG=ON -DVELMORA_EXPECTED_VERSION="$version" || status=1
    if [ "$status" -eq 0 ] && start_gateway "$work/gateway.out"; then
        for b in cmake pkg-config; do
            echo "--- consumer built with $b against /usr"
            # The packages' library, through the loader's own search (/lib is
            # /usr/lib on a merged-/usr system).
            loaded=$(ldd "$work/$b/consumer" | awk '/libvelmora\.so/ {print $3}') || loaded=""
            [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$arch_dir/libvelmora.so.$version" ] ||
                { echo "the consumer loads ${loaded:-no libvelmora}, not the package's"; status=1; }
            VELMORA_GATEWAY_URL=$GATEWAY_URL "$work/$b/consumer" "$work" consumer-stream || status=1
        done
        stop_gateway
    else
        status=1
    fi
    quietly "apt-get remove the two packages" as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get remove --purge -y -o DPkg::Lock::Timeout=600 libvelmora-dev "libvelmora${major}" || status=1
    for f in "$arch_dir/libvelmora.so.$major" /usr/include/velmora /usr/share/velmora; do
        [ ! -e "$f" ] || { echo "left behind after removal: $f"; status=1; }
    done
    rm -rf "$work"
    return "$status"
}

# The released binary interface of libvelmora.so, and how it is read: the
# exported symbols and every type the public headers define (reachable from
# the export or not: IVelmoraText and VpListRecord are not), from the debug
# information of build/linux's library. package/abi/abidw.suppr says what
# is read, package/abi/abidiff.suppr what is compared.
ABI_BASELINE=package/abi/libvelmora.abi

# abi_write FILE: the interface of build/linux's libvelmora.so as abidw
# writes it, source paths relative to the tree (the same on every machine).
abi_write() {
    abidw --no-corpus-path --no-comp-dir-path --load-all-types --suppressions package/abi/abidw.suppr \
        --out-file "$1.tmp" build/linux/bin/libvelmora.so || return 1
    sed "s#path='$ROOT/#path='#" "$1.tmp" >"$1"
    rm -f "$1.tmp"
}

abi_update() {
    abi_write "$ABI_BASELINE" || return 1
    echo "wrote $ABI_BASELINE"
}

# abi_check: both sides read the same way, by abidw (abidiff itself cannot
# apply abidw.suppr to a reading: its dropped types are gone from it), and
# compared twice: the exported functions with every type they reach
# (IVelmora and all its functions take), then the public types they do not
# reach (package/abi/abidiff.suppr).
abi_check() {
    local status=0 current
    current=$(mktemp)
    abi_write "$current" || { rm -f "$current"; return 1; }
    abidiff "$ABI_BASELINE" "$current" || status=$?
    [ "$status" -ne 0 ] ||
        abidiff --non-reachable-types --suppressions package/abi/abidiff.suppr "$ABI_BASELINE" "$current" ||
        status=$?
    rm -f "$current"
    if [ "$status" -ne 0 ]; then
        echo "the binary interface differs from $ABI_BASELINE (abidiff status $status)."
        echo "A deliberate change updates it in the same commit: package/release-check.sh abi --update"
        return 1
    fi
    echo "the binary interface is $ABI_BASELINE's"
}

usage() {
    echo "usage: $0 exports PRESET | archive PRESET OUTDIR | deb OUTDIR | debian | abi [--update]" \
        "| consumer PRESET [--build-only]" >&2
    exit 2
}
case "${1:-}" in
    exports)
        case "${2:-}" in
            win32) check_dll || exit ;;
            linux) check_so || exit ;;
            *) usage ;;
        esac
        ;;
    archive) [ $# -eq 3 ] || usage; make_archive "$2" "$(absolute "$3")" ;;
    deb) [ $# -eq 2 ] || usage; make_debs "$(absolute "$2")" ;;
    debian) [ $# -eq 1 ] || usage; debian_check || exit ;;
    abi)
        case "${2:-}" in
            "") abi_check || exit ;;
            --update) abi_update ;;
            *) usage ;;
        esac
        ;;
    consumer)
        [ $# -ge 2 ] || usage
        case "${3:-}" in
            "") consumer_check "$2" 1 || exit ;;
            --build-only) consumer_check "$2" 0 || exit ;;
            *) usage ;;
        esac
        ;;
    *) usage ;;
esac
