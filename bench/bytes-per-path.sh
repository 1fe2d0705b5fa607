#!/usr/bin/env bash
# Bytes per remembered path in the 32-bit build: compiles bytes_per_path.cpp and the table's
# sources with the i686 cross compiler, and runs the result under wine on a trace.
#   bench/bytes-per-path.sh [TRACE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
trace="${1:-$root/bench/traces/googletest.trace.gz}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
i686-w64-mingw32-g++-posix -O2 -std=c++17 -static -I"$root" -o "$out/bytes_per_path.exe" \
  "$root/bench/bytes_per_path.cpp" "$root/cache/key.cpp" "$root/cache/string_integer_hash.cpp" \
  "$root/platform/win32/sse2_probe.cpp"
gzip -dcf "$trace" | "$root/scripts/wine-run" "$out/bytes_per_path.exe"
