#!/usr/bin/env bash
# Installs what is missing, builds Zoravi and starts it; arguments go to the program.
# When the build talks to the local development service (the loopback default) and nothing answers there, the
# service is started in the background first; on its very first run the user is asked for a local account.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ZORAVI_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

service_url="$(sed -n 's/^ZORAVI_SERVICE_URL:STRING=//p' "$build/CMakeCache.txt")"
if [[ "$service_url" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
    port="${BASH_REMATCH[1]}"
    service="$build/bin/zoravi-service"
    data="${XDG_DATA_HOME:-$HOME/.local/share}/zoravi-service"
    state="${XDG_STATE_HOME:-$HOME/.local/state}/zoravi-service"
    if [[ ! -e "$data/service.sqlite" ]]; then
        if [[ -t 0 ]]; then
            echo "First run of the local Zoravi service: create the account you will sign in with."
            read -r -p "User name: " name
            "$service" add-user "$name" --data "$data"
        else
            echo "No local account yet: create one with $service add-user NAME --data $data" >&2
        fi
    fi
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        mkdir -p "$state"
        echo "Starting the local service on 127.0.0.1:$port (log: $state/service.log)"
        setsid "$service" serve --listen "127.0.0.1:$port" --data "$data" >>"$state/service.log" 2>&1 < /dev/null &
        for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
    fi
fi

exec "$build/bin/zoravi" "$@"
