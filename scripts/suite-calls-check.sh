#!/bin/sh
# Checks that every symbol libnuvdbsnap.so takes from libnuvdbsnap-platform.so
# (scripts/suite-calls.sh) is either a call the design names
# (scripts/suite-calls.allowed) or named in the departures section of
# docs/architecture.md. Prints each symbol that is neither and fails.
# Usage: scripts/suite-calls-check.sh [build dir]   (default: build)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-build}
allowed=$here/suite-calls.allowed
doc=$root/docs/architecture.md

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

sh "$here/suite-calls.sh" "$build" >"$tmp/calls"
if [ ! -s "$tmp/calls" ]; then
    echo "suite-calls-check.sh: no symbol listed: the listing failed" >&2
    exit 1
fi

# A demangled symbol as a qualified name: no argument list, template
# arguments, ABI tag or return type; "typeinfo for X" and "vtable for X" as X.
normalise() {
    sed -e 's/\[abi:cxx11\]//g' -e 's/^typeinfo for //' -e 's/^vtable for //' \
        -e ':t' -e 's/<[^<>]*>//g' -e 'tt' -e 's/(.*$//' -e 's/^.* //'
}

# The names the design gives: the first field of each line of the list.
sed -e 's/#.*//' "$allowed" | awk 'NF { print $1 }' >"$tmp/named"

# The names in backticks in the departures section, argument lists cut.
awk '/^## /{ on = ($0 ~ /^## Departures/) } on' "$doc" |
    grep -o '`[^`]*`' | tr -d '`' | sed -e 's/(.*$//' -e 's/^.* //' >"$tmp/rows"

normalise <"$tmp/calls" | LC_ALL=C sort -u >"$tmp/names"

# A name is covered when the list holds it, or a row names it whole or by its
# last components (a row may write `getAppId` after `EvRstTask::getBackupSetId`);
# a constructor or destructor also when its class is covered.
awk -v named="$tmp/named" -v rows="$tmp/rows" '
    BEGIN {
        while ((getline l < named) > 0) list[l] = 1
        while ((getline l < rows) > 0) if (l != "") row[l] = 1
    }
    function covered(n,    k, i, parts, tail) {
        if (n in list || n in row) return 1
        k = split(n, parts, "::")
        for (i = 2; i <= k; i++) {
            tail = parts[i]
            for (j = i + 1; j <= k; j++) tail = tail "::" parts[j]
            if (tail in row) return 1
        }
        return 0
    }
    {
        n = $0
        if (covered(n)) next
        k = split(n, parts, "::")
        if (k >= 2 && (parts[k] == parts[k - 1] || parts[k] == "~" parts[k - 1])) {
            cls = parts[1]
            for (i = 2; i < k; i++) cls = cls "::" parts[i]
            if (covered(cls)) next
        }
        print n
        bad = 1
    }
    END { exit bad }
' "$tmp/names" >"$tmp/uncovered" || {
    echo "Symbols the library takes from the suite that no design names and no departures row lists:" >&2
    sed -e 's/^/  /' "$tmp/uncovered" >&2
    exit 1
}
echo "suite-calls-check.sh: $(wc -l <"$tmp/names") names, each named by the design or a departures row"
