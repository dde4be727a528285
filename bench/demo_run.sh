#!/usr/bin/env bash
# The demo at scale: its run time untraced, with a binary and with an ascii trace (recording
# overhead), trace bytes per record, and kel's replay throughput and peak resident memory.
#   bash bench/demo_run.sh [orders]   (default 400000 orders per session: over 5M allocation records)
set -euo pipefail
cd "$(dirname "$0")/.."
orders=${1:-400000}
work=${KEL_BENCH_DIR:-/tmp/kel-demo-bench}
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
cmake --build "$build" --target kel kel-demo >/dev/null
rm -rf "$work" && mkdir -p "$work"

seconds() { local t0 t1; t0=$(date +%s.%N); "$@"; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'; }
off=$(seconds "$build/tools/kel-demo/kel-demo" --orders "$orders")
bin=$(seconds env KEL_TRACE="1,$work,1048576,,bin" "$build/tools/kel-demo/kel-demo" --orders "$orders")
asc=$(seconds env KEL_TRACE="2,$work,1048576,,asc" "$build/tools/kel-demo/kel-demo" --orders "$orders")

t0=$(date +%s.%N)
/usr/bin/time -f '%M' -o "$work/rss" "$build/driver/kel" -R "$work/bin" >"$work/kel.out" 2>"$work/kel.err"
t1=$(date +%s.%N)
records=$(awk -F';' '$9 == "End of measurement" { n += $4 } END { print n }' "$work"/bin/kel.bin.marker.*.csv)
trace_bytes=$(cat "$work"/bin/*.keldat | wc -c)
ascii_bytes=$(cat "$work"/asc/*.keldat | wc -c)
awk -v off="$off" -v bin="$bin" -v asc="$asc" -v r="$records" -v tb="$trace_bytes" -v ab="$ascii_bytes" \
    -v t0="$t0" -v t1="$t1" -v rss="$(cat "$work/rss")" 'BEGIN {
  k = t1 - t0
  printf "memory records           %d\n", r
  printf "demo untraced            %.2f s\n", off
  printf "demo, binary trace       %.2f s  (x%.2f)  %.1f trace bytes per memory record\n", bin, bin / off, tb / r
  printf "demo, ascii trace        %.2f s  (x%.2f)  %.1f trace bytes per memory record\n", asc, asc / off, ab / r
  printf "kel -R (binary)          %.2f s  (%.0f memory records/s), peak resident %.1f MB\n", k, r / k, rss / 1024
}'
