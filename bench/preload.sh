#!/usr/bin/env bash
# Traced against untraced runs of unmodified programs under kel-run: the allocation churn of
# bench/churn.c (16-512 bytes, a window of 1000 blocks, 2 M pairs), the same churn with each
# allocation made through a random call depth of 0 to 8 ("churnd") and the sqlite3 shell running
# bench/workload.sql. Prints the best of N runs (wall and CPU seconds), the ratio, the bytes of
# trace per allocation, and the same programs under valgrind's massif for comparison.
#   bash bench/preload.sh [runs]   (default 3)
# Environment: KEL_BENCH_DIR (scratch, /tmp/kel-bench-preload), KEL_BENCH_PAIRS (2000000),
# KEL_BENCH_MASSIF (1; 0 skips massif), KEL_BENCH_CALLGRIND (1; 0 skips the instruction counts of
# the churn, 200 k pairs, under callgrind), KEL_BENCH_BEFORE (installed kel-runs' prefixes, DIR
# with DIR/bin/kel-run and DIR/lib/libkel_preload.so, separated by colons: their rows, marked
# "-b", "-c" and so on in that order, come in the same run). Rows marked "-ns" are this build
# with --no-scan, "-st" with --stacks; "heaptrack" rows (when it is installed) show its ratios on
# the same programs. Then the cost of one more frame of stack: the churn with --stacks through
# depths of 0 and of 0 to 16 (8 frames more on average), each less its untraced run.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
work=${KEL_BENCH_DIR:-/tmp/kel-bench-preload}
pairs=${KEL_BENCH_PAIRS:-2000000}
build=build-release
mkdir -p "$work"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
cmake --build "$build" --target kel-run kel_preload >/dev/null
cc -O2 -o "$work/churn" bench/churn.c
kel_run=$build/tools/kel-run/kel-run

# Best wall and CPU (user + system, children included) seconds of a command over $runs runs.
best() {
  local wall=999999 cpu=999999 w c
  for _ in $(seq "$runs"); do
    # kel-run refuses a run directory it did not make: each traced run starts without one.
    rm -rf "$work/runs"
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" </dev/null >/dev/null 2>&1 || true
    read -r w c < <(awk '{print $1, $2 + $3}' "$work/time")
    wall=$(awk -v a="$wall" -v b="$w" 'BEGIN{print (b < a) ? b : a}')
    cpu=$(awk -v a="$cpu" -v b="$c" 'BEGIN{print (b < a) ? b : a}')
  done
  echo "$wall $cpu"
}

# Records of a binary run directory: allocations (a), frees (f), reallocations (r), all bytes.
count_records() {
  python3 - "$1" <<'PY'
import glob, sys
counts = {}
total = 0
for path in glob.glob(sys.argv[1] + "/*.keldat"):
    data = open(path, "rb").read()
    total += len(data)
    at = 0
    while at + 3 <= len(data):
        tag = chr(data[at])
        counts[tag] = counts.get(tag, 0) + 1
        at += 3 + (data[at + 1] | data[at + 2] << 8)
print(counts.get("a", 0), counts.get("f", 0), counts.get("r", 0), total)
PY
}

row() {  # name, untraced command..., -- traced command...
  local name=$1
  shift
  local plain=() traced=()
  while [ "$1" != "--" ]; do plain+=("$1"); shift; done
  shift
  traced=("$@")
  read -r pw pc < <(best "${plain[@]}")
  rm -rf "$work/runs"
  read -r tw tc < <(best "${traced[@]}")
  # One more traced run, alone in its run directory, for the trace's size.
  rm -rf "$work/runs"
  "${traced[@]}" </dev/null >/dev/null 2>&1
  read -r na nf nr bytes < <(count_records "$work/runs/$name")
  printf '%-8s %9.2f %9.2f %9.2f %9.2f %6.2fx %6.2fx %10d %10d %8.1f\n' "$name" "$pw" "$pc" \
    "$tw" "$tc" "$(awk -v a="$tw" -v b="$pw" 'BEGIN{print a / b}')" \
    "$(awk -v a="$tc" -v b="$pc" 'BEGIN{print a / b}')" "$((na + nr))" "$nf" \
    "$(awk -v a="$bytes" -v b="$((na + nr))" 'BEGIN{print b ? a / b : 0}')"
}

sql=$(pwd)/bench/workload.sql
echo "best of $runs runs; seconds wall and CPU (user+system); trace bytes include frees and locations"
printf '%-8s %9s %9s %9s %9s %7s %7s %10s %10s %8s\n' program wall cpu "traced" "traced" \
  "wall" "cpu" allocs frees "B/alloc"
sqlite=(sqlite3 :memory: -init /dev/null -cmd ".read $sql")
# This build's tracer, then each earlier one, with the suffix of its rows.
prefixes=("")
suffixes=("")
letters=(b c d e f g h)
IFS=: read -r -a before <<<"${KEL_BENCH_BEFORE:-}"
for k in "${!before[@]}"; do
  prefixes+=("${before[$k]}")
  suffixes+=("-${letters[$k]}")
done
tracer_of() { if [ -z "$1" ]; then echo "$kel_run"; else echo "$1/bin/kel-run"; fi; }
preload_of() { if [ -z "$1" ]; then echo "$build/preload/libkel_preload.so"; else echo "$1/lib/libkel_preload.so"; fi; }
# Untraced against heaptrack's traced run: name, command...
heaptrack_row() {
  local name=$1
  shift
  read -r pw pc < <(best "$@")
  read -r tw tc < <(best heaptrack -o "$work/heaptrack.$name" "$@")
  rm -f "$work"/heaptrack.*
  printf '%-8s %9.2f %9.2f %9.2f %9.2f %6.2fx %6.2fx\n' "$name-ht" "$pw" "$pc" "$tw" "$tc" \
    "$(awk -v a="$tw" -v b="$pw" 'BEGIN{print a / b}')" "$(awk -v a="$tc" -v b="$pc" 'BEGIN{print a / b}')"
}
for name in churn churnd sqlite; do
  case $name in
    churn) program=("$work/churn" "$pairs" 1000) ;;
    churnd) program=("$work/churn" "$pairs" 1000 8) ;;
    sqlite) program=("${sqlite[@]}") ;;
  esac
  for k in "${!prefixes[@]}"; do
    id=$name${suffixes[$k]}
    row "$id" "${program[@]}" -- "$(tracer_of "${prefixes[$k]}")" --dir "$work/runs" --run "$id" "${program[@]}"
  done
  # This build without the table of live blocks that the leak scan needs.
  row "$name-ns" "${program[@]}" -- "$kel_run" --no-scan --dir "$work/runs" --run "$name-ns" "${program[@]}"
  # This build with each allocation's call stack.
  row "$name-st" "${program[@]}" -- "$kel_run" --stacks --dir "$work/runs" --run "$name-st" "${program[@]}"
  if command -v heaptrack >/dev/null; then heaptrack_row "$name" "${program[@]}"; fi
done

echo
echo "--stacks, cost of a frame: the churn through depths 0 and 0-16 (8 frames more on average)"
read -r _ u0 < <(best "$work/churn" "$pairs" 1000 0)
read -r _ u16 < <(best "$work/churn" "$pairs" 1000 16)
read -r _ t0 < <(best "$kel_run" --dir "$work/runs" --run t0 "$work/churn" "$pairs" 1000 0)
read -r _ s0 < <(best "$kel_run" --stacks --dir "$work/runs" --run d0 "$work/churn" "$pairs" 1000 0)
read -r _ s16 < <(best "$kel_run" --stacks --dir "$work/runs" --run d16 "$work/churn" "$pairs" 1000 16)
awk -v u0="$u0" -v u16="$u16" -v t0="$t0" -v s0="$s0" -v s16="$s16" -v n="$pairs" 'BEGIN{
  printf "CPU s: untraced %.2f / %.2f, traced at depth 0 %.2f, --stacks %.2f / %.2f\n", u0, u16, t0, s0, s16
  printf "--stacks: %.1f ns more per allocation than without at depth 0, %.1f ns per frame more\n",
    (s0 - t0) * 1e9 / n, ((s16 - u16) - (s0 - u0)) * 1e9 / (n * 8)}'

if [ "${KEL_BENCH_CALLGRIND:-1}" != 0 ]; then
  echo
  # "main" counts the churn's own loop with the tracer's work in each call, without the start and
  # the end: the scan at the end reads valgrind's own memory under valgrind, which it never has
  # to without it.
  echo "callgrind, churn of 200000 pairs: instructions, all and of main alone"
  count() {  # preload library or "", then the command; only valgrind's client is traced
    local preload=$1
    shift
    env ${preload:+LD_PRELOAD=$preload KEL_TRACE=1,$work/cg,,,cg} \
      valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$@" >/dev/null 2>"$work/cg.err"
    local all main
    all=$(awk '/Collected/ {print $NF}' "$work/cg.err")
    main=$(callgrind_annotate --inclusive=yes "$work/cg.out" 2>/dev/null |
      awk -v bin="[$work/churn]" '$0 ~ /:main \[/ && index($0, bin) {gsub(",", "", $1); print $1; exit}')
    echo "$all ${main:-0}"
  }
  read -r plain plain_main < <(count "" "$work/churn" 200000 1000)
  printf '%-8s %12d %12d\n' untraced "$plain" "$plain_main"
  for k in "${!prefixes[@]}"; do
    rm -rf "$work/cg"
    read -r n m < <(count "$(preload_of "${prefixes[$k]}")" "$work/churn" 200000 1000)
    printf '%-8s %12d %12d %6.2fx %6.2fx\n' "traced${suffixes[$k]}" "$n" "$m" \
      "$(awk -v a="$n" -v b="$plain" 'BEGIN{print a / b}')" \
      "$(awk -v a="$m" -v b="$plain_main" 'BEGIN{print a / b}')"
  done
  rm -rf "$work/cg"
  read -r n m < <(KEL_SCAN=0 count "$(preload_of "")" "$work/churn" 200000 1000)
  printf '%-8s %12d %12d %6.2fx %6.2fx\n' "traced-ns" "$n" "$m" \
    "$(awk -v a="$n" -v b="$plain" 'BEGIN{print a / b}')" \
    "$(awk -v a="$m" -v b="$plain_main" 'BEGIN{print a / b}')"
  rm -rf "$work/cg"
  read -r n m < <(KEL_STACKS=64 count "$(preload_of "")" "$work/churn" 200000 1000)
  printf '%-8s %12d %12d %6.2fx %6.2fx\n' "traced-st" "$n" "$m" \
    "$(awk -v a="$n" -v b="$plain" 'BEGIN{print a / b}')" \
    "$(awk -v a="$m" -v b="$plain_main" 'BEGIN{print a / b}')"
fi

if [ "${KEL_BENCH_MASSIF:-1}" != 0 ]; then
  echo
  echo "valgrind massif, one run each (seconds wall and CPU)"
  read -r mw mc < <(runs=1 best valgrind --tool=massif --massif-out-file="$work/massif.churn" \
    "$work/churn" "$pairs" 1000)
  printf '%-8s %9.2f %9.2f\n' churn "$mw" "$mc"
  read -r mw mc < <(runs=1 best valgrind --tool=massif --massif-out-file="$work/massif.sqlite" \
    "${sqlite[@]}")
  printf '%-8s %9.2f %9.2f\n' sqlite "$mw" "$mc"
fi
