#!/usr/bin/env bash
# Instructions per hit for each table and each wrapper, counted by callgrind on
# lm_hit_driver (bench preset build): only the measured hit loop is collected, and its
# instruction total is divided by the number of hits the driver checked.
# LM_HIT_OFFSET=N starts every path N bytes past a 16-byte boundary (default 0).
#   bench/callgrind-hits.sh [TRACE] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
driver="${LM_HIT_DRIVER:-$root/build/bench/bench/lm_hit_driver}"
trace="${1:-$root/bench/traces/googletest.trace.gz}"
rounds="${2:-5}"
offset="${LM_HIT_OFFSET:-0}"
[ -x "$driver" ] || { echo "build first: cmake --preset bench && cmake --build --preset bench" >&2; exit 2; }
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

declare -A per_hit
printf '%-16s %12s %14s %10s\n' table hits instructions per_hit
for table in lm std absl hooked_lookup hooked_query; do
  log="$out/$table.log"
  valgrind --tool=callgrind --callgrind-out-file="$out/$table.cg" \
    --toggle-collect='*MeasuredHits*' --toggle-collect='*MeasuredWrapperHits*' \
    "$driver" "$table" "$trace" "$rounds" "$offset" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  hits=$(sed -n 's/^hits //p' "$log")
  ir=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out/$table.cg")
  per_hit[$table]=$(awk -v i="$ir" -v h="$hits" 'BEGIN{printf "%.1f", i/h}')
  printf '%-16s %12s %14s %10s\n' "$table" "$hits" "$ir" "${per_hit[$table]}"
done
awk -v a="${per_hit[lm]}" -v b="${per_hit[absl]}" -v c="${per_hit[std]}" \
  'BEGIN{printf "TStringIntegerHash / absl_flat_hash_map = %.2f (goal <= 0.80); / std_unordered_map = %.2f\n", a/b, a/c}'
