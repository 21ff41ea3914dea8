#!/usr/bin/env bash
# Installs what is missing, builds Zoravi and starts it; arguments go to the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "${ZORAVI_BUILD_DIR:-$root/build}/bin/zoravi" "$@"
