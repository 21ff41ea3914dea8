#!/usr/bin/env bash
# Installs what is missing, builds Zoravi with warnings as errors and runs the whole test suite. Widget tests run
# on Qt's offscreen platform; the few that need a real X server get the Xvfb started here.
# Arguments go to ctest (for example -R imaging).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORAVI_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
# The benchmark programs are run by hand, never by the suite; building them here would only lengthen CI.
"$root/scripts/build.sh" -DZORAVI_WERROR=ON -DZORAVI_BUILD_BENCH=OFF ${ZORAVI_CMAKE_ARGS:-}

fdfile="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fdfile" 2>/dev/null &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$fdfile"' EXIT
for _ in $(seq 100); do [[ -s "$fdfile" ]] && break; sleep 0.1; done
if [[ -s "$fdfile" ]]; then
    export ZORAVI_TEST_DISPLAY=":$(head -n1 "$fdfile")"
else
    echo "warning: Xvfb did not start; tests that need an X server will be skipped" >&2
fi

cd "$build"
# Most tests spend their time waiting on sockets, timers and child processes: with three per core the cores stay
# busy. ZORAVI_TEST_JOBS overrides the number.
ctest --output-on-failure --timeout 900 -j "${ZORAVI_TEST_JOBS:-$((3 * $(nproc)))}" "$@"
