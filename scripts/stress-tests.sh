#!/usr/bin/env bash
# Runs the whole suite (./scripts/test.sh, the PostgreSQL pass included) several times in a row and prints, per
# test, how often it failed: the check that no outcome depends on the machine's speed, load or watch budget.
#   scripts/stress-tests.sh [-n N] [--cpus LIST] [--hog [N]] [--spend-watches] [-- ctest arguments]
#     -n N             rounds (default 10)
#     --cpus LIST      runs every round under `taskset -c LIST` (e.g. 0,1 for a two-core machine)
#     --hog [N]        keeps N busy processes per core of the machine (default 1) running beside the suite
#     --spend-watches  holds all of this user's inotify watches in another process during the rounds
# The table goes to standard output; each round's log stays in the folder printed at the start.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

rounds=10
cpus=""
hog=0
spend=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        -n) rounds="$2"; shift 2 ;;
        --cpus) cpus="$2"; shift 2 ;;
        --hog)
            hog=1
            if [[ "${2:-}" =~ ^[0-9]+$ ]]; then hog="$2"; shift; fi
            shift ;;
        --spend-watches) spend=1; shift ;;
        --) shift; break ;;
        -h|--help) sed -n '2,10p' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done

logs="$(mktemp -d /tmp/zoravi-stress-XXXXXX)"
echo "logs in $logs"

helpers=()
cleanup() {
    for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

if [[ $hog -gt 0 ]]; then
    for _ in $(seq $((hog * $(nproc)))); do
        (while :; do :; done) &
        helpers+=($!)
    done
fi
if [[ $spend -eq 1 ]]; then
    ready="$logs/watches-ready"
    python3 "$root/scripts/spend-watches.py" --ready "$ready" &
    helpers+=($!)
    for _ in $(seq 600); do [[ -e "$ready" ]] && break; sleep 0.1; done
    [[ -e "$ready" ]] || { echo "the watch spender did not get ready" >&2; exit 1; }
    cat "$ready"
fi

runner=()
[[ -n "$cpus" ]] && runner=(taskset -c "$cpus")

declare -A failures=()
failed_rounds=0
for round in $(seq "$rounds"); do
    log="$logs/round-$round.log"
    start=$(date +%s)
    status=0
    "${runner[@]}" "$root/scripts/test.sh" "$@" >"$log" 2>&1 || status=$?
    # ctest lists the failed tests after "The following tests FAILED:", once per pass; the second pass is the
    # service's tests on PostgreSQL.
    names="$(awk '/^== the service.s tests again/ { pass = "postgresql:" }
                  /The following tests FAILED:/ { listing = 1; next }
                  listing && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+[0-9]+ - /, ""); sub(/ \(.*$/, "");
                                                         print pass $0; next }
                  listing { listing = 0 }' "$log")"
    count=0
    while IFS= read -r name; do
        [[ -z "$name" ]] && continue
        failures["$name"]=$(( ${failures["$name"]:-0} + 1 ))
        count=$((count + 1))
    done <<<"$names"
    # A failure ctest did not list (the build, Xvfb, PostgreSQL) still counts for the round.
    if [[ $status -ne 0 && $count -eq 0 ]]; then
        failures["(the run itself, exit $status)"]=$(( ${failures["(the run itself, exit $status)"]:-0} + 1 ))
    fi
    [[ $status -ne 0 ]] && failed_rounds=$((failed_rounds + 1))
    echo "round $round/$rounds: exit $status, $count failed tests, $(( $(date +%s) - start )) s"
done

echo
echo "rounds: $rounds, failed rounds: $failed_rounds${cpus:+, cpus $cpus}$([[ $hog -gt 0 ]] && echo ", beside $hog busy loops per core")$([[ $spend -eq 1 ]] && echo ", with the user's watches spent")"
if [[ ${#failures[@]} -eq 0 ]]; then
    echo "no test failed"
else
    printf '%-70s %s\n' "test" "failed"
    for name in "${!failures[@]}"; do printf '%-70s %d/%d\n' "$name" "${failures[$name]}" "$rounds"; done | sort
fi
[[ $failed_rounds -eq 0 ]]
