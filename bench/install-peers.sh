#!/usr/bin/env bash
# Installs the programs the benchmarks time themselves against that the build does not need:
# restic, whose restore the import benchmark times beside `cp -a`. Non-interactive and
# idempotent; a benchmark leaves out a peer that is not installed. Not part of the build, the
# tests or CI.
set -euo pipefail

packages=(restic)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi
