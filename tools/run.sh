#!/usr/bin/env bash
# The main job: builds the allocator, the demo and kel, runs the demo (an SQLite workload whose
# memory comes from the allocator) with binary tracing on, replays its run directory with kel,
# checks the output and prints a summary computed from the CSV files.
#   bash tools/run.sh [orders]     (default 2000 orders per session)
set -euo pipefail
cd "$(dirname "$0")/.."
orders=${1:-2000}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kel kel-demo >/dev/null

out=$(pwd)/out
rm -rf "$out/demo" && mkdir -p "$out"
KEL_TRACE="1,$out,,,demo" ./build/tools/kel-demo/kel-demo --orders "$orders"
echo "trace sets: $(ls "$out"/demo/*.kelhdr | wc -l) in $out/demo"
./build/driver/kel -T "kel-demo, $orders orders" -R "$out/demo" >"$out/demo.kel.log" 2>&1
tools/kel-check "$out/demo"
tools/kel-summary "$out/demo"
echo "CSV files and import script (kel.demo.sql): $out/demo/   (kel's output: $out/demo.kel.log)"
