#!/usr/bin/env bash
# Installs the dependencies, builds the two configurations (a test build with automation, and
# one with AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in each.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
jobs="${VARNWICK_JOBS:-$(nproc)}"

configure_and_test() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

configure_and_test build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNWICK_AUTOMATION=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  configure_and_test build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVARNWICK_SANITIZE=ON -DVARNWICK_AUTOMATION=ON
