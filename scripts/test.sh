#!/usr/bin/env bash
# Every test: native (AddressSanitizer + UBSan), the 32-bit Windows build under wine, and
# bounded runs of the differential fuzzers (libFuzzer, clang).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
for preset in native win32 fuzz; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "== $preset: test"
  # At each preset's own job count; the Windows tests share one wine server, which a CTest
  # fixture starts before them and stops after them (scripts/wine-server).
  ctest --preset "$preset"
done
