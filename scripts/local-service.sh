#!/usr/bin/env bash
# Makes sure the local development service answers where the build in BUILD_DIR sends sign-ins:
#   scripts/local-service.sh BUILD_DIR
# Does nothing when the build talks to a remote service. On the first run in a terminal it asks for the local
# account to sign in with. When nothing answers on the service's port it starts zoravi-service in the background
# (log and process id in the user's state folder). Never stops a running service.
set -euo pipefail
build="${1:?usage: local-service.sh BUILD_DIR}"

service_url="$(sed -n 's/^ZORAVI_SERVICE_URL:STRING=//p' "$build/CMakeCache.txt")"
[[ "$service_url" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] || exit 0
port="${BASH_REMATCH[1]}"
service="$build/bin/zoravi-service"
data="${XDG_DATA_HOME:-$HOME/.local/share}/zoravi-service"
state="${XDG_STATE_HOME:-$HOME/.local/state}/zoravi-service"
# Written once the question about the local account has been answered.
asked="$state/local-account-asked"

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

mkdir -p "$state"
chmod 700 "$state"
if [[ ! -e "$asked" ]]; then
    if [[ -t 0 ]]; then
        echo "First run of the local Zoravi service: create the account you will sign in with."
        echo "(Leave the name empty if you already have one.)"
        for attempt in 1 2 3; do
            read -r -p "User name: " name || name=""
            if [[ -z "$name" ]]; then
                : >"$asked"
                break
            fi
            if "$service" add-user "$name" --data "$data"; then
                : >"$asked"
                echo "Sign in with \"$name\" and that password."
                break
            fi
            if [[ $attempt -lt 3 ]]; then
                echo "Please try again."
            fi
        done
    else
        echo "No local account yet: create one with $service add-user NAME --data $data" >&2
    fi
fi

# A build without an update key of its own made a development pair when it was configured: the service signs the
# update manifest with its private half, so the program's update check finds what "add-release" offers.
update_key=()
if [[ -f "$build/update-signing/development-private.pem" ]]; then
    update_key=(--update-key "$build/update-signing/development-private.pem")
fi

if ! answers; then
    echo "Starting the local service on 127.0.0.1:$port (log: $state/service.log)"
    setsid "$service" serve --listen "127.0.0.1:$port" --data "$data" "${update_key[@]}" \
        >>"$state/service.log" 2>&1 </dev/null &
    echo $! >"$state/service.pid"
    for _ in $(seq 100); do
        answers && exit 0
        kill -0 "$(cat "$state/service.pid")" 2>/dev/null || break
        sleep 0.1
    done
    echo "The local service did not start; see $state/service.log" >&2
fi
exit 0
