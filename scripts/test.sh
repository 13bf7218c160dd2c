#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice (a normal build and one with
# AddressSanitizer + UndefinedBehaviorSanitizer), and runs each fuzz target for a bounded
# time (FUZZ_SECONDS each, 45 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-45}

echo "== normal build"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$jobs"
echo "== normal tests"
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$jobs" --timeout 300)

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DDRAVIK_FUZZ=ON >/dev/null
# Only the fuzz programs (and what they link), not every library of the project.
mapfile -t fuzz_targets < <(cmake --build build-fuzz --target help | sed -n 's/^\(fuzz_[a-z0-9_]*\):.*/\1/p')
cmake --build build-fuzz -j"$jobs" --target "${fuzz_targets[@]}"
shopt -s nullglob
for fuzzer in build-fuzz/fuzz/fuzz_*; do
  [[ -x $fuzzer ]] || continue
  name=$(basename "$fuzzer")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  dict=()
  [[ -f fuzz/${name#fuzz_}.dict ]] && dict=(-dict="fuzz/${name#fuzz_}.dict")
  echo "-- $name"
  # A finding makes the fuzzer exit non-zero, which fails the run.
  "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=1 \
    "${dict[@]}" "$corpus" >"build-fuzz/$name.log" 2>&1 || {
    tail -n 60 "build-fuzz/$name.log"
    exit 1
  }
  tail -n 8 "build-fuzz/$name.log"
done

echo "== sanitizer build"
cmake -S . -B build-asan -G Ninja -DDRAVIK_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
echo "== sanitizer tests"
(cd build-asan &&
  QT_QPA_PLATFORM=offscreen \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$root/scripts/lsan.supp:print_suppressions=0 \
  ctest --output-on-failure -j"$jobs" --timeout 600)
