#!/usr/bin/env bash
# The SQLite demo's run time with SQLite on glibc's malloc, on the allocator untraced, and on the
# allocator with a binary trace, in one run; each taken twice, alternated, keeping the faster.
#   bash bench/demo_compare.sh [orders]   (default 100000 orders per session)
set -euo pipefail
cd "$(dirname "$0")/.."
orders=${1:-100000}
work=${KEL_BENCH_DIR:-/tmp/kel-demo-compare}
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
cmake --build "$build" --target kel-demo >/dev/null
demo="$build/tools/kel-demo/kel-demo"

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'; }
lower() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
glibc=1e9 off=1e9 bin=1e9
for round in 1 2; do
  rm -rf "$work" && mkdir -p "$work"
  glibc=$(lower "$glibc" "$(seconds env -u KEL_TRACE "$demo" --orders "$orders" --system-malloc)")
  off=$(lower "$off" "$(seconds env -u KEL_TRACE "$demo" --orders "$orders")")
  bin=$(lower "$bin" "$(seconds env KEL_TRACE="1,$work,1048576,,bin" "$demo" --orders "$orders")")
done
awk -v g="$glibc" -v o="$off" -v b="$bin" -v n="$orders" 'BEGIN {
  printf "kel-demo, %d orders per session\n", n
  printf "SQLite on glibc malloc     %7.2f s\n", g
  printf "allocator, untraced        %7.2f s  (x%.2f)\n", o, o / g
  printf "allocator, binary trace    %7.2f s  (x%.2f)\n", b, b / g
}'
rm -rf "$work"
