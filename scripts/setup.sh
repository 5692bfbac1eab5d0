#!/usr/bin/env bash
# Installs what the build and the demo need (Debian packages, only those
# missing), then configures and builds into build/ (or $BUILD_DIR). What only
# the tests need, scripts/test.sh installs.
# Extra CMake settings can be passed as arguments, e.g. -DdefaultLogURL=https://log.example.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh

# libgtest-dev: the build's unit tests are built by default.
install_missing g++ cmake ninja-build pkgconf libcurl4-openssl-dev libssl-dev zlib1g-dev libgtest-dev libsqlite3-dev sqlite3 libpq-dev \
                python3 openssl ca-certificates

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
cmake --build "$build_dir"
