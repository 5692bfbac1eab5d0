#!/usr/bin/env bash
# Runs the whole test suite (unit tests and end-to-end cases) on the build in
# build/ (or $BUILD_DIR); scripts/setup.sh makes that build. First installs
# what only the tests need (Debian packages, only those missing): real peers
# that the end-to-end tests start themselves (nginx, tinyproxy, a PostgreSQL
# server), jq for the README's CI step, and GNU parallel for its shares.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
install_missing nginx tinyproxy jq postgresql parallel
build_dir=${BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j 2
