#!/bin/sh
# Lists the symbols libnuvdbsnap.so takes from libnuvdbsnap-platform.so: every
# call the library makes into the local suite, one per line, demangled.
# Usage: scripts/suite-calls.sh [build dir]   (default: build)
set -eu

build=${1:-build}
lib=$build/out/lib/libnuvdbsnap.so
suite=$build/out/lib/libnuvdbsnap-platform.so
for f in "$lib" "$suite"; do
    if [ ! -f "$f" ]; then
        echo "suite-calls.sh: no $f (build the project first, or give the build dir)" >&2
        exit 1
    fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

# Undefined: "U name"; defined: "address type name". Keep the names only.
nm -DC --undefined-only "$lib" | sed -e 's/^[[:space:]]*U[[:space:]]*//' | LC_ALL=C sort -u >"$tmp/taken"
nm -DC --defined-only "$suite" | sed -e 's/^[0-9a-fA-F]*[[:space:]][[:alpha:]][[:space:]]//' | LC_ALL=C sort -u >"$tmp/given"
LC_ALL=C comm -12 "$tmp/taken" "$tmp/given"
