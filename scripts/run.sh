#!/usr/bin/env bash
# Installs the dependencies, builds the program and starts it. Arguments go to the program.
# It starts through the launcher beside it, which keeps the data (preferences, history, every
# import's backups and journals) in the desktop's data folder, $XDG_DATA_HOME/varnwick or else
# ~/.local/share/varnwick, unless the arguments name one with --data-dir: the program's own
# default lies inside build/, which a clean build deletes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNWICK_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/app/varnwick-launcher "$@"
