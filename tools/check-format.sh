#!/usr/bin/env bash
# Checks that every C++ file of the tree is laid out as .clang-format says.
#
#   tools/check-format.sh          names each file clang-format would change; fails if any
#   tools/check-format.sh --fix    formats them in place
#
# The files are the tracked and the new (not ignored) *.cpp and *.h files;
# templates such as version.h.in are left alone, and so are files deleted
# but not yet committed.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' |
    sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "${1:-}" = --fix ]; then
    "$CLANG_FORMAT" -i "${files[@]}"
    exit 0
fi
# One run for all; each complaint starts with its file's name. A file that
# clang-format cannot read fails the check with clang-format's own message.
report=$("$CLANG_FORMAT" --dry-run "${files[@]}" 2>&1) || { echo "$report"; exit 2; }
mapfile -t drifted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' \
    <<<"$report" | sort -u)
if [ ${#drifted[@]} -gt 0 ]; then
    echo "not formatted as .clang-format says ($("$CLANG_FORMAT" --version | head -1)):"
    printf '  %s\n' "${drifted[@]}"
    echo "fix with: tools/check-format.sh --fix"
    exit 1
fi
echo "${#files[@]} files formatted as .clang-format says"
