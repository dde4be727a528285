#!/usr/bin/env bash
# Builds kel and runs it on the sample trace header.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kel
./build/driver/kel -H tests/data/sample.kelhdr
