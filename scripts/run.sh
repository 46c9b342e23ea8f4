#!/usr/bin/env bash
# Installs the dependencies, builds the program and starts it. Arguments go to the program.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNWICK_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/app/varnwick "$@"
