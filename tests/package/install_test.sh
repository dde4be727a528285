#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds a C and a C++ program against it once with
# pkg-config and once with CMake, runs each with tracing on and replays its trace with the
# installed kel.
#
#   install_test.sh BUILD_DIR SOURCE_DIR [GENERATOR]
set -euo pipefail
build=$1 src=$2 gen=${3:-Ninja}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/kel bin/kelwrite bin/kel-check bin/kel-db bin/kel-run lib/libkel_preload.so \
         include/kel/kel_alloc.h \
         lib/libkel_alloc.a lib/pkgconfig/kel.pc lib/cmake/kel/kelConfig.cmake; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

# The C program is the README's own example, so the README's example is known to build and run.
example_c=$work/orders.c
awk '/<!-- compiled by tests\/package\/install_test.sh -->/ { found = 1; next }
     found && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$src/README.md" >"$example_c"
grep -q 'int main' "$example_c" || fail "no example program found in README.md"

# With pkg-config; nothing but what the .pc file gives.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
mkdir -p "$work/pc"
cc -std=c11 -Wall -Werror -o "$work/pc/traced_c" "$example_c" $(pkg-config --cflags --libs kel)
c++ -std=c++17 -Wall -Werror -o "$work/pc/traced_cxx" "$src/tests/package/consumer/traced.cpp" \
  $(pkg-config --cflags --libs kel)
unset PKG_CONFIG_PATH

# With CMake's find_package.
cmake -S "$src/tests/package/consumer" -B "$work/cm" -G "$gen" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLE_C="$example_c" >/dev/null
cmake --build "$work/cm" >/dev/null

# Each program traced in binary and ascii, then replayed by the installed kel.
n=0
for exe in pc/traced_c pc/traced_cxx cm/traced_c cm/traced_cxx; do
  for level in 1 2; do
    n=$((n + 1))
    run=r$n
    out=$(cd "$work" && KEL_TRACE="$level,$work/traces,,,$run" "$work/$exe") ||
      fail "$exe exited with $?"
    [ -n "$out" ] || fail "$exe printed nothing"
    ls "$work/traces/$run/"*.kelhdr >/dev/null 2>&1 || fail "$exe (level $level) left no trace"
    (cd "$work" && "$prefix/bin/kel" -R "$work/traces/$run" >"$work/kel.out" 2>"$work/kel.err") ||
      { cat "$work/kel.err" >&2; fail "kel failed on the trace of $exe"; }
    memory=$(cat "$work/traces/$run"/kel."$run".memory.*.csv | wc -l)
    markers=$(grep -c 'consumer done\|orders entered' "$work/traces/$run"/kel."$run".marker.*.csv || true)
    [ "$memory" -gt 0 ] || fail "$exe: no memory rows"
    [ "$markers" -gt 0 ] || fail "$exe: its marker is missing"
    "$prefix/bin/kel-check" "$work/traces/$run" >/dev/null || fail "kel-check on $exe"
    "$prefix/bin/kel-db" report "$work/traces/$run" >/dev/null 2>&1 || fail "kel-db report on $exe"
  done
done

# An unmodified program under the installed kel-run, which uses the installed preload library,
# kel and kel-db.
"$prefix/bin/kel-run" --dir "$work/traces" --run plain --report ls "$work" >"$work/plain.out" \
  2>"$work/plain.err" || { cat "$work/plain.err" >&2; fail "kel-run ls failed"; }
grep -q "Run plain: ls" "$work/plain.out" || { cat "$work/plain.err" >&2; fail "no report of ls"; }
echo "installed, built 4 programs, traced and replayed $n runs, traced ls with kel-run"
