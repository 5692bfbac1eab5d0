#!/usr/bin/env bash
# Runs the whole test suite (unit tests and end-to-end cases) on the build in
# build/ (or $BUILD_DIR); scripts/setup.sh makes that build.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j 2
