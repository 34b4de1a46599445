#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again.
set -euo pipefail
pkgs=(make cmake ninja-build g++ pkg-config curl git ca-certificates clang-format
  nlohmann-json3-dev libboost-dev libssl-dev
  libre2-dev libhowardhinnant-date-dev tzdata
  libgtest-dev libgmock-dev googletest bubblewrap
  libgtk-3-dev libwebkit2gtk-4.1-dev libsodium-dev libbrotli-dev brotli minisign
  libxext-dev libxfixes-dev xvfb xauth xdotool x11-utils openbox imagemagick
  fonts-noto-cjk fonts-noto-color-emoji)  # glyphs, not boxes, in zh-CN and emoji screenshots
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Web front end: Node 20 or newer, Debian's chromium for the browser tests
# (no browser is ever downloaded), and the locked npm packages.
web_pkgs=(chromium)
command -v node >/dev/null 2>&1 || web_pkgs+=(nodejs npm)
missing=()
for p in "${web_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "install-deps: the web front end needs Node 20 or newer, found $(node --version 2>/dev/null || echo none)" >&2
  exit 1
fi
web_dir="$(cd "$(dirname "$0")/.." && pwd)/web"
stamp="$web_dir/node_modules/.pelmora-lock"
want=$(sha256sum "$web_dir/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  (cd "$web_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
  echo "$want" > "$stamp"
fi
