#!/usr/bin/env bash
# Installs the programs the benchmarks time themselves against that the build does not need:
# restic, whose restore the import benchmark times beside `cp -a` (a benchmark leaves out a peer
# that is not installed). Non-interactive; nothing is done when restic is there. Not part of the
# build, the tests or CI.
set -euo pipefail

command -v restic >/dev/null 2>&1 && exit 0
run=()
[ "$(id -u)" -eq 0 ] || run=(sudo)
"${run[@]}" apt-get update -q
"${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q restic
