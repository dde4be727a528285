#!/usr/bin/env bash
# Instructions, conditional branches, mispredicted branches and D1/LL cache misses per free +
# allocation on the churn of bench_alloc, counted and simulated by callgrind: the
# difference between two lengths of the run, so that start-up and the first window drop out.
# Independent of the machine's load, unlike the times of bench/alloc_compare.sh.
#   bash bench/alloc_instr.sh [build-dir]   (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF -DKEL_BENCH=ON >/dev/null
cmake --build "$build" --target alloc_pairs >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Branch and cache simulation as well: mispredicted branches and misses per pair are what the
# time depends on beyond the count of instructions.
count() {
  valgrind --tool=callgrind --branch-sim=yes --cache-sim=yes --callgrind-out-file="$tmp/out" \
    "$build/bench/alloc_pairs" "$@" >/dev/null 2>&1
  awk '/^events:/ { for (i = 2; i <= NF; ++i) name[i] = $i }
       /^summary:/ { for (i = 2; i <= NF; ++i) v[name[i]] = $i
                     print v["Ir"], v["Bc"], v["Bcm"] + v["Bim"], v["D1mr"] + v["D1mw"],
                           v["DLmr"] + v["DLmw"] }' "$tmp/out"
}
short=100000
long=300000
printf '%-10s %12s %12s %12s %12s %12s\n' '' instructions branches mispredicted 'D1 misses' 'LL misses'
for who in allocator glibc; do
  a=$(count $short $who)
  b=$(count $long $who)
  awk -v w="$who" -v a="$a" -v b="$b" -v n=$((long - short)) 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    printf "%-10s %12.1f %12.1f %12.2f %12.2f %12.3f   per pair\n", w,
      (y[1] - x[1]) / n, (y[2] - x[2]) / n, (y[3] - x[3]) / n, (y[4] - x[4]) / n, (y[5] - x[5]) / n }'
done
