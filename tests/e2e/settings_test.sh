#!/usr/bin/env bash
# The end-to-end cases pass whatever the build settings: configures a second build
# (build-settings/, or $SETTINGS_BUILD_DIR) with values other than the defaults, builds
# only the program, and runs the cases against it, the slow ones left out (they test
# limits, not settings). About a minute and a half on two cores, most of it compiling.
#
#   bash tests/e2e/settings_test.sh [-DdefaultLogURL=URL -DkeyDistributionHost=HOST]
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${SETTINGS_BUILD_DIR:-build-settings}
settings=("$@")
if ((${#settings[@]} == 0)); then
  settings=(-DdefaultLogURL=https://log.settings.example/base -DkeyDistributionHost=https://keys.other.example)
fi
cmake -S . -B "$build_dir" -G Ninja -DTVE_BUILD_TESTS=OFF "${settings[@]}" >/dev/null
cmake --build "$build_dir" --target tavrel-verify-eat
# The runner reads the settings from the build's CMakeCache.txt.
python3 tests/e2e/run.py --program "$build_dir/cmd/tavrel-verify-eat/tavrel-verify-eat" \
  --cases tests/e2e/cases --skip-slow
