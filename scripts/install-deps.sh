#!/usr/bin/env bash
# Installs everything the build, the tests and the window need. Non-interactive and idempotent:
# packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libzstd-dev zstd libbrotli-dev brotli librust-blake3-dev b3sum
  nlohmann-json3-dev libicu-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth libx11-6 libxtst6
  librsvg2-common python3
  clang-19 libclang-rt-19-dev
)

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

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/ui/package-lock.json" ]; then
  # The machine's own Node.js (20 or later) is used when present; Debian's is the fallback.
  if ! command -v npm >/dev/null 2>&1; then
    "${sudo_cmd[@]}" apt-get update -q
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends nodejs npm
  fi
  # The front end's build tools need Node.js 20.19 or later; say so plainly rather than fail
  # somewhere inside the build.
  if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number);
                process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
    echo "install-deps: Node.js $(node --version) is too old for the front-end build (needs 20.19 or later)" >&2
    exit 1
  fi
  (cd "$here/ui" && npm ci --no-audit --no-fund)
fi
