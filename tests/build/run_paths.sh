#!/usr/bin/env bash
# Every program and library under the given folders has a run path whose
# entries are absolute or $ORIGIN-relative: none is empty (the loader would
# look in the working directory) nor relative to it.
# Usage: run_paths.sh <folder>...
set -euo pipefail
bad=0
checked=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" | grep -q 'ELF' || continue
  checked=$((checked + 1))
  paths=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
  while IFS= read -r p; do
    [ -n "$p" ] || continue
    n=$(awk -F: '{print NF}' <<< "$p")
    for ((i = 1; i <= n; i++)); do
      e=$(cut -d: -f"$i" <<< "$p")
      case "$e" in
        /*|'$ORIGIN'|'$ORIGIN/'*) ;;
        *) echo "run path of $f: entry $i of [$p] is [${e}]" >&2; bad=1 ;;
      esac
    done
  done <<< "$paths"
done < <(find "$@" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
[ "$checked" -gt 0 ] || { echo "no program or library under $*" >&2; exit 1; }
exit $bad
