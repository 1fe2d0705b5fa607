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
  # Wine programs started side by side in one prefix now and then never finish (a thread
  # left waiting on a server that has gone), so the Windows tests run one at a time.
  test_jobs=$jobs
  [ "$preset" = win32 ] && test_jobs=1
  ctest --preset "$preset" -j"$test_jobs"
done
