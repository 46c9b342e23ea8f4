#!/bin/sh
# Starts the program beside this script with its data in the desktop's data folder,
# $XDG_DATA_HOME/varnwick (else ~/.local/share/varnwick), unless the caller names a data
# directory with --data-dir or asks for --version; the arguments given go to the program as they
# are. The program's own default, a folder VarnwickData beside it, lies in the build folder (which
# a clean build deletes, and with it the backups of every import) or in an installation (which
# cannot be written). The program creates the folder when it first needs it.
set -eu
here=$(dirname "$(readlink -f "$0")")
for arg in "$@"; do
  case "$arg" in
    --data-dir | --data-dir=* | --version) exec "$here/varnwick" "$@" ;;
  esac
done
case "${XDG_DATA_HOME:-}" in
  /*) data="$XDG_DATA_HOME/varnwick" ;;
  *)
    # A relative XDG_DATA_HOME is not to be used; the default stands in for it.
    if [ -z "${HOME:-}" ]; then
      echo "Varnwick: HOME is not set; name the data directory with --data-dir PATH" >&2
      exit 1
    fi
    data="$HOME/.local/share/varnwick"
    ;;
esac
exec "$here/varnwick" "$@" --data-dir "$data"
