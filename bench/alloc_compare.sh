#!/usr/bin/env bash
# The allocate/free churn of bench_alloc (16 to 512 bytes, a sliding window of 1024 blocks) for
# glibc, for the allocator as it was at a base commit (default 1589665, before the free-list
# index) and for the allocator of this tree, untraced and with a binary trace, in one run. The
# base commit is built once into its own directory. Figures are medians of the repetitions, in
# ns per free and allocation: the lower of two alternated runs.
#   bash bench/alloc_compare.sh [repetitions]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-5}
base=${KEL_BENCH_BASE:-1589665}
now=build-bench
before=build-bench-$base

cmake -S . -B "$now" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF -DKEL_BENCH=ON >/dev/null
cmake --build "$now" --target bench_alloc >/dev/null
if [ ! -x "$before/build/bench/bench_alloc" ]; then
  rm -rf "$before" && mkdir -p "$before/src"
  git archive "$base" | tar -x -C "$before/src"
  cmake -S "$before/src" -B "$before/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF \
    -DKEL_BENCH=ON >/dev/null
  cmake --build "$before/build" --target bench_alloc >/dev/null
fi

filter='BM_(MalAllocFree|GlibcMallocFree|MalAllocFreeBinaryTrace)$'
run() {
  "$1" --benchmark_filter="$filter" --benchmark_repetitions="$reps" \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, -v who="$2" '$1 ~ /_median"?$/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); print who, $1, $3 }'
}
# Alternated, so that a busy moment of the machine does not fall on one side only.
{
  run "$before/build/bench/bench_alloc" before
  run "$now/bench/bench_alloc" now
  run "$before/build/bench/bench_alloc" before
  run "$now/bench/bench_alloc" now
} | awk '
  { v = $3 + 0; k = $1 " " $2; if (!(k in t) || v < t[k]) t[k] = v }
  END {
    g = t["now BM_GlibcMallocFree"]; if (g == 0) g = t["before BM_GlibcMallocFree"]
    printf "%-34s %10s %10s\n", "ns per free + allocation", "ns", "x glibc"
    printf "%-34s %10.1f %10.2f\n", "glibc malloc/free", g, 1
    printf "%-34s %10.1f %10.2f\n", "allocator before, untraced", t["before BM_MalAllocFree"], t["before BM_MalAllocFree"] / g
    printf "%-34s %10.1f %10.2f\n", "allocator now, untraced", t["now BM_MalAllocFree"], t["now BM_MalAllocFree"] / g
    printf "%-34s %10.1f %10.2f\n", "allocator before, binary trace", t["before BM_MalAllocFreeBinaryTrace"], t["before BM_MalAllocFreeBinaryTrace"] / g
    printf "%-34s %10.1f %10.2f\n", "allocator now, binary trace", t["now BM_MalAllocFreeBinaryTrace"], t["now BM_MalAllocFreeBinaryTrace"] / g
  }'
