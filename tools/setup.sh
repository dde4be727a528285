#!/usr/bin/env bash
# Installs what building, testing, fuzzing and benchmarking need, and nothing that is already there.
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in cmake g++ make ninja-build libexpat1-dev googletest libgtest-dev libbenchmark-dev \
         libsqlite3-dev clang libclang-rt-dev postgresql libpq-dev pkg-config \
         chromium sqlite3 valgrind libdw-dev libunwind-dev libjemalloc2 libjemalloc-dev; do
  have_pkg "$p" || need+=("$p")
done
# Only the benchmarks run heaptrack: the yardstick of bench/trace_to_report.sh and others.
have_pkg heaptrack || need+=(heaptrack)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "setup: installing ${need[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
