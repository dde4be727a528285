#!/usr/bin/env bash
# Long fuzz runs outside CI: every fuzz target for MINUTES minutes, one after the other, each on
# a corpus that is kept between runs (build-fuzz/corpus-long/TARGET, seeded from fuzz/corpus).
# Findings go to build-fuzz/findings/TARGET; the last status line of each target (coverage,
# features, corpus size) is printed at the end and kept in build-fuzz/fuzz-long.txt.
#
#   tools/fuzz-long.sh MINUTES [TARGET...]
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
status=0
for name in "${targets[@]}"; do
  corpus="$(pwd)/build-fuzz/corpus-long/$name"
  findings="$(pwd)/build-fuzz/findings/$name"
  log="$(pwd)/build-fuzz/$name.log"
  mkdir -p "$corpus" "$findings"
  [ -d "fuzz/corpus/$name" ] && cp -rn "fuzz/corpus/$name/." "$corpus/"
  echo "fuzz-long: $name for $minutes min"
  # shellcheck disable=SC2046
  if ! "build-fuzz/fuzz/$name" -max_total_time=$((minutes * 60)) -print_final_stats=1 \
      -artifact_prefix="$findings/" $(options "$name") "$corpus" >"$log" 2>&1; then
    status=1
  fi
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  runs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  echo "$name: ${runs:-?} runs; $last; findings: $(ls "$findings" | wc -l)" | tee -a "$summary"
done
exit $status
