#!/usr/bin/env bash
# Ten real programs traced by kel-run and held against valgrind's memcheck and massif and against
# heaptrack: allocations, what is left live at the end (lost = definitely + indirectly lost;
# reachable = still reachable + possibly lost, and blocks kel-run could not scan), the peak, and
# the CPU each tool cost. Processes are summed over a program's children where the
# tool follows them (kel-run, memcheck and massif do; heaptrack only where its preload is passed
# on); the peak is the largest of one process.
#   bash bench/real_programs.sh [name...]   (default: all ten)
# Environment: KEL_BENCH_DIR (scratch, /tmp/kel-real), KEL_BENCH_TOOLS ("kel memcheck massif
# heaptrack"; a subset skips the others).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=${KEL_BENCH_DIR:-/tmp/kel-real}
tools=${KEL_BENCH_TOOLS:-kel memcheck massif heaptrack}
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
cmake --build "$build" --target kel kel-db kel-run kel_preload >/dev/null
kel_run=$root/$build/tools/kel-run/kel-run
kel=$root/$build/driver/kel
kel_db=$root/$build/db/kel-db

rm -rf "$work" && mkdir -p "$work/src"
cd "$work/src"
cc -g -O1 -fno-builtin -o leaky "$root/tests/preload/leaky.c" -lpthread
c++ -g -O1 -fno-builtin -o leakypp "$root/tests/preload/leaky.cpp" -lpthread
cat >threads.c <<'EOF'
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
static void* work(void* arg) {
    size_t n = (size_t)arg;
    void* keep[64] = {0};
    for (int i = 0; i < 20000; ++i) {
        int k = i % 64;
        free(keep[k]);
        keep[k] = malloc(16 + (i * n) % 2000);
        memset(keep[k], 1, 16);
    }
    for (int k = 0; k < 64; ++k) free(keep[k]);
    return malloc(100 * n);  /* each thread leaks one block, its result */
}
int main(void) {
    pthread_t t[8];
    void* r[8];
    for (size_t i = 0; i < 8; ++i) pthread_create(&t[i], 0, work, (void*)(i + 1));
    for (int i = 0; i < 8; ++i) pthread_join(t[i], &r[i]);
    free(r[0]);
    return 0;
}
EOF
cc -g -O1 -fno-builtin -o threads threads.c -lpthread
head -c 3000000 /dev/urandom | base64 >xz.in
mkdir -p mk && for i in 1 2 3 4; do printf 'int f%d(int x) { return x * %d; }\n' $i $i >mk/f$i.c; done
printf 'all: f1.o f2.o f3.o f4.o\n%%.o: %%.c\n\tcc -O2 -c $< -o $@\n' >mk/Makefile
mkdir -p repo && (cd repo && git init -q && for i in $(seq 300); do seq $i >f$i.txt; done)

declare -A cmd
cmd[sqlite3]="sqlite3 :memory: -init /dev/null -cmd '.read $root/bench/workload.sql'"
cmd[python3]="/usr/bin/python3 -c 'import json; d=[{\"a\": i, \"b\": str(i) * 10} for i in range(20000)]; json.loads(json.dumps(d))'"
cmd[xz]="xz -T2 -k -c xz.in"
cmd[gcc]="gcc -O2 -c $root/tests/preload/leaky.c -o leaky.o"
cmd[git-add]="git -C repo add -A"
cmd[pipeline]="sh -c 'seq 1 200000 | sort -rn | uniq | sed s/1/x/ | awk \"{print \\\$1}\" | head -5'"
cmd[make]="make -s -B -j2 -C mk"
cmd[threads]="./threads"
cmd[leaky-c]="./leaky"
cmd[leaky-cpp]="./leakypp"
order=(sqlite3 python3 xz gcc git-add pipeline make threads leaky-c leaky-cpp)
[ $# -gt 0 ] && order=("$@")

cpu() { tail -n 1 "$1" | awk '{printf "%.2f", $1 + $2}'; }

# One line per tool: allocations, unreferenced bytes/blocks, reachable bytes/blocks, peak, cpu.
summary() {  # tool dir
  python3 - "$@" <<'PY'
import glob, json, re, subprocess, sys
tool, d = sys.argv[1], sys.argv[2]
def num(s): return int(s.replace(",", ""))
out = {"allocs": 0, "lost": 0, "lost_n": 0, "reach": 0, "reach_n": 0, "peak": 0}
if tool == "memcheck":
    for f in glob.glob(d + "/mc.*"):
        t = open(f, errors="replace").read()
        m = re.findall(r"total heap usage: ([\d,]+) allocs", t)
        if m: out["allocs"] += num(m[-1])
        for key, label in (("lost", "definitely lost"), ("lost", "indirectly lost"), ("reach", "still reachable"), ("reach", "possibly lost")):
            m = re.findall(label + r": ([\d,]+) bytes in ([\d,]+) blocks", t)
            if m:
                out[key] += num(m[-1][0]); out[key + "_n"] += num(m[-1][1])
        if "in use at exit: 0 bytes" in t: pass
elif tool == "massif":
    for f in glob.glob(d + "/ms.*"):
        peak = max((int(x) for x in re.findall(r"mem_heap_B=(\d+)", open(f).read())), default=0)
        out["peak"] = max(out["peak"], peak)
elif tool == "heaptrack":
    for f in glob.glob(d + "/ht*.zst") + glob.glob(d + "/ht*.gz"):
        t = subprocess.run(["heaptrack_print", "-f", f, "-s", "0", "-a", "0", "-T", "0", "-l", "1", "-p", "0", "-n", "0", "-t", "0"], capture_output=True, text=True).stdout
        m = re.search(r"calls to allocation functions: (\d+)", t)
        if m: out["allocs"] += int(m.group(1))
        m = re.search(r"peak heap memory consumption: ([\d.]+)([KMG]?)B?", t)
        if m: out["peak"] = max(out["peak"], int(float(m.group(1)) * {"": 1, "K": 1e3, "M": 1e6, "G": 1e9}[m.group(2)]))
        m = re.search(r"total memory leaked: ([\d.]+)([KMG]?)B?", t)
        if m: out["lost"] += int(float(m.group(1)) * {"": 1, "K": 1e3, "M": 1e6, "G": 1e9}[m.group(2)])
elif tool == "kel":
    try:
        rep = json.load(open(d + "/report.json"))
    except Exception:
        rep = {"runs": []}
    for run in rep["runs"]:
        out["allocs"] += run.get("allocations", 0) + run.get("reallocs", 0)
        sets = run.get("trace_sets", [])
        out["peak"] = max([s.get("peak_bytes", 0) for s in sets] + [0])
        kinds = {k["reach"]: k for k in run.get("leaks_by_reach") or []}
        if not kinds:
            out["lost"] += run.get("leaked_bytes", 0); out["lost_n"] += run.get("leaked_blocks", 0)
        for name, key in (("definitely_lost", "lost"), ("indirectly_lost", "lost"),
                          ("possibly_lost", "reach"), ("still_reachable", "reach"), ("not_scanned", "reach")):
            if name in kinds:
                out[key] += kinds[name]["bytes"]; out[key + "_n"] += kinds[name]["blocks"]
print(out["allocs"], "%d/%d" % (out["lost"], out["lost_n"]), "%d/%d" % (out["reach"], out["reach_n"]), out["peak"])
PY
}

printf '%-10s %-9s %10s %16s %16s %11s %7s %6s\n' program tool allocs lost "reachable" peak cpu_s cpu_x
for name in "${order[@]}"; do
  d=$work/$name
  mkdir -p "$d"
  c=${cmd[$name]}
  /usr/bin/time -f '%U %S' -o "$d/plain.time" bash -c "$c" >/dev/null 2>&1 </dev/null || true
  base=$(cpu "$d/plain.time")
  for tool in $tools; do
    case $tool in
      kel) run=(bash -c "\"$kel_run\" --dir \"$d/kel\" --run $name $c") ;;
      memcheck) run=(bash -c "valgrind --tool=memcheck --trace-children=yes --child-silent-after-fork=yes --leak-check=full --show-leak-kinds=all --log-file=$d/mc.%p $c") ;;
      massif) run=(bash -c "valgrind --tool=massif --trace-children=yes --massif-out-file=$d/ms.%p $c") ;;
      heaptrack) run=(bash -c "heaptrack -o $d/ht $c") ;;
    esac
    /usr/bin/time -f '%U %S' -o "$d/$tool.time" "${run[@]}" >/dev/null 2>&1 </dev/null || true
    if [ "$tool" = kel ]; then
      "$kel" -R "$d/kel/$name" >/dev/null 2>&1 || true
      "$kel_db" load "$d/kel/$name" --db "$d/kel.db" >/dev/null 2>&1 || true
      "$kel_db" report "$d/kel.db" --json >"$d/report.json" 2>/dev/null || true
    fi
    t=$(cpu "$d/$tool.time")
    read -r allocs lost reach peak < <(summary "$tool" "$d")
    printf '%-10s %-9s %10s %16s %16s %11s %7s %5.1fx\n' "$name" "$tool" "$allocs" "$lost" "$reach" \
      "$peak" "$t" "$(awk -v a="$t" -v b="$base" 'BEGIN{print (b >= 0.01 ? a / b : 0)}')"
  done
done
