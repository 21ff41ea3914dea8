#!/usr/bin/env bash
# Coverage-guided fuzzing with libFuzzer (clang 14, AddressSanitizer and UndefinedBehaviorSanitizer).
#   scripts/fuzz.sh                    every target, 60 seconds each, one after the other
#   scripts/fuzz.sh fuzz_jch 600       one target (with or without the fuzz_ prefix) for ten minutes
# Builds the targets in ${ZORAVI_FUZZ_BUILD_DIR:-build-fuzz}. Each run starts from the target's seeds (written by the
# target itself), its saved cases and the corpus kept from earlier runs in .fuzz/corpus/<name>/ (git-ignored);
# what it finds (crash-*, leak-*, timeout-*, oom-*) lands in tests/fuzz/cases/<name>/, which CTest replays.
# ZORAVI_FUZZ_ARGS adds libFuzzer options (for example "-fork=2"); ZORAVI_FUZZ_NO_BUILD=1 runs what is built (for
# several runs side by side). Exits non-zero when any run found something. A run does not reread its corpus folder
# every second (-reload=0): one process per target finds nothing new there, and rereading a corpus of large files
# costs a tenth of its time; runs that share a folder (-jobs) can pass -reload=1 in ZORAVI_FUZZ_ARGS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORAVI_FUZZ_BUILD_DIR:-$root/build-fuzz}"
target="${1:-}"
seconds="${2:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "seconds must be a whole number: $seconds" >&2; exit 2; }

[[ -n "${ZORAVI_FUZZ_NO_BUILD:-}" ]] || "$root/scripts/setup.sh" --fuzz-tools

if [[ -n "$target" ]]; then
    target="fuzz_${target#fuzz_}"
    [[ -f "$root/tests/fuzz/$target.cpp" ]] || { echo "no fuzz target $target in tests/fuzz" >&2; exit 2; }
    targets=("$target")
else
    targets=()
    for source in "$root"/tests/fuzz/fuzz_*.cpp; do
        name="$(basename "$source" .cpp)"
        [[ "$name" == fuzz_driver ]] || targets+=("$name")
    done
fi

if [[ -z "${ZORAVI_FUZZ_NO_BUILD:-}" ]]; then
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DZORAVI_LIBFUZZER=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo ${ZORAVI_CMAKE_ARGS:-} >/dev/null
    cmake --build "$build" --target "${targets[@]}"
fi

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/fuzz/lsan.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
state="$root/.fuzz"
failed=0
for name in "${targets[@]}"; do
    short="${name#fuzz_}"
    corpus="$state/corpus/$short"
    seeds="$state/seeds/$short"
    cases="$root/tests/fuzz/cases/$short"
    log="$state/logs/$short.log"
    mkdir -p "$corpus" "$cases" "$(dirname "$log")"
    rm -rf "$seeds"
    "$build/bin/$name" --write-seeds "$seeds"
    echo "== $name: $seconds s (log: ${log#"$root/"})"
    # Inputs run in the corpus folder's parent, so that nothing a reader leaves lands in the project.
    status=0
    (cd "$state" && "$build/bin/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
        -print_final_stats=1 -reload=0 -artifact_prefix="$cases/" ${ZORAVI_FUZZ_ARGS:-} "$corpus" "$seeds" "$cases") \
        >"$log" 2>&1 || status=$?
    # libFuzzer's last status line: executions, coverage (cov: edges, ft: features) and corpus.
    grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -n1 || true
    if [[ $status -ne 0 ]]; then
        failed=1
        echo "   FOUND something (exit $status): see $log and $cases" >&2
        grep -E 'ERROR: |SUMMARY: |runtime error' "$log" | head -n5 >&2 || true
    fi
done
exit $failed
