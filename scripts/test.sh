#!/usr/bin/env bash
# Installs what is missing, builds Zoravi with warnings as errors and runs the whole test suite. Widget tests run
# on Qt's offscreen platform; the few that need a real X server get the Xvfb started here.
# Arguments go to ctest (for example -R imaging); the service's tests then run a second time on PostgreSQL (below),
# unless ZORAVI_TEST_NO_POSTGRESQL is set. Run as root, the tests that touch privileges run once more as an
# unprivileged user (ZORAVI_TEST_USER, default nobody). Each test's time limit is set in one place, with the tests
# (cmake/ZoraviHelpers.cmake). At the end: how many test functions ran, and which were skipped and why.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORAVI_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
# The benchmark programs are run by hand, never by the suite; building them here would only lengthen CI.
"$root/scripts/build.sh" -DZORAVI_WERROR=ON -DZORAVI_BUILD_BENCH=OFF ${ZORAVI_CMAKE_ARGS:-}

fdfile="$(mktemp)"
# No reset when the last client leaves: tests connect and leave all the time, and each reset rebuilds the server
# under whoever connects next. What the server says is kept, so a server that ended is explained below.
mkdir -p "$build"
xvfb_log="$build/xvfb.log"
Xvfb -displayfd 3 -noreset -screen 0 1920x1080x24 -nolisten tcp 3>"$fdfile" 2>"$xvfb_log" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$fdfile" ]] && break; sleep 0.1; done
if [[ -s "$fdfile" ]]; then
    export ZORAVI_TEST_DISPLAY=":$(head -n1 "$fdfile")"
else
    echo "warning: Xvfb did not start; tests that need an X server will be skipped" >&2
fi

# The service's tests run a second time with the store in PostgreSQL: a throw-away server of Debian's PostgreSQL 15
# in a temporary folder, run as an unprivileged user (postgres when this script runs as root, as CI does), reached
# only through a unix socket in that folder on a random port, and stopped on the way out whatever happened.
pg_bin=/usr/lib/postgresql/15/bin
pg_dir=""
stop_postgresql() {
    if [[ -n "$pg_dir" && -d "$pg_dir" ]]; then
        "${pg_user[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -m immediate -w stop >/dev/null 2>&1 || true
        rm -rf "$pg_dir"
    fi
}
start_postgresql() {
    pg_dir="$(mktemp -d /tmp/zoravi-pg-XXXXXX)"
    pg_user=()
    if [[ "$(id -u)" -eq 0 ]]; then
        chown postgres: "$pg_dir"
        pg_user=(setpriv --reuid=postgres --regid=postgres --clear-groups --reset-env)
    fi
    "${pg_user[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -U zoravi --auth=trust -E UTF8 --no-locale >"$pg_dir/initdb.log" 2>&1
    for _ in 1 2 3 4 5; do
        pg_port=$((20000 + RANDOM % 30000))
        # Durability is of no use to a store that is thrown away: no fsync keeps the pass short.
        if "${pg_user[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 60 \
            -o "-k $pg_dir -p $pg_port -c listen_addresses='' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
            start >/dev/null 2>&1; then
            export ZORAVI_TEST_POSTGRESQL="postgresql://zoravi@/postgres?host=$pg_dir&port=$pg_port"
            return 0
        fi
    done
    echo "PostgreSQL did not start; see $pg_dir/server.log" >&2
    cat "$pg_dir/server.log" >&2 || true
    return 1
}
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$fdfile"; stop_postgresql' EXIT

cd "$build"
# Every QtTest program leaves a copy of its results here (tests/support/isolated_run.h), one folder per pass.
results="$build/test-results"
rm -rf "$results"
mkdir -p "$results/all" "$results/unprivileged" "$results/postgresql"

# Counts the test functions (each data row and initTestCase/cleanupTestCase count as one) of a pass and groups the
# skipped ones by their reason.
summarise() {
    local pass="$1" folder="$2"
    [[ -d "$folder" ]] || return 0
    awk -v pass="$pass" '
        FNR == 1 { program = FILENAME; sub(/^.*\//, "", program); sub(/\.txt$/, "", program); sub(/^test_/, "", program) }
        /^Totals: / { passed += $2; failed += $4; skipped += $6; programs++ }
        /^SKIP   : / {
            line = $0; sub(/^SKIP   : /, "", line)
            split(line, parts, /\) /)
            reason = substr(line, length(parts[1]) + 3)
            if (reason == "") reason = "(no reason given)"
            count[reason]++
            if (!index(where[reason], program)) where[reason] = where[reason] (where[reason] == "" ? "" : ", ") program
        }
        END {
            printf "== %s: %d test functions in %d programs: %d passed, %d failed, %d skipped\n", pass, passed + failed + skipped, programs, passed, failed, skipped
            for (reason in count) printf "   %4d skipped: %s (%s)\n", count[reason], reason, where[reason]
        }' "$folder"/*.txt 2>/dev/null | { read -r head; echo "$head"; sort -t: -k1,1nr; } || true
}

# Most tests spend their time waiting on sockets, timers and child processes: with three per core the cores stay
# busy. ZORAVI_TEST_JOBS overrides the number.
jobs="${ZORAVI_TEST_JOBS:-$((3 * $(nproc)))}"
status=0
ZORAVI_TEST_RESULTS="$results/all" ctest --output-on-failure -j "$jobs" "$@" || status=$?
if [[ -n "${ZORAVI_TEST_DISPLAY:-}" ]] && ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb ended during the tests; what it said:" >&2
    tail -n 50 "$xvfb_log" >&2 || true
fi

# Root may do what a normal user may not (raise a priority again, read any file, mount): the tests that touch
# privileges run again as an unprivileged user, with a home of its own, so that CI (root) sees what a developer sees.
# ctest keeps its logs in the build folder, which that user gets for the pass.
unprivileged_home=""
if [[ "$(id -u)" -eq 0 && -z "${ZORAVI_TEST_NO_UNPRIVILEGED:-}" ]]; then
    test_user="${ZORAVI_TEST_USER:-nobody}"
    as_user=(setpriv --reuid="$test_user" --regid="$(id -g "$test_user")" --init-groups)
    echo "== the tests that touch privileges again, as the unprivileged user $test_user"
    # A checkout in a private folder (mktemp -d) is out of that user's reach: the folders above the build that it
    # cannot pass through are opened for passing (not listing) during the pass, and closed again after it.
    opened=()
    folder="$build"
    while [[ "$folder" != "/" ]]; do
        if ! "${as_user[@]}" test -x "$folder"; then
            chmod o+x "$folder"
            opened+=("$folder")
        fi
        folder="$(dirname "$folder")"
    done
    if "${as_user[@]}" test -r "$build/CTestTestfile.cmake"; then
        unprivileged_home="$(mktemp -d /tmp/zoravi-unprivileged-XXXXXX)"
        mkdir -p "$build/Testing"
        chown -R "$test_user:" "$unprivileged_home" "$build/Testing" "$results/unprivileged"
        HOME="$unprivileged_home" ZORAVI_TEST_RESULTS="$results/unprivileged" "${as_user[@]}" \
            ctest --output-on-failure -j "$jobs" -L privileges "$@" || status=$?
        chown -R 0:0 "$build/Testing" "$results/unprivileged"
        rm -rf "$unprivileged_home"
    else
        echo "error: $test_user cannot read the build folder $build" >&2
        status=1
    fi
    for folder in "${opened[@]}"; do chmod o-x "$folder"; done
fi
if [[ -z "${ZORAVI_TEST_NO_POSTGRESQL:-}" ]]; then
    echo "== the service's tests again, with the store in PostgreSQL"
    start_postgresql
    ZORAVI_TEST_RESULTS="$results/postgresql" ctest --output-on-failure -j "$jobs" -R '^service_' || status=$?
fi

echo
summarise "all tests" "$results/all"
summarise "as an unprivileged user" "$results/unprivileged"
summarise "the service's tests on PostgreSQL" "$results/postgresql"
exit $status
