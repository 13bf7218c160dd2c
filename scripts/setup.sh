#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and demonstrate it.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config qt6-base-dev libxcb1-dev libgl-dev libgtest-dev libgmock-dev libsqlite3-dev
  # the web view (HTTP server, JSON, password hashes; an HTTP client for its tests) and the
  # central PostgreSQL store
  libmicrohttpd-dev libcpp-httplib-dev nlohmann-json3-dev libsodium-dev libpq-dev
  # fuzz targets
  clang libclang-rt-14-dev
  # tests and demos: virtual serial ports, line settings, a real telnet server,
  # a real X server with a way to answer its dialogs, fonts for offscreen rendering (the
  # condensed sans stands in for the narrow face the window was laid out for)
  socat coreutils openssl inetutils-telnetd xvfb xdotool x11-utils trayer python3-tk fonts-dejavu-core fonts-dejavu-extra procps
  # a window manager without a tray, a real PostgreSQL server, a real browser driven by Selenium,
  # a parser of the Prometheus text format
  openbox postgresql chromium chromium-driver python3-selenium python3-prometheus-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
