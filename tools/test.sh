#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short run of every fuzz target, and the Windows build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The same sources with clang: both compilers must build them warning-free. Without the
# sanitizers, which the stage above already ran, this stays short.
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-clang -j "$jobs"
ctest --test-dir build-clang --output-on-failure -j "$jobs"

if command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKEL_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_header fuzz_fields fuzz_replay fuzz_traceset
  cmake --build build-fuzz -j "$jobs" --target fuzz_db_load
  for f in build-fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    # Work on a copy of the seed corpus: libFuzzer adds the inputs it finds.
    work="$(pwd)/build-fuzz/corpus/$name"
    mkdir -p "$work"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
    echo "fuzz: $name"
    # shellcheck disable=SC2046
    "$f" -max_total_time="${KEL_FUZZ_SECONDS:-20}" $(tools/fuzz-long.sh --options "$name") \
      "$work" 2>&1 | tail -n 3
  done
fi
# The Windows build under wine, compared with the Linux build of the first stage. It installs
# the cross compiler and wine when missing and makes its wine prefix for this run.
windows_started=$(date +%s)
KEL_LINUX_BUILD=build bash tools/test-windows.sh build-windows
echo "windows stage: $(( $(date +%s) - windows_started )) s"

# The ctest runs above print the counts; this line states the suite's outcome for the log.
echo "all test stages passed"
