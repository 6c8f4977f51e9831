#!/usr/bin/env bash
# Installs the build into a temporary prefix, then checks the installed tree:
# every installed program and library finds its libraries with no
# LD_LIBRARY_PATH; the admin command, run with a clean environment, makes a
# state root and fills its base home from the install; an agent linked into the
# base home answers the readiness request, and so does README's block of the
# installed library run as written; an outside CMake project
# configures, builds and runs against the package.
# Usage: check.sh <build-dir> <source-dir> <library dir of the install, relative>
set -euo pipefail
build=$1; src=$2; libdir=$3
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "ExternalConsumer: $*" >&2; exit 1; }

# The installed tree holds the programs and plug-ins the suite needs.
basehome="$prefix/$libdir/nuvdbsnap/basehome"
for f in bin/jzsuite bin/pgsnapagent bin/pgcluster bin/snapdemo \
         "$libdir/libJZSnapHandler.so" "$libdir/libJzReplicationEngine.so" "$libdir/nuvdbsnap/jzfreezeguard" \
         "${basehome#"$prefix/"}/libJzBlkLvl.so" "${basehome#"$prefix/"}/NuvSnapUtil" \
         "${basehome#"$prefix/"}/archiveIndex" "${basehome#"$prefix/"}/indexRestore"; do
  [ -f "$prefix/$f" ] || fail "the install lacks $f"
done
# Every installed ELF file resolves its libraries by its own run path.
while IFS= read -r -d '' f; do
  head -c 4 "$f" | grep -q 'ELF' || continue
  missing=$(env -i /usr/bin/ldd "$f" 2>&1 | grep 'not found' || true)
  [ -z "$missing" ] || fail "${f#"$prefix/"} misses libraries with a clean environment: $missing"
done < <(find "$prefix" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
bash "$src/tests/build/run_paths.sh" "$prefix" || fail "an installed run path has an empty or relative entry"

# The admin command with a clean environment: init, a declaration, a listing,
# and the block-level library (with the helper programs) in the base home.
root="$work/root"
[ "$(env -i "$prefix/bin/jzsuite" init --root "$root")" = "$root" ] || fail "jzsuite init did not report $root"
env -i JZ_SUITE_ROOT="$root" "$prefix/bin/jzsuite" declare client id=1 name=outside >/dev/null
env -i JZ_SUITE_ROOT="$root" "$prefix/bin/jzsuite" list client | grep -q outside || fail "jzsuite list lacks the client"
for f in libJzBlkLvl.so NuvSnapUtil archiveIndex indexRestore; do
  [ -e "$root/basehome/$f" ] || fail "the base home lacks $f"
  [ "$(realpath "$root/basehome/$f")" = "$(realpath "$basehome/$f")" ] || fail "basehome/$f is not the installed one"
done

# The readiness request as README gives it, from the install: the agent placed
# in the base home as a link to the installed program (its run path finds the
# libraries from where the program's file lies), the instance declared, the install group set, and no
# JZREG in the environment: the suite passes its registry to the agent.
ln -s "$prefix/bin/pgsnapagent" "$root/basehome/pgsnapagent"
env -i JZ_SUITE_ROOT="$root" "$prefix/bin/jzsuite" declare instance client_id=1 name=outside >/dev/null
env -i JZ_SUITE_ROOT="$root" "$prefix/bin/jzsuite" set Base sDrevoxGroup "$(id -gn)"
ready=$(env -i JZ_SUITE_ROOT="$root" "$prefix/bin/jzsuite" readiness pgsnapagent --instance outside --user "$(id -un)") ||
  fail "readiness from the install: $ready"
grep -qF "folder $root/registry: read and write" <<<"$ready" || fail "readiness did not check the suite's registry: $ready"

# README's block "Using the installed library" run as written, its names filled in: this
# build installed into the prefix, a state root of its own here, the instance "readme" and
# this user as the database user. Every step an operator needs is a command of the block:
# it runs to its readiness check, which answers "ready". Its last command, the main job
# from the install, needs PostgreSQL and minutes: it is left out here.
block=$(awk '/^## Using the installed library/ { on = 1; next }
             on && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside' "$src/README.md")
grep -q 'jzsuite readiness' <<<"$block" || fail "README's block of the installed library has no readiness check"
block=$(sed -e "s|/opt/nuvdbsnap|$prefix|g" -e "s|/var/lib/nuvsuite|$work/readme-root|g" \
            -e "s|cmake --install build |cmake --install $build |" -e 's/\bNAME\b/readme/g' \
            -e "s/\bDBUSER\b/$(id -un)/g" -e '/main-job\.sh/d' <<<"$block")
readme=$(env -i PATH="$PATH" HOME="${HOME:-/}" bash -e -c "$block" 2>&1) ||
  fail "README's block stopped: $(tail -n 12 <<<"$readme")"
grep -qx 'readiness: ready' <<<"$readme" || fail "README's block did not end ready: $(tail -n 12 <<<"$readme")"

extra=()
if grep -q 'NUV_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  extra=(-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined)
fi
cmake -S "$src/tests/external" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" "${extra[@]}" >/dev/null
cmake --build "$work/build" >/dev/null
export JZ_SUITE_ROOT="$work/consumer-root"
"$prefix/bin/jzsuite" init >/dev/null  # a state root is made by init only
LD_LIBRARY_PATH="$prefix/$libdir:${LD_LIBRARY_PATH:-}" "$work/build/consumer"
