#!/usr/bin/env bash
# Long fuzz runs outside CI: every fuzz target for MINUTES minutes, one after the other, each on
# a corpus that is kept between runs (build-fuzz/corpus-long/TARGET, seeded from fuzz/corpus).
# Findings go to build-fuzz/findings/TARGET; the last status line of each target (coverage,
# features, corpus size) is printed at the end and kept in build-fuzz/fuzz-long.txt.
#
#   tools/fuzz-long.sh MINUTES [TARGET...]       # KEL_FUZZ_PARALLEL=1: all targets at once
#   tools/fuzz-long.sh --options TARGET    # the libFuzzer options a target runs with
set -euo pipefail
cd "$(dirname "$0")/.."

# Record loops need inputs of many records: no length control, room for long runs of records.
options() {
  case "$1" in
    fuzz_replay | fuzz_traceset) echo "-max_len=65536 -len_control=0" ;;
    *) echo "" ;;
  esac
}

if [ "${1:-}" = "--options" ]; then
  options "${2:?target}"
  exit 0
fi
minutes=${1:?usage: tools/fuzz-long.sh MINUTES [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_header fuzz_fields fuzz_replay fuzz_traceset fuzz_db_load)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

summary=build-fuzz/fuzz-long.txt
: >"$summary"

# One target; its summary line goes to a file of its own so side-by-side runs do not interleave.
run_one() {
  local name=$1 corpus findings log last runs
  corpus="$(pwd)/build-fuzz/corpus-long/$name"
  findings="$(pwd)/build-fuzz/findings/$name"
  log="$(pwd)/build-fuzz/$name.log"
  mkdir -p "$corpus" "$findings"
  [ -d "fuzz/corpus/$name" ] && cp -rn "fuzz/corpus/$name/." "$corpus/"
  echo "fuzz-long: $name for $minutes min"
  local rc=0
  # shellcheck disable=SC2046
  "build-fuzz/fuzz/$name" -max_total_time=$((minutes * 60)) -print_final_stats=1 \
      -artifact_prefix="$findings/" $(options "$name") "$corpus" >"$log" 2>&1 || rc=1
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  echo "$name: ${runs:-?} runs; $last; findings: $(ls "$findings" | wc -l)" >"build-fuzz/$name.summary"
  return $rc
}

# KEL_FUZZ_PARALLEL=1 runs every target at the same time (an hour each in an hour of wall time,
# sharing the cores); by default they run one after the other with a core each.
status=0
if [ "${KEL_FUZZ_PARALLEL:-0}" = 1 ]; then
  pids=()
  for name in "${targets[@]}"; do run_one "$name" & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
else
  for name in "${targets[@]}"; do run_one "$name" || status=1; done
fi
for name in "${targets[@]}"; do cat "build-fuzz/$name.summary" | tee -a "$summary"; done
exit $status
