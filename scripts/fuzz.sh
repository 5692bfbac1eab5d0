#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) and runs each for FUZZ_SECONDS seconds
# (default 30) over a copy of its seed corpus in a temporary folder, so the
# committed corpus never grows. Fails if any target crashes; the input that
# crashed it is saved under fuzz/crashes/<target>/. Long runs:
#
#   FUZZ_SECONDS=600 scripts/fuzz.sh
#
# Settings (environment):
#   FUZZ_SECONDS    seconds per target (default 30)
#   FUZZ_TARGETS    targets to run, separated by spaces (default: all, from fuzz/corpus/)
#   FUZZ_JOBS       targets run at the same time (default 1)
#   FUZZ_BUILD_DIR  build folder (default build-fuzz)
#   FUZZ_CXX        the clang++ to use (default: the first that works, installed if none)
#
# A crash is replayed by running the target on the file:
#   build-fuzz/fuzz/fuzz_<target> fuzz/crashes/<target>/crash-...
# and kept as a regression case under tests/data/fuzz-regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-1}

# clang 14's view of the C++ library of the system (libstdc++ 12) has no
# std::expected, which the code relies on; clang 19 (Debian 12) has it.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf '#include <expected>\n#include <cstdint>\n#include <cstddef>\n
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t n) {
  std::expected<std::size_t, int> e(n);
  return e.has_value() ? 0 : 1;
}\n' > "$probe_dir/probe.cpp"
usable() {
  command -v "$1" >/dev/null 2>&1 &&
    "$1" -std=c++2b -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" 2>/dev/null
}
find_cxx() {
  local c
  for c in ${FUZZ_CXX:-} clang++-19 clang++-20 clang++-18 clang++-17 clang++; do
    if usable "$c"; then
      echo "$c"
      return 0
    fi
  done
  return 1
}
if ! cxx=$(find_cxx); then
  echo "fuzz: installing clang-19 and libclang-rt-19-dev"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    clang-19 libclang-rt-19-dev >/dev/null
  cxx=$(find_cxx) || { echo "fuzz: no clang++ with libFuzzer and std::expected" >&2; exit 2; }
fi
cc=${cxx/clang++/clang}
# Crash reports with function names and lines.
symbolizer=$(ls "$(dirname "$(readlink -f "$(command -v "$cxx")")")/llvm-symbolizer" 2>/dev/null ||
  command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
  export UBSAN_SYMBOLIZER_PATH=${UBSAN_SYMBOLIZER_PATH:-$symbolizer}
fi

echo "fuzz: building with $cxx into $build_dir"
CC=$cc CXX=$cxx cmake -S . -B "$build_dir" -G Ninja -DTVE_FUZZ=ON -DTVE_BUILD_TESTS=OFF -DTVE_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build_dir" --target fuzz_all

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<< "$FUZZ_TARGETS"
else
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$probe_dir" "$work"' EXIT

dictionary() {
  case "$1" in
    log_page|evidence|key_listing|value_tree) echo fuzz/dict/json.dict ;;
    *) [ -f "fuzz/dict/$1.dict" ] && echo "fuzz/dict/$1.dict" ;;
  esac
  return 0
}

# Runs one target; its output goes to $work/<target>.log.
run_one() {
  local t=$1 bin="$build_dir/fuzz/fuzz_$1" dict
  mkdir -p "$work/$t/artifacts"
  cp -r "fuzz/corpus/$t" "$work/$t/corpus"
  dict=$(dictionary "$t")
  # A slow input (-timeout), a leak and running out of memory fail it too.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$t/artifacts/" ${dict:+-dict="$dict"} "$work/$t/corpus" >"$work/$t.log" 2>&1
}

failed=()
report() {
  local t=$1 rc=$2
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $t: ok ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$work/$t.log" | grep -o '[0-9]*$') runs)"
  else
    failed+=("$t")
    mkdir -p "fuzz/crashes/$t"
    cp "$work/$t/artifacts/"* "fuzz/crashes/$t/" 2>/dev/null || true
    echo "fuzz: $t: FAILED (status $rc); input saved under fuzz/crashes/$t/; last lines of its log:"
    tail -n 40 "$work/$t.log"
  fi
}

for t in "${targets[@]}"; do
  [ -x "$build_dir/fuzz/fuzz_$t" ] || { echo "fuzz: no target fuzz_$t" >&2; exit 2; }
done
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
pending=("${targets[@]}")
while ((${#pending[@]})); do
  batch=("${pending[@]:0:$jobs}")
  pending=("${pending[@]:$jobs}")
  pids=()
  for t in "${batch[@]}"; do
    run_one "$t" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    rc=0
    wait "${pids[$i]}" || rc=$?
    report "${batch[$i]}" "$rc"
  done
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all targets passed"
