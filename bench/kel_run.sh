#!/usr/bin/env bash
# Measures a whole `kel -R` run over a large synthetic binary trace set, next to a cat-like
# baseline that reads the same input and writes the same number of output bytes.
#   bash bench/kel_run.sh [records]   (default 5000000)
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-5000000}
work=${KEL_BENCH_DIR:-/tmp/kel-bench}
build=build-release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
cmake --build "$build" --target kel kelwrite >/dev/null

rm -rf "$work" && mkdir -p "$work"
KEL_TRACE="1,$work,262144,,bench" "$build/tools/kelwrite/kelwrite" --synthetic "$records" --seed 1
input_bytes=$(cat "$work"/bench/*.keldat | wc -c)

t0=$(date +%s.%N)
/usr/bin/time -f '%M' -o "$work/rss" "$build/driver/kel" -R "$work/bench" >"$work/kel.out" 2>"$work/kel.err"
t1=$(date +%s.%N)
output_bytes=$(cat "$work"/bench/kel.bench.*.csv "$work"/bench/kel.bench.sql | wc -c)
rss_kb=$(cat "$work/rss")

t2=$(date +%s.%N)
cat "$work"/bench/*.keldat >/dev/null
head -c "$output_bytes" /dev/zero >"$work/baseline.out"
sync "$work/baseline.out"
t3=$(date +%s.%N)

awk -v r="$records" -v ib="$input_bytes" -v ob="$output_bytes" -v rss="$rss_kb" \
    -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" 'BEGIN {
  k = t1 - t0; c = t3 - t2
  printf "records            %d\n", r
  printf "input              %.1f MB\n", ib / 1e6
  printf "output             %.1f MB\n", ob / 1e6
  printf "kel -R             %.2f s  (%.0f records/s, %.1f MB/s output)\n", k, r / k, ob / 1e6 / k
  printf "peak resident      %.1f MB\n", rss / 1024
  printf "cat-like baseline  %.2f s  (read input, write %.1f MB)\n", c, ob / 1e6
}'
