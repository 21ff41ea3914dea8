#!/usr/bin/env bash
# Installs what is missing, builds Zoravi and starts it; arguments go to the program.
# When the build talks to the local development service (the loopback default) and nothing answers there, the
# service is started in the background first; on its very first run the user is asked for a local account, before
# the setup and the build, so that nobody comes back from a long build to a question that held everything up.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORAVI_BUILD_DIR:-$root/build}"
# Only what it runs: the program and the development service. The tests are built by scripts/test.sh.
targets="zoravi zoravi-service"
# ZORAVI_RUN_PRINT_TARGETS=1 prints those targets and stops (the test suite checks what they pull in).
if [[ "${ZORAVI_RUN_PRINT_TARGETS:-}" == 1 ]]; then
    echo "$targets"
    exit 0
fi
"$root/scripts/local-service.sh" "$build" \
    bash -c '"$1/scripts/setup.sh" && ZORAVI_BUILD_TARGETS="$2" "$1/scripts/build.sh"' run "$root" "$targets"

exec "$build/bin/zoravi" "$@"
