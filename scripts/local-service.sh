#!/usr/bin/env bash
# Makes sure the local development service answers where the build in BUILD_DIR sends sign-ins:
#   scripts/local-service.sh BUILD_DIR [COMMAND...]
# Does nothing when the build talks to a remote service. On the first run in a terminal it asks for the local
# account to sign in with, before it runs COMMAND (the build that makes the service, which may take long), and
# creates the account once COMMAND is done. When nothing answers on the service's port it starts zoravi-service in
# the background (log and process id in the user's state folder). Never stops a running service.
set -euo pipefail
build="${1:?usage: local-service.sh BUILD_DIR [COMMAND...]}"
shift
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The service address of the build; before its first configure, the project's default.
service_url() {
    if [[ -f "$build/CMakeCache.txt" ]]; then
        sed -n 's/^ZORAVI_SERVICE_URL:STRING=//p' "$build/CMakeCache.txt"
    else
        sed -n 's/^set(ZORAVI_SERVICE_URL "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt"
    fi
}
local_port() {
    local url
    url="$(service_url)"
    [[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] || return 1
    echo "${BASH_REMATCH[1]}"
}

service="$build/bin/zoravi-service"
data="${XDG_DATA_HOME:-$HOME/.local/share}/zoravi-service"
state="${XDG_STATE_HOME:-$HOME/.local/state}/zoravi-service"
# Written once the question about the local account has been answered.
asked="$state/local-account-asked"

name=""
password=""
attempts=0
# Asks until a name with the same password twice is given, the name is left empty, or the third try is used up;
# answers typed ahead are kept (read never flushes the terminal). Sets name ("" when none) and password.
ask_account() {
    local again
    while [[ $attempts -lt 3 ]]; do
        attempts=$((attempts + 1))
        read -r -p "User name: " name || name=""
        if [[ -z "$name" ]]; then
            return 0
        fi
        read -r -s -p "Password: " password || password=""
        echo
        read -r -s -p "Repeat password: " again || again=""
        echo
        if [[ "$password" == "$again" ]]; then
            return 0
        fi
        echo "the passwords differ"
        if [[ $attempts -lt 3 ]]; then
            echo "Please try again."
        fi
    done
    name=""
    password=""
    attempts=4
}

asking=false
if local_port >/dev/null; then
    mkdir -p "$state"
    chmod 700 "$state"
    if [[ ! -e "$asked" ]]; then
        if [[ -t 0 ]]; then
            asking=true
            echo "First run of the local Zoravi service: create the account you will sign in with."
            echo "(Leave the name empty if you already have one.)"
            ask_account
        else
            echo "No local account yet: create one with $service add-user NAME --data $data" >&2
        fi
    fi
fi

if [[ $# -gt 0 ]]; then
    "$@"
fi
port="$(local_port)" || exit 0
mkdir -p "$state"
chmod 700 "$state"

if [[ "$asking" == true ]]; then
    while true; do
        if [[ $attempts -gt 3 ]]; then
            break
        fi
        if [[ -z "$name" ]]; then
            : >"$asked"
            break
        fi
        # The password goes through a pipe: never on a command line, never through the terminal again.
        if printf '%s\n' "$password" | "$service" add-user "$name" --data "$data"; then
            : >"$asked"
            echo "Sign in with \"$name\" and that password."
            break
        fi
        if [[ $attempts -ge 3 ]]; then
            break
        fi
        echo "Please try again."
        ask_account
    done
    password=""
fi

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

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
