#!/usr/bin/env bash
# Configures and builds Zoravi into ${ZORAVI_BUILD_DIR:-build}. Extra arguments go to the CMake configure step.
# ZORAVI_BUILD_TARGETS (space-separated) builds only those targets and what they need; otherwise everything.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORAVI_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
# shellcheck disable=SC2086 # a list of target names
cmake --build "$build" ${ZORAVI_BUILD_TARGETS:+--target $ZORAVI_BUILD_TARGETS}
