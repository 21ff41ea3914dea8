#!/usr/bin/env bash
# Installs the Debian 12 packages that Zoravi needs to build, run and test. Quiet when everything is present.
#   scripts/setup.sh               build, run and test dependencies
#   scripts/setup.sh --bench-tools also the peer tools the benchmarks compare against
#   scripts/setup.sh --fuzz-tools  also clang and libFuzzer for scripts/fuzz.sh (never needed by the normal build)
set -euo pipefail

packages=(
    g++ cmake ninja-build ccache lld pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-image-formats-plugins
    libmicrohttpd-dev libqt6sql6-sqlite libqt6sql6-psql postgresql-15
    libtiff-dev liblcms2-dev liblcms2-utils zlib1g-dev libpng-dev libjpeg-dev libssl-dev libpoppler-qt6-dev
    libxcb1-dev libxtst-dev
    imagemagick libgs-common fonts-noto-cjk qt6-translations-l10n
    xvfb xauth dosfstools python3-cryptography dbus-daemon
    openssl libarchive-dev curl nginx-light
)
if [[ "${1:-}" == "--bench-tools" ]]; then
    packages+=(libvips-tools plocate fd-find openssl socat)
fi
if [[ "${1:-}" == "--fuzz-tools" ]]; then
    packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
