#!/usr/bin/env bash
# Builds the project (warnings are errors) and runs every test twice: under
# AddressSanitizer and UndefinedBehaviorSanitizer, then on the Release build
# that ships (optimised, the flags an install uses).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
SAN_BUILD=${NUV_TEST_BUILD_DIR:-build-test}
REL_BUILD=${NUV_RELEASE_BUILD_DIR:-build-release}
JOBS=$(nproc)

echo "== sanitizer build ($SAN_BUILD)"
cmake -S . -B "$SAN_BUILD" -DCMAKE_BUILD_TYPE=Debug -DNUV_SANITIZE=ON -DNUV_BUILD_BENCH=ON -DNUV_WERROR=ON >/dev/null
cmake --build "$SAN_BUILD" -j "$JOBS"
(
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  cd "$SAN_BUILD"
  ctest --output-on-failure -j "$JOBS" --timeout 600
)

echo "== Release build ($REL_BUILD)"
cmake -S . -B "$REL_BUILD" -DCMAKE_BUILD_TYPE=Release -DNUV_BUILD_BENCH=ON -DNUV_WERROR=ON >/dev/null
cmake --build "$REL_BUILD" -j "$JOBS"
cd "$REL_BUILD"
ctest --output-on-failure -j "$JOBS" --timeout 600
