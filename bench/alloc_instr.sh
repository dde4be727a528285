#!/usr/bin/env bash
# Instructions per free + allocation on the churn of bench_alloc, counted by callgrind: the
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
count() {
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" "$build/bench/alloc_pairs" "$@" \
    >/dev/null 2>&1
  awk '/^summary:/ { print $2 }' "$tmp/out"
}
short=100000
long=300000
for who in allocator glibc; do
  a=$(count $short $who)
  b=$(count $long $who)
  awk -v w="$who" -v a="$a" -v b="$b" -v n=$((long - short)) \
    'BEGIN { printf "%-10s %8.1f instructions per pair\n", w, (b - a) / n }'
done
