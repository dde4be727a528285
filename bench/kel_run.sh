#!/usr/bin/env bash
# Measures whole `kel -R` runs over synthetic binary trace sets next to a cat-like baseline that
# reads the same input and writes the same number of output bytes (to the page cache, as kel
# does). Two mixes: the default one, and a steady state with a fixed number of live allocations,
# whose peak memory must not grow with the length of the trace. The kel of an earlier commit is
# built beside the current one and measured in the same run, on the same traces; the two must
# write identical output. The format floor writes the finished run's CSV files and script again
# through the CSV writer from fields parsed beforehand (bench/format_floor.cpp): the CPU time that
# formatting and writing the same bytes need at least, whatever the replay does.
#   bash bench/kel_run.sh [records...]   (default 1000000 5000000)
# Environment: KEL_BENCH_DIR (scratch, /tmp/kel-bench), KEL_BENCH_BEFORE (commit, 1589665; empty
# to skip), KEL_BENCH_LIVE (live allocations of the steady state, 3000).
set -euo pipefail
cd "$(dirname "$0")/.."
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000000 5000000)
work=${KEL_BENCH_DIR:-/tmp/kel-bench}
before_rev=${KEL_BENCH_BEFORE-1589665}
live=${KEL_BENCH_LIVE:-3000}
build=build-release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF -DKEL_BENCH=ON >/dev/null
cmake --build "$build" --target kel kelwrite format_floor >/dev/null
kels=("after=$build/driver/kel")
if [ -n "$before_rev" ]; then
  src=build-before/src
  if [ ! -f build-before/rev ] || [ "$(cat build-before/rev)" != "$before_rev" ]; then
    rm -rf build-before && mkdir -p "$src"
    git archive "$before_rev" | tar -x -C "$src"
    echo "$before_rev" >build-before/rev
  fi
  cmake -S "$src" -B build-before/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
  cmake --build build-before/build --target kel >/dev/null
  kels=("before=build-before/build/driver/kel" "${kels[@]}")
fi

outputs() { cat "$1"/kel.bench.*.csv "$1"/kel.bench.sql; }

rm -rf "$work" && mkdir -p "$work"
# cpu: user + system seconds of kel and of the baseline, and their ratio, for a loaded machine
# where wall-clock time swings.
printf '%-15s %9s %8s %8s %10s %9s %7s %9s %8s %8s %7s\n' mode records input output kel base ratio \
  peak_rss kel_cpu base_cpu cpu_x
for mode in default steady; do
  for records in "${counts[@]}"; do
    set_dir="$work/$mode-$records"
    opts=()
    [ "$mode" = steady ] && opts=(--live "$live")
    mkdir -p "$set_dir"
    KEL_TRACE="1,$set_dir,262144,,bench" "$build/tools/kelwrite/kelwrite" --synthetic "$records" \
      --seed 1 "${opts[@]}"
    input_bytes=$(cat "$set_dir"/bench/*.keldat | wc -c)
    sums=()
    for entry in "${kels[@]}"; do
      name=${entry%%=*} bin=${entry#*=}
      t0=$(date +%s.%N)
      /usr/bin/time -f '%M %U %S' -o "$work/rss" "$bin" -R "$set_dir/bench" >"$work/kel.out" \
        2>"$work/kel.err"
      t1=$(date +%s.%N)
      output_bytes=$(outputs "$set_dir/bench" | wc -c)
      sums+=("$(outputs "$set_dir/bench" | cat - "$work/kel.out" "$work/kel.err" | md5sum)")

      t2=$(date +%s.%N)
      /usr/bin/time -f '%U %S' -o "$work/base_cpu" bash -c \
        'cat "$1"/bench/*.keldat >/dev/null; head -c "$2" /dev/zero >"$3"' _ "$set_dir" \
        "$output_bytes" "$work/baseline.out"
      t3=$(date +%s.%N)
      awk -v m="$mode/$name" -v r="$records" -v ib="$input_bytes" -v ob="$output_bytes" \
          -v kel_time="$(cat "$work/rss")" -v base_time="$(cat "$work/base_cpu")" \
          -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" 'BEGIN {
        k = t1 - t0; c = t3 - t2
        split(kel_time, kt, " "); split(base_time, bt, " ")
        kc = kt[2] + kt[3]; bc = bt[1] + bt[2]
        printf "%-15s %9d %6.1fMB %6.1fMB %9.2fs %8.2fs %6.2fx %7.1fMB %7.2fs %7.2fs %6.2fx\n", m, r,
          ib / 1e6, ob / 1e6, k, c, k / c, kt[1] / 1024, kc, bc, kc / (bc > 0 ? bc : 0.01)
      }'
    done
    rm -rf "$work/floor"
    floor=$("$build/bench/format_floor" "$set_dir/bench" bench "$work/floor")
    [ "$(outputs "$set_dir/bench" | md5sum)" = "$(outputs "$work/floor" | md5sum)" ] &&
      same=identical || same="OUTPUT DIFFERS"
    awk -v f="$floor" -v same="$same" 'BEGIN {
      split(f, w, " ")
      printf "  format floor: %.2fs cpu (user %.2fs, sys %.2fs), %s\n", w[3] + w[6], w[3], w[6], same
    }'
    rm -rf "$work/floor"
    if [ ${#sums[@]} -eq 2 ]; then
      [ "${sums[0]}" = "${sums[1]}" ] && echo "  before and after: identical output" ||
        echo "  before and after: OUTPUT DIFFERS"
    fi
    rm -rf "$set_dir"
  done
done
