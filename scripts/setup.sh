#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages, only those
# missing), then configures and builds into build/ (or $BUILD_DIR).
# Extra CMake settings can be passed as arguments, e.g. -DdefaultLogURL=https://log.example.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkgconf libcurl4-openssl-dev libssl-dev zlib1g-dev libgtest-dev
          python3 openssl ca-certificates
          nginx tinyproxy)  # real peers for the end-to-end tests, started by the tests themselves
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The tests start their own nginx and tinyproxy on loopback; the system
  # services that the packages start on install are not wanted.
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    for service in nginx tinyproxy; do
      if printf '%s\n' "${missing[@]}" | grep -qx "$service"; then
        $sudo systemctl disable --now "$service" >/dev/null 2>&1 || true
      fi
    done
  fi
fi

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir"
