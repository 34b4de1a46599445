#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again.
set -euo pipefail
pkgs=(make cmake ninja-build g++ pkg-config curl git ca-certificates
  nlohmann-json3-dev libboost-dev libcurl4-openssl-dev libssl-dev
  libre2-dev libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev googletest
  libgtk-3-dev libwebkit2gtk-4.1-dev libsodium-dev libbrotli-dev brotli minisign
  xvfb xauth xdotool imagemagick)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
