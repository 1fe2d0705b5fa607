#!/usr/bin/env bash
# bench/bytes-per-path.sh on a trace: its program must build, read the whole trace from its
# standard input under wine and remember each distinct looked-up path once.
#   tests/bench/check_bytes_per_path.sh TRACE
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
trace="$1"
expected=$(gzip -dcf "$trace" | sed -n 's/^L //p' | LC_ALL=C sort -u | wc -l)
out=$(bash "$root/bench/bytes-per-path.sh" "$trace")
echo "$out"
if ! grep -q "^$expected paths remembered, " <<<"$out"; then
  echo "expected $expected paths remembered (the trace's distinct looked-up paths)" >&2
  exit 1
fi
