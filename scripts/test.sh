#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UBSan, and runs every test (each in its own private sandbox, as root).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "$0 runs each test in a private sandbox (namespaces): run it as root (or with sudo)" >&2
  exit 1
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUORIX_TEST_BUILD:-$top/build-test}

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_SANITIZE=ON -DQUORIX_TESTS=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --timeout 300
