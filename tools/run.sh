#!/usr/bin/env bash
# Builds kel and replays the sample trace set into out/sample/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kel
rm -rf out/sample && mkdir -p out/sample
cp -r tests/data/sample.kelhdr tests/data/sample out/sample/
cd out/sample
../../build/driver/kel -H sample.kelhdr
echo "CSV files and import script: out/sample/"
